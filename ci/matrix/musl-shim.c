// What Debian's libstdc++.a (built for glibc) asks of its C library beyond
// what musl has, for the test-only libstdc++.so.6 that lets Bun's musl build
// run here (scripts/musl-runtime.sh). Never shipped.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <locale.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/random.h>
#include <time.h>

// glibc 2.32: tells libstdc++ whether it may skip atomic reference counts.
// 0 keeps them atomic, always right.
char __libc_single_threaded = 0;

size_t __strftime_l(char *out, size_t size, const char *format, const struct tm *tm, locale_t locale) {
  return strftime_l(out, size, format, tm, locale);
}

// glibc's internal name, which libgcc's AArch64 atomics probe calls.
unsigned long __getauxval(unsigned long type) { return getauxval(type); }

uint32_t arc4random(void) {
  uint32_t value = 0;
  while (getrandom(&value, sizeof value, 0) != (ssize_t)sizeof value) {
  }
  return value;
}

// thread_local destructors: run in reverse order of registration when the
// thread ends, through one pthread key.
struct ThreadDtor {
  void (*dtor)(void *);
  void *object;
  struct ThreadDtor *next;
};
static pthread_key_t dtorKey;
static pthread_once_t dtorOnce = PTHREAD_ONCE_INIT;

static void runDtors(void *head) {
  for (struct ThreadDtor *item = head; item;) {
    struct ThreadDtor *next = item->next;
    item->dtor(item->object);
    free(item);
    item = next;
  }
}

static void makeDtorKey(void) { pthread_key_create(&dtorKey, runDtors); }

int __cxa_thread_atexit_impl(void (*dtor)(void *), void *object, void *dso) {
  (void)dso;
  pthread_once(&dtorOnce, makeDtorKey);
  struct ThreadDtor *item = malloc(sizeof *item);
  if (!item) return -1;
  item->dtor = dtor;
  item->object = object;
  item->next = pthread_getspecific(dtorKey);
  return pthread_setspecific(dtorKey, item);
}

// glibc 2.35's lookup of the object that holds an address, which libgcc's
// unwinder uses to find the unwind tables (struct dl_find_object as glibc's
// <dlfcn.h> lays it out, which is what libgcc reads).
struct FindState {
  uintptr_t address;
  struct dl_find_object *result;
};

static int findObject(struct dl_phdr_info *info, size_t size, void *data) {
  (void)size;
  struct FindState *state = data;
  uintptr_t low = UINTPTR_MAX, high = 0, ehFrame = 0;
  int inside = 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
    uintptr_t start = info->dlpi_addr + ph->p_vaddr;
    if (ph->p_type == PT_GNU_EH_FRAME) ehFrame = start;
    if (ph->p_type != PT_LOAD) continue;
    if (start < low) low = start;
    if (start + ph->p_memsz > high) high = start + ph->p_memsz;
    if (state->address >= start && state->address < start + ph->p_memsz) inside = 1;
  }
  if (!inside) return 0;
  memset(state->result, 0, sizeof *state->result);
  state->result->dlfo_map_start = (void *)low;
  state->result->dlfo_map_end = (void *)high;
  state->result->dlfo_eh_frame = (void *)ehFrame;
  return 1;
}

int _dl_find_object(void *address, struct dl_find_object *result) {
  struct FindState state = {(uintptr_t)address, result};
  return dl_iterate_phdr(findObject, &state) ? 0 : -1;
}

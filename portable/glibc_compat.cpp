// Linked into the prebuilt addon only (VELMORA_PREBUILT): what lets one
// binary, built on a current Debian, load on glibc 2.28 and keep working when
// memory runs out.
//
// Old symbol versions: the linker binds every call to the newest version the
// build machine's glibc has (2.34 moved the pthread and dl functions into
// libc.so.6 under new versions). `--wrap=NAME` sends the calls of the addon and
// of the static libstdc++ to __wrap_NAME below, which calls NAME at the
// processor's first glibc version; glibc keeps those as compatibility symbols.
//
// Static TLS: the static libstdc++ has thread-local data (the exception
// globals). A dlopen'ed object's TLS is normally allocated on a thread's first
// use, with malloc; when that fails (an encode that ran out of memory and
// catches std::bad_alloc), glibc aborts the process. One initial-exec variable
// marks the object DF_STATIC_TLS, so glibc reserves its TLS in every thread's
// static block when the addon is loaded and when a thread starts.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#if defined(__x86_64__)
#define VELMORA_GLIBC_BASE "GLIBC_2.2.5"
#elif defined(__aarch64__)
#define VELMORA_GLIBC_BASE "GLIBC_2.17"
#elif defined(__arm__)
#define VELMORA_GLIBC_BASE "GLIBC_2.4"
#else
#error "the first glibc symbol version of this processor is not known"
#endif

// velmora_old_NAME is NAME at the first version.
#define VELMORA_OLD(name) __asm__(".symver velmora_old_" #name ", " #name "@" VELMORA_GLIBC_BASE)

extern "C" {
int velmora_old_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
int velmora_old_pthread_attr_setstacksize(pthread_attr_t*, size_t);
int velmora_old_pthread_once(pthread_once_t*, void (*)());
int velmora_old_pthread_key_create(pthread_key_t*, void (*)(void*));
int velmora_old___pthread_key_create(pthread_key_t*, void (*)(void*));
int velmora_old_pthread_key_delete(pthread_key_t);
void* velmora_old_pthread_getspecific(pthread_key_t);
int velmora_old_pthread_setspecific(pthread_key_t, const void*);
int velmora_old_pthread_sigmask(int, const sigset_t*, sigset_t*);
void* velmora_old_dlopen(const char*, int);
int velmora_old_dladdr(const void*, Dl_info*);
}
VELMORA_OLD(pthread_create);
VELMORA_OLD(pthread_attr_setstacksize);
VELMORA_OLD(pthread_once);
VELMORA_OLD(pthread_key_create);
VELMORA_OLD(__pthread_key_create);
VELMORA_OLD(pthread_key_delete);
VELMORA_OLD(pthread_getspecific);
VELMORA_OLD(pthread_setspecific);
VELMORA_OLD(pthread_sigmask);
VELMORA_OLD(dlopen);
VELMORA_OLD(dladdr);

extern "C" {
int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  return velmora_old_pthread_create(thread, attr, start, arg);
}
int __wrap_pthread_attr_setstacksize(pthread_attr_t* attr, size_t size) {
  return velmora_old_pthread_attr_setstacksize(attr, size);
}
int __wrap_pthread_once(pthread_once_t* once, void (*init)()) { return velmora_old_pthread_once(once, init); }
int __wrap_pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
  return velmora_old_pthread_key_create(key, destructor);
}
// libstdc++ also tests this weak name to see whether threads are in use.
int __wrap___pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
  return velmora_old___pthread_key_create(key, destructor);
}
int __wrap_pthread_key_delete(pthread_key_t key) { return velmora_old_pthread_key_delete(key); }
void* __wrap_pthread_getspecific(pthread_key_t key) { return velmora_old_pthread_getspecific(key); }
int __wrap_pthread_setspecific(pthread_key_t key, const void* value) {
  return velmora_old_pthread_setspecific(key, value);
}
int __wrap_pthread_sigmask(int how, const sigset_t* set, sigset_t* old) {
  return velmora_old_pthread_sigmask(how, set, old);
}
void* __wrap_dlopen(const char* file, int mode) { return velmora_old_dlopen(file, mode); }
int __wrap_dladdr(const void* address, Dl_info* info) { return velmora_old_dladdr(address, info); }

// glibc 2.32's flag that lets libstdc++ skip atomic reference counts: the
// addon always runs threads, so it always says no.
char __wrap___libc_single_threaded = 0;

// glibc 2.36's arc4random (std::random_device), from getrandom (2.25). Like
// arc4random, it does not return without random bytes.
uint32_t __wrap_arc4random() {
  uint32_t value;
  for (;;) {
    ssize_t got = getrandom(&value, sizeof value, 0);
    if (got == static_cast<ssize_t>(sizeof value)) return value;
    if (got < 0 && errno != EINTR) abort();
  }
}

// The initial-exec access that makes the linker mark the object DF_STATIC_TLS.
__attribute__((tls_model("initial-exec"))) thread_local int velmora_static_tls_marker = 0;
__attribute__((used)) int velmora_static_tls_read() { return velmora_static_tls_marker; }
}

// WebAssembly (emscripten). Files are the host's: Node.js's, Bun's and
// Deno's fs, called synchronously on the calling thread (every thread of a
// threaded build is a worker thread that has its own), and none where the
// host has no file system (browsers, edge runtimes). A handle is good only on
// the thread that opened it (Deno's descriptors belong to one Worker: another
// gets EBADF); a finish opens, writes and closes its file on one thread.
// Errors carry Linux's numbers and glibc's texts, so that a message reads as
// it does on linux-x64.
#if defined(__EMSCRIPTEN__)

#include <emscripten.h>
#if defined(__EMSCRIPTEN_PTHREADS__)
#include <emscripten/threading.h>
#include <pthread.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/platform.h"

namespace velmora::platform {
namespace {

constexpr int kUnlistedCode = 5;  // EIO, for a code the table below lacks
constexpr int kNoFileSystem = 95;  // EOPNOTSUPP: the host has no fs
constexpr std::size_t kThreadStackBytes = std::size_t{2} << 20;

// Node's error codes (`error.code`) of file calls: Linux's errno and glibc's
// strerror text for each.
struct ErrorEntry {
  std::string_view code;
  int number;
  const char* text;
};
constexpr std::array<ErrorEntry, 31> kErrors{{
    {"EPERM", 1, "Operation not permitted"},
    {"ENOENT", 2, "No such file or directory"},
    {"EINTR", 4, "Interrupted system call"},
    {"EIO", 5, "Input/output error"},
    {"ENXIO", 6, "No such device or address"},
    {"EBADF", 9, "Bad file descriptor"},
    {"EAGAIN", 11, "Resource temporarily unavailable"},
    {"ENOMEM", 12, "Cannot allocate memory"},
    {"EACCES", 13, "Permission denied"},
    {"EFAULT", 14, "Bad address"},
    {"EBUSY", 16, "Device or resource busy"},
    {"EEXIST", 17, "File exists"},
    {"EXDEV", 18, "Invalid cross-device link"},
    {"ENODEV", 19, "No such device"},
    {"ENOTDIR", 20, "Not a directory"},
    {"EISDIR", 21, "Is a directory"},
    {"EINVAL", 22, "Invalid argument"},
    {"ENFILE", 23, "Too many open files in system"},
    {"EMFILE", 24, "Too many open files"},
    {"ETXTBSY", 26, "Text file busy"},
    {"EFBIG", 27, "File too large"},
    {"ENOSPC", 28, "No space left on device"},
    {"ESPIPE", 29, "Illegal seek"},
    {"EROFS", 30, "Read-only file system"},
    {"EPIPE", 32, "Broken pipe"},
    {"ENAMETOOLONG", 36, "File name too long"},
    {"ENOSYS", 38, "Function not implemented"},
    {"ELOOP", 40, "Too many levels of symbolic links"},
    {"EOVERFLOW", 75, "Value too large for defined data type"},
    {"EOPNOTSUPP", 95, "Operation not supported"},
    {"EDQUOT", 122, "Disk quota exceeded"},
}};

thread_local int lastErrorNumber = 0;

// The JavaScript side: each returns its result, or -1 with the error's code
// written to `code` (at most `codeSize` bytes), "" when the host has no fs.
constexpr int kCodeSize = 32;

// clang-format off
// The bytes of the module's memory that this thread's JavaScript sees.
EM_JS(std::size_t, hostViewBytes, (), { return HEAPU8.length; });
// Growth of the shared memory by another thread reaches this one's view when
// its engine gets round to it; Deno's Workers were seen still viewing the old
// size while running code that was handed a newer address. grow(0) makes the
// engine refresh `wasmMemory.buffer` now; the next HEAPU8 read (emscripten's
// GROWABLE_HEAP_U8) then makes the views anew.
EM_JS(void, hostRefreshView, (), { wasmMemory.grow(0); });
EM_JS(int, hostOpen, (const char* path, char* code, int codeSize), {
  if (typeof require !== "function") return stringToUTF8("", code, codeSize), -1;
  try { return require("fs").openSync(UTF8ToString(path), "w", 0o666); }
  catch (error) { stringToUTF8(String(error.code || ""), code, codeSize); return -1; }
});
EM_JS(int, hostWrite, (int file, const void* bytes, std::size_t count, char* code, int codeSize), {
  try { return require("fs").writeSync(file, HEAPU8.subarray(bytes, bytes + count)); }
  catch (error) { stringToUTF8(String(error.code || ""), code, codeSize); return -1; }
});
EM_JS(int, hostClose, (int file, char* code, int codeSize), {
  try { require("fs").closeSync(file); return 0; }
  catch (error) { stringToUTF8(String(error.code || ""), code, codeSize); return -1; }
});
EM_JS(int, hostRemove, (const char* path, char* code, int codeSize), {
  if (typeof require !== "function") return stringToUTF8("", code, codeSize), -1;
  try { require("fs").unlinkSync(UTF8ToString(path)); return 0; }
  catch (error) { stringToUTF8(String(error.code || ""), code, codeSize); return -1; }
});
// The processors this process may run on, where the host says (Node.js
// 18.14 and later count the affinity mask); 0 where it does not.
EM_JS(int, hostAvailableParallelism, (), {
  if (typeof require !== "function") return 0;
  const os = require("os");
  return typeof os.availableParallelism === "function" ? os.availableParallelism() : 0;
});
// clang-format on

// Makes this thread's JavaScript view of the memory reach [bytes, bytes +
// count) before a host call reads or writes there: a path past the view's end
// read as "", and its open failed with ENOENT. Only a threaded build's memory
// grows on another thread.
void seeMemory([[maybe_unused]] const void* bytes, [[maybe_unused]] std::size_t count) noexcept {
#if defined(__EMSCRIPTEN_PTHREADS__)
  if (reinterpret_cast<std::uintptr_t>(bytes) + count > hostViewBytes()) hostRefreshView();
#endif
}

// Fails with the Linux number of `code`; returns -1.
int failWith(const char* code) noexcept {
  const std::string_view name(code);
  lastErrorNumber = name.empty() ? kNoFileSystem : kUnlistedCode;
  for (const ErrorEntry& entry : kErrors) {
    if (entry.code == name) lastErrorNumber = entry.number;
  }
  return -1;
}

#if defined(__EMSCRIPTEN_PTHREADS__)
void* threadMain(void* start) noexcept {
  const ThreadStart& what = *static_cast<const ThreadStart*>(start);
  what.entry(what.context);
  return nullptr;
}
#endif

}  // namespace

int lastError() noexcept { return lastErrorNumber; }
void setLastError(int error) noexcept { lastErrorNumber = error; }

std::string errorText(int error) {
  for (const ErrorEntry& entry : kErrors) {
    if (entry.number == error) return entry.text;
  }
  return "Unknown error " + std::to_string(error);
}

FileHandle openForWriting(const char* path) noexcept {
  char code[kCodeSize] = {};
  seeMemory(code, kCodeSize);
  seeMemory(path, std::strlen(path) + 1);
  const int file = hostOpen(path, code, kCodeSize);
  return file >= 0 ? file : failWith(code);
}

std::ptrdiff_t writeFile(FileHandle file, const void* bytes, std::size_t count) noexcept {
  char code[kCodeSize] = {};
  seeMemory(code, kCodeSize);
  seeMemory(bytes, count);
  const int written = hostWrite(file, bytes, count, code, kCodeSize);
  return written >= 0 ? written : failWith(code);
}

// The vectors in turn, stopping at the first short or failed write.
std::ptrdiff_t writeFileGathered(FileHandle file, const IoVector* vectors, int count) noexcept {
  std::ptrdiff_t total = 0;
  for (int i = 0; i < count; ++i) {
    const std::ptrdiff_t written = writeFile(file, vectors[i].iov_base, vectors[i].iov_len);
    if (written < 0) return total > 0 ? total : -1;
    total += written;
    if (static_cast<std::size_t>(written) < vectors[i].iov_len) break;
  }
  return total;
}

int closeFile(FileHandle file) noexcept {
  char code[kCodeSize] = {};
  seeMemory(code, kCodeSize);
  return hostClose(file, code, kCodeSize) == 0 ? 0 : failWith(code);
}

int removeFile(const char* path) noexcept {
  char code[kCodeSize] = {};
  seeMemory(code, kCodeSize);
  seeMemory(path, std::strlen(path) + 1);
  return hostRemove(path, code, kCodeSize) == 0 ? 0 : failWith(code);
}

// No cgroup files to read: the host's count of processors is the budget.
CpuFacts readCpuFacts() {
  CpuFacts facts;
  if (const int available = hostAvailableParallelism(); available > 0) {
    facts.affinityCount = static_cast<unsigned>(available);
  }
#if defined(__EMSCRIPTEN_PTHREADS__)
  if (const int online = emscripten_num_logical_cores(); online > 0) facts.onlineCount = online;
#endif
  return facts;
}

// Threads are Web Workers (worker threads in Node.js); there are no signals
// to block. A build without threads starts none.
unsigned startDetachedThreads(unsigned count, const ThreadStart& start) noexcept {
  unsigned started = 0;
#if defined(__EMSCRIPTEN_PTHREADS__)
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return started;
  (void)::pthread_attr_setstacksize(&attributes, kThreadStackBytes);  // keeps the default on failure
  (void)::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  for (; started < count; ++started) {
    pthread_t thread;
    void* argument = const_cast<ThreadStart*>(&start);
    if (::pthread_create(&thread, &attributes, &threadMain, argument) != 0) break;
  }
  (void)::pthread_attr_destroy(&attributes);
#else
  (void)count;
  (void)start;
  (void)kThreadStackBytes;
#endif
  return started;
}

// Each thread is a Worker with its own JavaScript engine (about 9 MiB in
// Node.js, and a start that the first finish waits for): two let a second
// finish start beside the first without a Worker per processor.
unsigned finishThreadsFor(unsigned workers) noexcept { return std::min(workers, 2u); }

// A WebAssembly module is never unloaded while its Workers run it.
void pinThisModule() noexcept {}

#if defined(__EMSCRIPTEN_PTHREADS__)
// Emscripten's futex on the word's own address (std::atomic<std::uint32_t>
// holds just the value).
void waitWhileEquals(std::atomic<std::uint32_t>& word, std::uint32_t value) noexcept {
  (void)emscripten_futex_wait(&word, value, INFINITY);
}

void wakeOne(std::atomic<std::uint32_t>& word) noexcept { (void)emscripten_futex_wake(&word, 1); }
#else
void waitWhileEquals(std::atomic<std::uint32_t>&, std::uint32_t) noexcept {}
void wakeOne(std::atomic<std::uint32_t>&) noexcept {}
#endif

}  // namespace velmora::platform

#endif

// The operating system's calls, each in one place: files, the processors the
// process may use, threads, the module's own image and sleeping on a word.
// Nothing outside this layer names an operating system.
//
// Error numbers are the system's own: errno values on POSIX, Win32 error
// codes (GetLastError) on Windows; in WebAssembly Linux's errno values, for
// the host's file system's errors (platform_wasm.cpp). A call that fails returns its failure
// mark and leaves its number in lastError().
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#if !defined(_WIN32)
#include <sys/uio.h>

#include <cerrno>
#include <climits>
#endif

namespace velmora::platform {

#if defined(_WIN32)
// A HANDLE as an integer, so that "no file" can be a constant.
using FileHandle = std::intptr_t;
// The same fields as POSIX's iovec, for code written against both.
struct IoVector {
  void* iov_base;
  std::size_t iov_len;
};
// WriteFile cancelled by CancelSynchronousIo (ERROR_OPERATION_ABORTED), the
// nearest Windows has to a call interrupted by a signal.
inline constexpr int kInterrupted = 995;
inline constexpr std::size_t kMaxIoVectors = 1024;
#else
using FileHandle = int;
using IoVector = ::iovec;
#if defined(__EMSCRIPTEN__)
// Linux's EINTR: in WebAssembly, lastError() gives Linux's numbers, so that
// messages read as they do on linux-x64 (emscripten's own differ).
inline constexpr int kInterrupted = 4;
#else
inline constexpr int kInterrupted = EINTR;
#endif
inline constexpr std::size_t kMaxIoVectors = IOV_MAX;
#endif

inline constexpr FileHandle kNoFile = -1;

int lastError() noexcept;
void setLastError(int error) noexcept;

// The system's text for an error number, without the number; "Unknown error
// N" when it has none.
std::string errorText(int error);

// Creates or truncates `path` (UTF-8, NUL-terminated) for writing, never
// inherited by child processes, new files with mode 0666 less the umask
// where there are modes; on Windows in binary form, shared for reading,
// writing and deletion. kNoFile on failure.
FileHandle openForWriting(const char* path) noexcept;

// write(2) and writev(2): the bytes written, or -1. On Windows the gathered
// form writes the vectors in turn and stops at the first short or failed one.
std::ptrdiff_t writeFile(FileHandle file, const void* bytes, std::size_t count) noexcept;
std::ptrdiff_t writeFileGathered(FileHandle file, const IoVector* vectors, int count) noexcept;

// 0, or -1. The handle is released either way.
int closeFile(FileHandle file) noexcept;

// Removes the file at `path` (UTF-8); 0, or -1.
int removeFile(const char* path) noexcept;

// What the process's processor budget is made of, as the system reports it.
// An absent value could not be read. On Linux the cgroup files as they are
// (v2 cpu.max of this process's cgroup, v1 cpu.cfs_quota_us and
// cpu.cfs_period_us); on Windows a job object's hard CPU cap, written as a
// cpu.max text ("quota period") over all processors.
struct CpuFacts {
  std::optional<unsigned> affinityCount{};
  std::optional<long> onlineCount{};
  std::optional<std::string> cgroupCpuMax{};
  std::optional<std::string> cfsQuota{};
  std::optional<std::string> cfsPeriod{};
};
CpuFacts readCpuFacts();

// What a thread runs: entry(context). Lives as long as the threads started
// with it, which read it when they begin (a copy on the heap would make each
// new thread free memory, and glibc give each such thread an arena of its
// own: 64 MiB of address space).
struct ThreadStart {
  void (*entry)(void* context) noexcept;
  void* context;
};

// Starts up to `count` detached threads that run `start`, each with a 2 MiB
// stack and, where there are signals, every signal blocked (the host's
// handlers keep running on the host's own threads). Stops at the first that
// cannot be started; returns how many were.
unsigned startDetachedThreads(unsigned count, const ThreadStart& start) noexcept;

// How many threads run whole finishes beside a pool of `workers`: as many
// where a thread is cheap, a few where each is a Web Worker.
unsigned finishThreadsFor(unsigned workers) noexcept;

// Keeps this module mapped for the life of the process, so that code running
// on our threads outlives an unload of the module by whoever loaded it.
void pinThisModule() noexcept;

// Sleeps while `word` holds `value`; may return early, so the caller loops.
// wakeOne wakes one thread sleeping on `word`.
void waitWhileEquals(std::atomic<std::uint32_t>& word, std::uint32_t value) noexcept;
void wakeOne(std::atomic<std::uint32_t>& word) noexcept;

}  // namespace velmora::platform

// Linux and macOS.
#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#if defined(__linux__)
#include <sched.h>
#endif

#include <cstring>

#include "base/platform.h"

namespace velmora::platform {
namespace {

// O_TRUNC empties an existing file at the open itself, so its old bytes are gone even if every
// later write fails. O_CLOEXEC is set in the same call, which leaves no gap for another thread's
// fork and exec to inherit the descriptor.
constexpr int kOpenFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
constexpr mode_t kNewFileMode = 0666;  // reduced by the umask
constexpr std::size_t kThreadStackBytes = std::size_t{2} << 20;

// glibc offers the GNU strerror_r (returns a pointer that may or may not be
// the buffer) unless the XSI one is selected; these overloads accept either.
[[maybe_unused]] const char* strerrorText(int result, const char* buffer) {
  // The XSI form returns an error number; null here sends errorText to its "Unknown error N" text.
  return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* strerrorText(const char* result, const char*) { return result; }

#if defined(__linux__)
// Empty optional only when the file cannot be opened; a read error later keeps the text so far,
// which may be empty.
std::optional<std::string> readSmallFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[256];
  std::string text;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    // Checked after the append, so the text can reach 4096 + 256 = 4352 bytes.
    if (text.size() > 4096) break;
  }
  ::close(fd);
  return text;
}

// The cgroup v2 path of this process ("0::/path" in /proc/self/cgroup).
std::string cgroupV2Directory() {
  const auto lines = readSmallFile("/proc/self/cgroup");
  if (!lines) return "/sys/fs/cgroup";
  const std::size_t start = lines->find("0::");
  if (start == std::string::npos) return "/sys/fs/cgroup";
  const std::size_t end = lines->find('\n', start);
  // For "0::/a.slice\n", start is 0 and end is 11, so 11 - 0 - 3 = 8 characters, "/a.slice", are
  // taken. Without a line break, npos as the count takes the rest.
  return "/sys/fs/cgroup" + lines->substr(start + 3, end == std::string::npos ? end : end - start - 3);
}
#endif

void* threadMain(void* start) noexcept {
  const ThreadStart& what = *static_cast<const ThreadStart*>(start);
  what.entry(what.context);
  return nullptr;
}

// An address inside this module, for finding the module's file.
const char kModuleAnchor = 0;

}  // namespace

int lastError() noexcept { return errno; }
void setLastError(int error) noexcept { errno = error; }

std::string errorText(int error) {
  char buffer[256] = {};
  const char* text = strerrorText(strerror_r(error, buffer, sizeof buffer), buffer);
  if (text == nullptr || *text == '\0') return "Unknown error " + std::to_string(error);
  return text;
}

FileHandle openForWriting(const char* path) noexcept { return ::open(path, kOpenFlags, kNewFileMode); }

std::ptrdiff_t writeFile(FileHandle file, const void* bytes, std::size_t count) noexcept {
  // May write fewer bytes than asked, and a signal can give -1 with EINTR; neither is retried
  // here, so the caller loops.
  return ::write(file, bytes, count);
}

std::ptrdiff_t writeFileGathered(FileHandle file, const IoVector* vectors, int count) noexcept {
  return ::writev(file, vectors, count);
}

// Not retried on EINTR: Linux has already freed the descriptor, and a second close could hit one
// another thread just opened.
int closeFile(FileHandle file) noexcept { return ::close(file); }

int removeFile(const char* path) noexcept { return ::unlink(path); }

CpuFacts readCpuFacts() {
  CpuFacts facts;
#if defined(__linux__)
  cpu_set_t affinity;
  CPU_ZERO(&affinity);
  // Fails when the kernel's mask is larger than cpu_set_t, and the count then stays absent.
  if (::sched_getaffinity(0, sizeof affinity, &affinity) == 0) {
    facts.affinityCount = static_cast<unsigned>(CPU_COUNT(&affinity));
  }
#endif
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) facts.onlineCount = online;
#if defined(__linux__)
  facts.cgroupCpuMax = readSmallFile((cgroupV2Directory() + "/cpu.max").c_str());
  // Inside a container the path from /proc may not exist under the mounted tree, whose root then
  // holds the limit.
  if (!facts.cgroupCpuMax) facts.cgroupCpuMax = readSmallFile("/sys/fs/cgroup/cpu.max");
  facts.cfsQuota = readSmallFile("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
  facts.cfsPeriod = readSmallFile("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
#endif
  return facts;
}

unsigned startDetachedThreads(unsigned count, const ThreadStart& start) noexcept {
  unsigned started = 0;
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return started;
  (void)::pthread_attr_setstacksize(&attributes, kThreadStackBytes);  // keeps the default on failure
  (void)::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  // A new thread inherits the creator's mask.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  // Masked before the loop, so no new thread has a moment in which it could take a signal.
  const bool masked = ::pthread_sigmask(SIG_SETMASK, &all, &previous) == 0;
  for (; started < count; ++started) {
    pthread_t thread;
    void* argument = const_cast<ThreadStart*>(&start);
    if (::pthread_create(&thread, &attributes, &threadMain, argument) != 0) break;
  }
  // Restored only if the first call worked; otherwise previous was never filled in.
  if (masked) (void)::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  (void)::pthread_attr_destroy(&attributes);
  return started;
}

unsigned finishThreadsFor(unsigned workers) noexcept { return workers; }

void pinThisModule() noexcept {
  Dl_info info{};
  // When the module's file cannot be found, it is simply left unpinned.
  if (::dladdr(&kModuleAnchor, &info) == 0 || info.dli_fname == nullptr) return;
  // The handle is kept forever on purpose; NODELETE makes that permanent.
  (void)::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

// The C++ library's own wait: a futex on Linux, __ulock_wait on macOS.
void waitWhileEquals(std::atomic<std::uint32_t>& word, std::uint32_t value) noexcept {
  // Acquire makes visible what the waking thread wrote before a release store of the new value.
  word.wait(value, std::memory_order_acquire);
}

// Store the new value before this call: a woken thread that still finds the old one sleeps again.
void wakeOne(std::atomic<std::uint32_t>& word) noexcept { word.notify_one(); }

}  // namespace velmora::platform

#endif

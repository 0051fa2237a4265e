// Windows.
#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <bit>
#include <climits>
#include <string>

#include "base/platform.h"

namespace velmora::platform {
namespace {

constexpr std::size_t kThreadStackBytes = std::size_t{2} << 20;

HANDLE handleOf(FileHandle file) noexcept { return reinterpret_cast<HANDLE>(file); }

// UTF-8 to UTF-16 for the wide calls; false with the error set when the text
// is not UTF-8 or memory is short.
bool widePath(const char* path, std::wstring& wide) noexcept {
  const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
  if (length <= 0) return false;
  try {
    wide.resize(static_cast<std::size_t>(length));
  } catch (...) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide.data(), length) == length;
}

DWORD WINAPI threadMain(void* start) noexcept {
  const ThreadStart& what = *static_cast<const ThreadStart*>(start);
  what.entry(what.context);
  return 0;
}

const char kModuleAnchor = 0;

}  // namespace

int lastError() noexcept { return static_cast<int>(::GetLastError()); }
void setLastError(int error) noexcept { ::SetLastError(static_cast<DWORD>(error)); }

std::string errorText(int error) {
  wchar_t* message = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::string text;
  if (length > 0 && message != nullptr) {
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, message, static_cast<int>(length), nullptr, 0,
                                            nullptr, nullptr);
    if (bytes > 0) {
      try {
        text.resize(static_cast<std::size_t>(bytes));
      } catch (...) {
        ::LocalFree(message);
        throw;
      }
      ::WideCharToMultiByte(CP_UTF8, 0, message, static_cast<int>(length), text.data(), bytes, nullptr,
                            nullptr);
    }
  }
  if (message != nullptr) ::LocalFree(message);
  // The system's messages end in a line break.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) return "Unknown error " + std::to_string(error);
  return text;
}

FileHandle openForWriting(const char* path) noexcept {
  std::wstring wide;
  if (!widePath(path, wide)) return kNoFile;
  // A raw handle is binary: no text-mode translation of line ends. Not
  // inherited, like O_CLOEXEC.
  const HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return kNoFile;
  return reinterpret_cast<FileHandle>(file);
}

std::ptrdiff_t writeFile(FileHandle file, const void* bytes, std::size_t count) noexcept {
  DWORD written = 0;
  const DWORD asked = count > MAXDWORD ? MAXDWORD : static_cast<DWORD>(count);
  if (!::WriteFile(handleOf(file), bytes, asked, &written, nullptr)) return -1;
  return static_cast<std::ptrdiff_t>(written);
}

std::ptrdiff_t writeFileGathered(FileHandle file, const IoVector* vectors, int count) noexcept {
  std::ptrdiff_t total = 0;
  for (int i = 0; i < count; ++i) {
    const std::ptrdiff_t written = writeFile(file, vectors[i].iov_base, vectors[i].iov_len);
    if (written < 0) return total > 0 ? total : -1;
    total += written;
    if (static_cast<std::size_t>(written) != vectors[i].iov_len) break;
  }
  return total;
}

int closeFile(FileHandle file) noexcept { return ::CloseHandle(handleOf(file)) ? 0 : -1; }

int removeFile(const char* path) noexcept {
  std::wstring wide;
  if (!widePath(path, wide)) return -1;
  return ::DeleteFileW(wide.c_str()) ? 0 : -1;
}

CpuFacts readCpuFacts() {
  CpuFacts facts;
  const DWORD online = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  if (online > 0) facts.onlineCount = static_cast<long>(online);
  // The mask covers one processor group only: it counts where there is one.
  DWORD_PTR processMask = 0;
  DWORD_PTR systemMask = 0;
  if (::GetActiveProcessorGroupCount() == 1 && ::GetProcessAffinityMask(::GetCurrentProcess(), &processMask, &systemMask)) {
    facts.affinityCount = static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(processMask)));
  }
  // A job's hard cap is in hundredths of a percent of all processors.
  JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
  if (online > 0 &&
      ::QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &rate, sizeof rate, nullptr) &&
      (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_ENABLE) != 0 &&
      (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP) != 0 &&
      (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_WEIGHT_BASED) == 0) {
    facts.cgroupCpuMax = std::to_string(std::uint64_t{rate.CpuRate} * online) + " 10000";
  }
  return facts;
}

unsigned startDetachedThreads(unsigned count, const ThreadStart& start) noexcept {
  unsigned started = 0;
  for (; started < count; ++started) {
    const HANDLE thread =
        ::CreateThread(nullptr, kThreadStackBytes, &threadMain, const_cast<ThreadStart*>(&start),
                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) break;
    ::CloseHandle(thread);  // detached: nobody joins it
  }
  return started;
}

unsigned finishThreadsFor(unsigned workers) noexcept { return workers; }

void pinThisModule() noexcept {
  HMODULE module = nullptr;
  (void)::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                             reinterpret_cast<LPCWSTR>(&kModuleAnchor), &module);
}

// The system's own wait on an address, not std::atomic::wait: with Debian's
// mingw libstdc++ that lost wake-ups and the pool slept for ever. zig's libc++
// (a shared table of condition variables) passed the pool and identity tests
// under wine ten times over in about the same time (28.5 s against 27.7), but
// this does not hang on the C++ library's choice.
void waitWhileEquals(std::atomic<std::uint32_t>& word, std::uint32_t value) noexcept {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                std::atomic<std::uint32_t>::is_always_lock_free);
  if (word.load(std::memory_order_acquire) != value) return;
  (void)::WaitOnAddress(&word, &value, sizeof value, INFINITE);
}

void wakeOne(std::atomic<std::uint32_t>& word) noexcept { ::WakeByAddressSingle(&word); }

}  // namespace velmora::platform

#endif

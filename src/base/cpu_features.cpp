/*
 * Finds out at run time which copy of a hot loop may be used. canRun and fastestCopy share one
 * cached answer, so they cannot disagree.
 */
#include "base/cpu_features.h"

#if defined(__x86_64__)
#include <cpuid.h>

#include <cstdint>
#endif

namespace velmora {
namespace {

bool askProcessorForAvx2() noexcept {
#if defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  constexpr unsigned kOsxsave = 1u << 27;
  constexpr unsigned kAvx = 1u << 28;
  // Without OSXSAVE the xgetbv below would fault as an illegal instruction, so this test must come
  // first.
  if ((ecx & kOsxsave) == 0 || (ecx & kAvx) == 0) return false;
  // XCR0: the system saves the XMM (bit 1) and YMM (bit 2) registers.
  std::uint32_t xcr0Low = 0, xcr0High = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
  if ((xcr0Low & 0x6u) != 0x6u) return false;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  constexpr unsigned kAvx2 = 1u << 5;
  return (ebx & kAvx2) != 0;
#else
  return false;
#endif
}

}  // namespace

bool cpuHasAvx2() noexcept {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const bool has = askProcessorForAvx2();
  return has;
}

bool canRun(CodeCopy copy) noexcept {
  switch (copy) {
    case CodeCopy::Plain:
      return true;
    case CodeCopy::Avx2:
      return cpuHasAvx2();
  }
  // Reached only with a value outside the enum.
  return false;
}

CodeCopy fastestCopy() noexcept { return cpuHasAvx2() ? CodeCopy::Avx2 : CodeCopy::Plain; }

}  // namespace velmora

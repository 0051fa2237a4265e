// What the processor offers beyond the baseline the code is compiled for.
#pragma once

#include <cstdint>

namespace velmora {

// AVX2 on an x86-64 processor whose operating system saves the 256-bit
// registers (cpuid leaf 7 and, through xgetbv, the YMM state); false on
// other processors. Asked of the processor once.
bool cpuHasAvx2() noexcept;

// The copies of a hot loop: the plain one every processor runs, and one
// compiled for AVX2 beside it on x86-64. Copies give the same bits.
enum class CodeCopy : std::uint8_t { Plain, Avx2 };

// Whether this processor can run `copy`.
bool canRun(CodeCopy copy) noexcept;

// The fastest copy this processor can run.
CodeCopy fastestCopy() noexcept;

}  // namespace velmora

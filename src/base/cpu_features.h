// What the processor offers beyond the baseline the code is compiled for.
#pragma once

namespace velmora {

// AVX2 on an x86-64 processor whose operating system saves the 256-bit
// registers (cpuid leaf 7 and, through xgetbv, the YMM state); false on
// other processors. Asked of the processor once.
bool cpuHasAvx2() noexcept;

}  // namespace velmora

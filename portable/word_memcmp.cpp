// memcmp and bcmp for the musl and Windows binaries. musl's memcmp compares
// one byte at a time, and so does the C runtime under wine; the conversion
// compares pixels and rows of frames with them (a third of an hd encode on
// musl). Defined in the module with hidden visibility, so the module's own
// calls bind here and nothing of the process changes. Compiled with
// -fno-builtin (CMakeLists.txt), so the compiler cannot turn the loop back
// into a call to itself.
#include "compare_bytes.h"

extern "C" {
__attribute__((visibility("hidden"))) int memcmp(const void* first, const void* second, std::size_t count) {
  return velmora::portable::compareBytes(first, second, count);
}
__attribute__((visibility("hidden"))) int bcmp(const void* first, const void* second, std::size_t count) {
  return velmora::portable::compareBytes(first, second, count);
}
}

// memcmp's comparison eight bytes at a time, for the binaries whose C library
// compares one byte at a time (portable/word_memcmp.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora::portable {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the first differing byte is found as on a little-endian CPU");

inline int compareBytes(const void* first, const void* second, std::size_t count) noexcept {
  const auto* a = static_cast<const unsigned char*>(first);
  const auto* b = static_cast<const unsigned char*>(second);
  std::size_t at = 0;
  for (; count - at >= 8; at += 8) {
    std::uint64_t x;
    std::uint64_t y;
    __builtin_memcpy(&x, a + at, 8);
    __builtin_memcpy(&y, b + at, 8);
    // Byte-swapped, the first differing byte is the most significant one.
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
  }
  for (; at < count; ++at) {
    if (a[at] != b[at]) return a[at] < b[at] ? -1 : 1;
  }
  return 0;
}

}  // namespace velmora::portable

#include "portable/compare_bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

int sign(int value) { return (value > 0) - (value < 0); }

// The musl and Windows binaries' memcmp: the same sign as the C library's
// for every length, every place of the first difference, both directions
// and misaligned starts.
TEST(CompareBytes, GivesMemcmpsSign) {
  std::array<unsigned char, 64> a{};
  std::array<unsigned char, 64> b{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = b[i] = static_cast<unsigned char>(i * 37 + 11);
  for (std::size_t offset = 0; offset < 3; ++offset) {
    for (std::size_t count = 0; count + offset <= 40; ++count) {
      EXPECT_EQ(velmora::portable::compareBytes(a.data() + offset, b.data() + offset, count), 0) << count;
      for (std::size_t at = 0; at < count; ++at) {
        for (const int delta : {1, -1, 0x80}) {
          unsigned char& changed = b[offset + at];
          const unsigned char kept = changed;
          changed = static_cast<unsigned char>(kept + delta);
          // A later difference the other way must not decide.
          if (at + 1 < count) a[offset + at + 1] ^= 0xFF;
          EXPECT_EQ(velmora::portable::compareBytes(a.data() + offset, b.data() + offset, count),
                    sign(std::memcmp(a.data() + offset, b.data() + offset, count)))
              << "count " << count << " at " << at << " delta " << delta;
          if (at + 1 < count) a[offset + at + 1] ^= 0xFF;
          changed = kept;
        }
      }
    }
  }
}

}  // namespace

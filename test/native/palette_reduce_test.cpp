/*
 * Runs reducePalette on eight colours in four close pairs plus a transparent entry, then checks
 * the returned map and rgb. A first call must merge down to five entries, and a second has room
 * for all the used ones.
 */
#include "convert/palette_reduce.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace velmora {
namespace {

// A palette of close pairs: merging should join each pair, keep the
// transparent entry apart, and drop what no pixel uses.
TEST(PaletteReduce, MergesTheClosestUsedEntriesAndKeepsTheTransparentOne) {
  std::vector<std::uint8_t> rgb(256 * 3, 0);
  std::array<std::uint64_t, 256> counts{};
  const std::array<std::array<std::uint8_t, 3>, 8> colours = {{
      {10, 10, 10}, {12, 10, 10}, {200, 0, 0}, {202, 0, 0}, {0, 200, 0}, {0, 202, 0}, {0, 0, 200}, {0, 0, 202}}};
  for (std::size_t i = 0; i < colours.size(); ++i) {
    for (int c = 0; c < 3; ++c) rgb[3 * i + static_cast<std::size_t>(c)] = colours[i][static_cast<std::size_t>(c)];
    counts[i] = 100 + i;
  }
  // Index 8 stays at count zero, so a used entry follows an unused one.
  const std::uint8_t transparent = 9;
  counts[transparent] = 5;
  // Five entries leave room for one colour per pair plus the transparent one.
  auto reduced = reducePalette(rgb, counts, transparent, 5);
  ASSERT_TRUE(reduced.hasValue());
  const ReducedPalette& palette = reduced.value();
  EXPECT_EQ(palette.rgb.size(), 5u * 3);
  ASSERT_TRUE(palette.transparentIndex.has_value());
  EXPECT_EQ(palette.map[transparent], *palette.transparentIndex);
  for (std::size_t pair = 0; pair < 4; ++pair) {
    EXPECT_EQ(palette.map[2 * pair], palette.map[2 * pair + 1]) << pair;
    EXPECT_NE(palette.map[2 * pair], *palette.transparentIndex) << pair;
    const std::uint8_t entry = palette.map[2 * pair];
    for (int c = 0; c < 3; ++c) {
      const int got = palette.rgb[3 * entry + static_cast<std::size_t>(c)];
      const int low = colours[2 * pair][static_cast<std::size_t>(c)];
      // A pair differs by 2 in one channel, so red 10 and 12 may merge to 10, 11 or 12.
      EXPECT_TRUE(got >= low && got <= low + 2) << pair;
    }
  }
  // Nothing to merge: the used entries stay as they are.
  auto untouched = reducePalette(rgb, counts, std::nullopt, 256);
  ASSERT_TRUE(untouched.hasValue());
  // Eight colours and index 9, now an ordinary used black.
  EXPECT_EQ(untouched.value().rgb.size(), 9u * 3);
}

}  // namespace
}  // namespace velmora

#include "gif_output/lzw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "gif_test_support.h"

namespace velmora {
namespace {

using testing::Bytes;
using testing::hex;

Bytes compressed(const Bytes& indices) {
  auto compressor = LzwCompressor::create();
  EXPECT_TRUE(compressor.hasValue());
  Bytes out;
  EXPECT_TRUE(compressor.value().compress(indices, out).hasValue());
  return out;
}

Bytes tenByTen() {
  const Bytes rows[] = {
      hex("01 01 01 01 01 02 02 02 02 02"), hex("01 01 01 00 00 00 00 02 02 02"),
      hex("02 02 02 00 00 00 00 01 01 01"), hex("02 02 02 02 02 01 01 01 01 01"),
  };
  // Names the row pattern for each of the ten lines, giving 10 x 10 = 100 indices.
  const int rowOfLine[] = {0, 0, 0, 1, 1, 2, 2, 3, 3, 3};
  Bytes image;
  for (int line : rowOfLine) image.insert(image.end(), rows[line].begin(), rows[line].end());
  return image;
}

// Codes are packed from the lowest bit up. At code size 2 the clear code is 4, the end code 5, and
// codes start 3 bits wide: the empty image is 4 + (5 << 3) = 0x2C, and one pixel of index 0 is 4 +
// (0 << 3) + (5 << 6) = 0x144, stored as 44 01.
TEST(GifLzw, KnownCodeStreams) {
  const struct {
    const char* name;
    Bytes indices;
    Bytes expected;  // minimum code size, then the code stream
  } cases[] = {
      {"empty image: clear and end code in one byte", {}, hex("02 2C")},
      {"one pixel of index 0", hex("00"), hex("02 44 01")},
      {"the 10x10 sample image", tenByTen(),
       hex("02 8C 2D 99 87 2A 1C DC 33 A0 02 75 EC 95 FA A8 DE 60 8C 04 91 4C 01")},
  };
  for (const auto& c : cases) EXPECT_EQ(compressed(c.indices), c.expected) << c.name;
}

// The size is the bit length of the largest index but at least 2, even for an empty image. The
// pairs sit on the edges: 0x1F fits 5 bits, 0x20 needs 6.
TEST(GifLzw, MinimumCodeSizeFollowsTheLargestIndex) {
  const std::pair<Bytes, unsigned> cases[] = {
      {{}, 2},
      {hex("00 03 01"), 2},
      {hex("04"), 3},
      {hex("07 01"), 3},
      {hex("08"), 4},
      {hex("1F"), 5},
      {hex("20"), 6},
      {hex("7F 00"), 7},
      {hex("80"), 8},
      {hex("01 FF 02"), 8},
  };
  for (const auto& [indices, m] : cases) {
    EXPECT_EQ(lzwMinimumCodeSize(indices), m) << ::testing::PrintToString(indices);
    EXPECT_EQ(compressed(indices).at(0), m) << ::testing::PrintToString(indices);
  }
  // The largest index may sit far beyond the first scan chunk.
  Bytes late(100000, 1);
  late.back() = 0x40;
  EXPECT_EQ(lzwMinimumCodeSize(late), 7u);
}

// Decoded by a separate decoder: every index comes back, and images with
// many distinct strings restart the table at 4096 codes mid-stream.
TEST(GifLzw, DecodesBackAcrossTableResets) {
  Bytes runs;
  // Runs of 1 to 37 pixels, and since `i % 5` changes at every step, neighbouring runs never join.
  for (unsigned i = 0; i < 300; ++i) runs.insert(runs.end(), i % 37 + 1, static_cast<std::uint8_t>(i % 5));
  const struct {
    const char* name;
    Bytes indices;
    // A lower bound, as the exact count depends on the noise. The long run needs no restart: each
    // code can cover one pixel more than the one before, so about 775 codes cover 300000 pixels,
    // far below 4096.
    std::size_t minClears;  // the leading clear code included
  } cases[] = {
      {"noise over 256 indices", testing::noise(200000, 42), 40},
      {"noise over 4 indices", testing::noise(100000, 7, 4), 3},
      {"noise over 100 indices", testing::noise(50000, 3, 100), 5},
      {"one long run", Bytes(300000, 9), 1},
      {"runs of growing length", runs, 1},
      {"a single pixel of 255", hex("FF"), 1},
  };
  for (const auto& c : cases) {
    const Bytes out = compressed(c.indices);
    const auto decoded = testing::decodeLzw(out.at(0), std::span(out).subspan(1));
    EXPECT_TRUE(decoded.sawEnd) << c.name;
    EXPECT_GE(decoded.clearCodes, c.minClears) << c.name;
    EXPECT_TRUE(decoded.indices == c.indices) << c.name << ": " << decoded.indices.size()
                                              << " of " << c.indices.size() << " indices";
  }
}

TEST(GifLzw, AppendsToTheBufferAndReusesTheTable) {
  auto compressor = LzwCompressor::create();
  ASSERT_TRUE(compressor.hasValue());
  const Bytes big = testing::noise(30000, 11);
  const Bytes small = tenByTen();
  // The byte already in the buffer must survive, which shows that `compress` appends.
  Bytes out = {0xAA};
  ASSERT_TRUE(compressor.value().compress(big, out).hasValue());
  const std::size_t bigEnd = out.size();
  ASSERT_TRUE(compressor.value().compress(small, out).hasValue());
  EXPECT_EQ(out[0], 0xAA);
  EXPECT_EQ(Bytes(out.begin() + 1, out.begin() + static_cast<std::ptrdiff_t>(bigEnd)), compressed(big));
  // A table full of another image's strings changes nothing in the next one.
  EXPECT_EQ(Bytes(out.begin() + static_cast<std::ptrdiff_t>(bigEnd), out.end()), compressed(small));
}

// A grey ramp: entry v is (v, v, v), so neighbouring entries are near.
Bytes greyPalette() {
  Bytes palette;
  for (unsigned v = 0; v < 256; ++v) palette.insert(palette.end(), {std::uint8_t(v), std::uint8_t(v), std::uint8_t(v)});
  return palette;
}

// A noisy grey gradient of `width` x `rows`, with every 7th pixel of the
// noise the transparent index 0.
Bytes grainyGradient(std::size_t width, std::size_t rows) {
  const Bytes noise = testing::noise(width * rows, 5, 9);
  Bytes image(width * rows);
  for (std::size_t i = 0; i < image.size(); ++i) {
    image[i] = i % 7 == 3 ? 0 : static_cast<std::uint8_t>(40 + (i % width) * 150 / width + noise[i]);
  }
  return image;
}

Bytes compressedWith(const Bytes& indices, const LzwOptions& options) {
  auto compressor = LzwCompressor::create();
  EXPECT_TRUE(compressor.hasValue());
  Bytes out;
  EXPECT_TRUE(compressor.value().compress(indices, out, options).hasValue());
  return out;
}

// The bound of pixel i of `image`: the level's, or, for a pixel farther
// than that from both pixels beside it (neither transparent), the distance
// to the nearer one, at most twice the level's.
std::uint32_t boundOfPixel(const Bytes& image, const Bytes& palette, std::size_t i, std::uint32_t levelBound) {
  if (i == 0 || i + 1 == image.size() || image[i - 1] == 0 || image[i + 1] == 0) return levelBound;
  const std::uint32_t apart = std::min(lzwColourDistance(&palette[3 * image[i]], &palette[3 * image[i - 1]]),
                                       lzwColourDistance(&palette[3 * image[i]], &palette[3 * image[i + 1]]));
  return std::clamp(apart, levelBound, 2 * levelBound);
}

// Every pixel decodes to a colour within its bound of its own, the
// transparent index only where it was, and more loss gives fewer bytes.
TEST(GifLzw, LossStaysWithinTheBoundOfEachPixel) {
  const Bytes palette = greyPalette();
  const Bytes image = grainyGradient(320, 120);
  std::size_t previous = compressed(image).size();
  for (const unsigned level : {1u, 20u, 40u, 70u, 100u}) {
    LzwOptions options;
    options.palette = palette;
    options.transparentIndex = 0;
    options.lossBound = lzwLossBound(level);
    const Bytes out = compressedWith(image, options);
    const auto decoded = testing::decodeLzw(out.at(0), std::span(out).subspan(1));
    ASSERT_TRUE(decoded.sawEnd) << level;
    ASSERT_EQ(decoded.indices.size(), image.size()) << level;
    std::size_t changed = 0;
    for (std::size_t i = 0; i < image.size(); ++i) {
      const std::uint8_t got = decoded.indices[i];
      ASSERT_EQ(got == 0, image[i] == 0) << "level " << level << " pixel " << i;
      ASSERT_LE(lzwColourDistance(&palette[3 * got], &palette[3 * image[i]]),
                boundOfPixel(image, palette, i, options.lossBound))
          << "level " << level << " pixel " << i;
      changed += got != image[i] ? 1 : 0;
    }
    // Level 1 merges only entries of one colour, and the ramp has none.
    EXPECT_EQ(changed > 0, level > 1) << level;
    if (level > 1) {
      EXPECT_LT(out.size(), previous) << level;
    }
    previous = out.size();
  }
  EXPECT_LT(previous * 2, compressed(image).size());
}

// Greys 6 apart, so no entry lies within level 20's bound (a grey step of 5)
// of another: only a pixel whose neighbours both differ from it may change,
// and then by one step (two would be past twice the bound). Rows of noise between rows of a
// ramp (runs of 8 per entry) and a transparent column every 16 pixels.
TEST(GifLzw, LossWidensTheBoundOnlyForPixelsThatStandOut) {
  Bytes palette;
  for (unsigned v = 0; v < 40; ++v) palette.insert(palette.end(), 3, static_cast<std::uint8_t>(6 * v));
  constexpr std::size_t kWidth = 256;
  const Bytes noise = testing::noise(kWidth * 60, 3, 5);
  Bytes image(kWidth * 60);
  for (std::size_t i = 0; i < image.size(); ++i) {
    const std::size_t x = i % kWidth;
    image[i] = x % 16 == 15 ? 0 : (i / kWidth) % 2 == 0 ? static_cast<std::uint8_t>(1 + x / 8 % 38) : 10 + noise[i];
  }
  LzwOptions options;
  options.palette = palette;
  options.transparentIndex = 0;
  options.lossBound = lzwLossBound(20);
  const Bytes out = compressedWith(image, options);
  EXPECT_LT(out.size(), compressed(image).size());
  const auto decoded = testing::decodeLzw(out.at(0), std::span(out).subspan(1));
  ASSERT_EQ(decoded.indices.size(), image.size());
  std::size_t changed = 0;
  for (std::size_t i = 1; i + 1 < image.size(); ++i) {
    const int step = int{decoded.indices[i]} - int{image[i]};
    if (step == 0) continue;
    ++changed;
    ASSERT_TRUE(step == 1 || step == -1) << "pixel " << i << " moved " << step << " steps";
    ASSERT_NE(image[i - 1], 0) << "pixel " << i;
    ASSERT_NE(image[i + 1], 0) << "pixel " << i;
    ASSERT_NE(image[i], image[i - 1]) << "pixel " << i;
    ASSERT_NE(image[i], image[i + 1]) << "pixel " << i;
  }
  EXPECT_EQ(decoded.indices.front(), image.front());
  EXPECT_EQ(decoded.indices.back(), image.back());
  EXPECT_GT(changed, 0u);
}

// Judged against the true colours (a window of a wider frame, with the
// adaptive clear policy's trial on part of it): every pixel decodes to a
// colour at most its bound farther from its true colour than its own index's,
// and the image's stand-ins add at most the level's share of its own error.
// The true colours lie halfway between greys 8 apart, so the neighbour of a
// pixel's own entry is as near as its own: even level 1, whose bound lets no
// other entry stand in by the palette's colours alone, takes such stand-ins
// at no cost.
TEST(GifLzw, LossAgainstTrueColoursStaysWithinTheBoundAndTheShare) {
  Bytes palette;
  for (unsigned v = 0; v < 32; ++v) palette.insert(palette.end(), 3, static_cast<std::uint8_t>(8 * v));
  constexpr std::size_t kWidth = 300;
  constexpr std::size_t kRows = 240;
  constexpr std::size_t kFrameWidth = 340;
  constexpr std::size_t kLeft = 25;
  const Bytes noise = testing::noise(kWidth * kRows, 13, 7);
  Bytes frame(kFrameWidth * kRows * 4, 0);
  Bytes image(kWidth * kRows);
  for (std::size_t i = 0; i < image.size(); ++i) {
    const std::size_t x = i % kWidth;
    const std::size_t y = i / kWidth;
    const unsigned entry = 1 + static_cast<unsigned>(x * 25 / kWidth) + noise[i] % 4;
    const bool transparent = x % 23 == 5;
    const std::uint8_t grey = static_cast<std::uint8_t>(8 * entry + 4 - noise[i] % 3);
    std::uint8_t* truth = &frame[4 * (y * kFrameWidth + kLeft + x)];
    truth[0] = truth[1] = truth[2] = grey;
    truth[3] = transparent ? 0 : 255;
    image[i] = transparent ? 0 : static_cast<std::uint8_t>(entry);
  }
  const auto errorOf = [&](std::size_t i, std::uint8_t index) {
    return lzwColourDistance(&frame[4 * (i / kWidth * kFrameWidth + kLeft + i % kWidth)], &palette[3 * index]);
  };
  std::size_t previous = compressed(image).size();
  for (const unsigned level : {1u, 20u, 70u, 100u}) {
    LzwOptions options;
    options.palette = palette;
    options.transparentIndex = 0;
    options.lossBound = lzwLossBound(level);
    options.lossShare = lzwLossShare(level);
    options.adaptiveClear = true;
    options.source = &frame[4 * kLeft];
    options.sourceWidth = kWidth;
    options.sourceStride = 4 * kFrameWidth;
    const Bytes out = compressedWith(image, options);
    const auto decoded = testing::decodeLzw(out.at(0), std::span(out).subspan(1));
    ASSERT_TRUE(decoded.sawEnd) << level;
    ASSERT_EQ(decoded.indices.size(), image.size()) << level;
    std::uint64_t own = 0;
    std::int64_t added = 0;
    for (std::size_t i = 0; i < image.size(); ++i) {
      const std::uint8_t got = decoded.indices[i];
      ASSERT_EQ(got == 0, image[i] == 0) << "level " << level << " pixel " << i;
      if (got == 0) continue;
      ASSERT_LE(errorOf(i, got), errorOf(i, image[i]) + 2 * options.lossBound) << "level " << level << " pixel " << i;
      own += errorOf(i, image[i]);
      added += std::int64_t{errorOf(i, got)} - errorOf(i, image[i]);
    }
    EXPECT_LE(added, static_cast<std::int64_t>(own * options.lossShare / 1000)) << level;
    EXPECT_LT(out.size(), previous) << level;
    previous = out.size();
  }
}

TEST(GifLzw, LossBoundGrowsWithTheLevel) {
  EXPECT_EQ(lzwLossBound(0), 0u);
  EXPECT_GE(lzwLossBound(1), 1u);
  for (unsigned level = 1; level <= 100; ++level) EXPECT_GE(lzwLossBound(level), lzwLossBound(level - 1)) << level;
  // A grey step of 25 per channel at the top, and no further.
  EXPECT_EQ(lzwLossBound(100), 3u * 25 * 25);
  EXPECT_EQ(lzwLossBound(255), lzwLossBound(100));
  // The share of the own error: 0.35% a level to 70, then doubling every 6.
  EXPECT_EQ(lzwLossShare(0), 0u);
  EXPECT_EQ(lzwLossShare(20), 70u);
  EXPECT_EQ(lzwLossShare(70), 245u);
  EXPECT_EQ(lzwLossShare(76), 490u);
  EXPECT_EQ(lzwLossShare(100), 245u * 32);
  EXPECT_EQ(lzwLossShare(255), lzwLossShare(100));
  for (unsigned level = 1; level <= 100; ++level) EXPECT_GT(lzwLossShare(level), lzwLossShare(level - 1)) << level;
  const std::uint8_t black[3] = {0, 0, 0};
  const std::uint8_t grey[3] = {25, 25, 25};
  const std::uint8_t red[3] = {25, 0, 0};
  const std::uint8_t green[3] = {0, 25, 0};
  const std::uint8_t blue[3] = {0, 0, 25};
  EXPECT_EQ(lzwColourDistance(black, grey), lzwLossBound(100));
  // The channels weigh alike, as in PSNR.
  EXPECT_EQ(lzwColourDistance(black, green), lzwColourDistance(black, red));
  EXPECT_EQ(lzwColourDistance(black, blue), lzwColourDistance(black, red));
  EXPECT_EQ(lzwColourDistance(black, red), 25u * 25);
  EXPECT_EQ(lzwColourDistance(green, black), lzwColourDistance(black, green));
}

// Loss changes only what the bound lets through: colours farther apart than
// it, indices past the colour table and a lossless run give the plain bytes.
TEST(GifLzw, LossKeepsThePlainBytesWhereNoColourIsNear) {
  Bytes spread;  // entry v is v * 37 % 256 in every channel: none within 25 of another in the first 6
  for (unsigned v = 0; v < 6; ++v) spread.insert(spread.end(), 3, static_cast<std::uint8_t>(v * 45));
  const Bytes image = testing::noise(60000, 9, 6);
  LzwOptions options;
  options.palette = spread;
  options.lossBound = lzwLossBound(100);
  EXPECT_EQ(compressedWith(image, options), compressed(image));
  // No colours at all: every index matches only itself.
  options.palette = {};
  const Bytes grainy = grainyGradient(200, 50);
  EXPECT_EQ(compressedWith(grainy, options), compressed(grainy));
}

// The adaptive clear policy: a table that keeps fitting is kept (a pattern
// repeated after the table filled), one that stops fitting is emptied; the
// stream decodes back either way, and an image that never fills the table
// gives the plain bytes.
TEST(GifLzw, AdaptiveClearKeepsATableThatFits) {
  LzwOptions adaptive;
  adaptive.adaptiveClear = true;
  const Bytes pattern = testing::noise(12000, 21, 16);
  Bytes repeated;
  for (int copy = 0; copy < 8; ++copy) repeated.insert(repeated.end(), pattern.begin(), pattern.end());
  Bytes changing = pattern;
  const Bytes other = testing::noise(80000, 4, 256);
  changing.insert(changing.end(), other.begin(), other.end());
  const struct {
    const char* name;
    Bytes indices;
    bool smaller;  // than clearing at 4096 codes
  } cases[] = {
      {"a pattern repeated", repeated, true},
      {"a pattern, then noise of other indices", changing, false},
      {"noise over 256 indices", testing::noise(200000, 42), false},
  };
  for (const auto& c : cases) {
    const Bytes out = compressedWith(c.indices, adaptive);
    const auto decoded = testing::decodeLzw(out.at(0), std::span(out).subspan(1));
    EXPECT_TRUE(decoded.sawEnd) << c.name;
    EXPECT_TRUE(decoded.indices == c.indices) << c.name;
    const std::size_t plain = compressed(c.indices).size();
    if (c.smaller) {
      EXPECT_LT(out.size() * 10, plain * 9) << c.name << ": " << out.size() << " against " << plain;
    } else {
      // Within 2% of the plain order.
      EXPECT_LE(out.size() * 100, plain * 102) << c.name << ": " << out.size() << " against " << plain;
    }
  }
  EXPECT_EQ(compressedWith(tenByTen(), adaptive), compressed(tenByTen()));
}

}  // namespace
}  // namespace velmora

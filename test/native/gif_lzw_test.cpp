/*
 * Checks the LZW compressor against code streams known byte for byte, against the expected code
 * size for given indices, and by decoding its output back with a separate decoder. The output
 * under test is one byte of minimum code size followed by the bare code stream, not yet cut into
 * GIF sub-blocks. `compressed` builds a new compressor on every call, which makes its result the
 * reference when the last test runs two images through a single compressor.
 */
#include "gif_output/lzw.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velmora

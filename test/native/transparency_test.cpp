// Exact transparency: below the alpha threshold a pixel is transparent, every
// other pixel keeps an entry of its own, and the frames are disposed to the
// background so that none shows through the next.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "convert/convert.h"
#include "test_support.h"

namespace velmora {
namespace {

// The views are built from raw pointers into bytes, so bytes must stay alive and unresized for as
// long as views is used.
struct Frames {
  std::vector<std::vector<std::uint8_t>> bytes;
  std::vector<RgbaFrame> views;
};

// Dark opaque pixels (near the transparent sample's black) beside transparent
// and half-transparent ones, on a gradient.
Frames framesWithAlpha(std::uint32_t width, std::uint32_t height, std::size_t count) {
  Frames frames;
  for (std::size_t f = 0; f < count; ++f) {
    std::vector<std::uint8_t> bytes(std::size_t{width} * height * 4);
    for (std::size_t p = 0; p < std::size_t{width} * height; ++p) {
      std::uint8_t* pixel = &bytes[4 * p];
      const std::size_t x = p % width;
      // Red wraps at 256: with column 39 and frame 2 it is 275, stored as 19. Adding f makes the
      // frames differ by one step of red from column 4 onwards.
      pixel[0] = static_cast<std::uint8_t>(x * 7 + f);
      pixel[1] = static_cast<std::uint8_t>(p / width * 5);
      pixel[2] = static_cast<std::uint8_t>(x < 4 ? 0 : 90);
      // Alpha repeats every five columns as 0, 127, 128, 255, 255. The middle pair sits on either
      // side of a threshold of 128, so an off-by-one comparison shows up.
      pixel[3] = x % 5 == 0 ? 0 : x % 5 == 1 ? 127 : x % 5 == 2 ? 128 : 255;
      // Blue is already 0 here, so columns 0 to 3 all hold the colour (1, 1, 0) with alphas 0,
      // 127, 128 and 255. Only alpha can tell the transparent ones from the opaque ones.
      if (x < 4) pixel[0] = pixel[1] = 1;  // almost black, opaque or not
    }
    frames.bytes.push_back(std::move(bytes));
  }
  for (const auto& bytes : frames.bytes) frames.views.push_back({width, height, bytes.data(), bytes.size() / 4});
  return frames;
}

// The run with one part is checked pixel by pixel against the source alpha and then serves as the
// reference for the runs with more parts.
TEST(ExactTransparency, BelowTheThresholdOnlyIsTransparentAndTheEntryIsTheirsAlone) {
  const Frames frames = framesWithAlpha(40, 9, 3);
  EncodeSettings settings = testing::settingsOf(25, 1);
  settings.transparency = TransparencyMode::Exact;
  auto serial = convertFrames(frames.views, settings, Parts::of(1));
  ASSERT_TRUE(serial.hasValue());
  const ConvertedAnimation& animation = serial.value();
  ASSERT_TRUE(animation.transparentIndex.has_value());
  EXPECT_TRUE(animation.restoreBackground);
  for (std::size_t f = 0; f < frames.views.size(); ++f) {
    for (std::size_t p = 0; p < frames.views[f].pixelCount; ++p) {
      // The threshold is not set in this test, so the literal 128 has to match what settingsOf
      // leaves in alphaThreshold.
      const bool transparent = frames.bytes[f][4 * p + 3] < 128;
      // Comparing two booleans checks both directions: a transparent pixel must use the
      // transparent index, and an opaque one, however dark, must not.
      EXPECT_EQ(animation.images[f][p] == *animation.transparentIndex, transparent) << f << " " << p;
    }
  }
  // Splitting the work must not change the result. 33 parts are more than the 27 rows of the three
  // frames together.
  for (const std::size_t parts : {2u, 5u, 33u}) {
    auto parallel = convertFrames(frames.views, settings, Parts::of(parts));
    ASSERT_TRUE(parallel.hasValue());
    EXPECT_EQ(parallel.value().images, animation.images) << parts;
    EXPECT_EQ(parallel.value().palette, animation.palette) << parts;
    EXPECT_EQ(parallel.value().transparentIndex, animation.transparentIndex) << parts;
  }
}

TEST(ExactTransparency, ThresholdsAndTheDefaultMode) {
  const Frames frames = framesWithAlpha(40, 9, 2);
  struct Case {
    const char* name;
    TransparencyMode mode;
    std::uint8_t threshold;
    bool transparent;
    bool restoreBackground;
  };
  // No alpha is below 0, so the first case expects neither a transparent index nor disposal.
  // Threshold 1 still catches columns 0, 5, 10 and so on, whose alpha is 0.
  const Case cases[] = {
      {"threshold 0: every pixel opaque", TransparencyMode::Exact, 0, false, false},
      {"threshold 1: alpha 0 only", TransparencyMode::Exact, 1, true, true},
      {"the default mode never disposes", TransparencyMode::First, 128, true, false},
  };
  for (const Case& c : cases) {
    EncodeSettings settings = testing::settingsOf(25, 1);
    settings.transparency = c.mode;
    settings.alphaThreshold = c.threshold;
    auto converted = convertFrames(frames.views, settings, Parts::of(3));
    ASSERT_TRUE(converted.hasValue()) << c.name;
    EXPECT_EQ(converted.value().transparentIndex.has_value(), c.transparent) << c.name;
    EXPECT_EQ(converted.value().restoreBackground, c.restoreBackground) << c.name;
  }
}

}  // namespace
}  // namespace velmora

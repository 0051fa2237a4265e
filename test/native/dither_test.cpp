#include "convert/dither.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "convert/index_assignment.h"
#include "gif_test_support.h"
#include "rgba_canvas.h"

namespace velmora {
namespace {

using testing::Canvas;
using testing::Rgba;
using testing::viewsOf;
using Images = std::vector<std::vector<std::uint8_t>>;

const DitherMode kModes[] = {DitherMode::Ordered, DitherMode::FloydSteinberg};

const char* nameOf(DitherMode mode) { return mode == DitherMode::Ordered ? "ordered" : "Floyd-Steinberg"; }

Images dither(const std::vector<RgbaFrame>& frames, const std::vector<std::uint8_t>& rgb, DitherOptions options,
              Parts parts = Parts::ofPool(), DitherWay way = {}) {
  const PaletteSearch search = PaletteSearch::create(rgb, options.transparentIndex).value();
  auto images = makeIndexImages(frames, parts);
  EXPECT_TRUE(images.hasValue());
  if (!images) return Images{};
  EXPECT_TRUE(ditherIntoBy(way, frames, std::span(images.value()), rgb, search, options, parts).hasValue());
  return std::move(images).value();
}

DitherOptions optionsOf(DitherMode mode, std::optional<std::uint8_t> transparent = std::nullopt,
                        std::uint8_t threshold = 1) {
  DitherOptions options;
  options.mode = mode;
  options.transparentIndex = transparent;
  options.alphaThreshold = threshold;
  return options;
}

const std::vector<std::uint8_t> kBlackWhite = {0, 0, 0, 255, 255, 255};

// A flat grey between black and white comes out as a mixture of the same
// mean: ordered, within the 1/64 steps of its thresholds; Floyd-Steinberg,
// within a level below its first rows (only 7/16 of the error moves along a
// row, so a dark or light flat needs a few rows to build up the first
// pixel of the other colour).
TEST(Dither, MixturesKeepTheMeanOfAFlatColour) {
  constexpr std::uint32_t kWidth = 512;
  constexpr std::uint32_t kSettledRow = 32;
  for (const DitherMode mode : kModes) {
    for (const int grey : {16, 64, 100, 128, 190, 240}) {
      const Canvas canvas(kWidth, 96, {std::uint8_t(grey), std::uint8_t(grey), std::uint8_t(grey), 255});
      const Images images = dither({canvas.view()}, kBlackWhite, optionsOf(mode));
      ASSERT_EQ(images.size(), 1u);
      double sum = 0;
      const std::size_t first = mode == DitherMode::Ordered ? 0 : kSettledRow * kWidth;
      for (std::size_t j = first; j < images[0].size(); ++j) sum += 255.0 * images[0][j];
      const double mean = sum / double(images[0].size() - first);
      EXPECT_NEAR(mean, grey, mode == DitherMode::Ordered ? 2.0 : 1.0) << nameOf(mode) << " " << grey;
    }
  }
}

// Colours that are in the palette stay exact, each pixel its entry.
TEST(Dither, PaletteColoursStayExact) {
  const std::vector<std::uint8_t> rgb = testing::noise(3 * 40, 8);
  Canvas canvas(37, 23);
  testing::Lcg lcg(3);
  for (std::uint32_t y = 0; y < canvas.height; ++y) {
    for (std::uint32_t x = 0; x < canvas.width; ++x) {
      const std::size_t entry = lcg.next() % 40;
      canvas.set(x, y, {rgb[3 * entry], rgb[3 * entry + 1], rgb[3 * entry + 2], 255});
    }
  }
  const PaletteSearch search = PaletteSearch::create(rgb).value();
  for (const DitherMode mode : kModes) {
    const Images images = dither({canvas.view()}, rgb, optionsOf(mode));
    ASSERT_EQ(images.size(), 1u);
    for (std::uint32_t j = 0; j < canvas.width * canvas.height; ++j) {
      const std::uint8_t* p = canvas.bytes.data() + 4 * j;
      ASSERT_EQ(images[0][j], search.nearest(p[0], p[1], p[2])) << nameOf(mode) << " " << j;
      ASSERT_EQ(p[0], rgb[3 * images[0][j]]) << nameOf(mode) << " " << j;
    }
  }
}

// Ordered indices depend on colour and position alone: a frame after others
// (whose unchanged pixels reuse the indices before) is the frame dithered
// alone. Floyd-Steinberg frames are independent too. Either way the images
// are the same for every cut of the pool.
TEST(Dither, FramesAreTheSameAloneAndForEveryCut) {
  std::vector<Canvas> canvases;
  for (int f = 0; f < 7; ++f) {
    Canvas c = testing::gradient(83, 41);
    c.fill(5 + 9 * f, 10, 12, 12, {250, 20, std::uint8_t(30 * f), 255});
    if (f % 3 == 1) c.fill(0, 30, 20, 5, {1, 2, 3, 0});
    canvases.push_back(std::move(c));
  }
  const std::vector<RgbaFrame> frames = viewsOf(canvases);
  std::vector<std::uint8_t> rgb = testing::noise(3 * 63, 21);
  rgb.insert(rgb.end(), {0, 0, 0});  // transparent, entry 63
  for (const DitherMode mode : kModes) {
    const DitherOptions options = optionsOf(mode, std::uint8_t{63});
    const Images serial = dither(frames, rgb, options, Parts::of(1));
    ASSERT_EQ(serial.size(), frames.size());
    for (std::size_t f = 0; f < frames.size(); ++f) {
      EXPECT_EQ(dither({frames[f]}, rgb, options, Parts::of(1))[0], serial[f]) << nameOf(mode) << " " << f;
    }
    for (const Parts parts : {Parts::of(2), Parts::of(3), Parts::of(5), Parts::ofPool()}) {
      EXPECT_EQ(dither(frames, rgb, options, parts), serial) << nameOf(mode) << " " << parts.count;
    }
  }
}

// Pixels below the threshold take the transparent index; without one they
// are mapped by colour. Floyd-Steinberg passes no error through them, so the
// opaque half of a frame dithers as it would alone (and so does ordered, its
// half starting on a whole 8-pixel threshold tile).
TEST(Dither, TransparentPixels) {
  const std::vector<std::uint8_t> rgb = {0, 0, 0, 255, 255, 255, 9, 9, 9};  // entry 2 transparent
  Canvas halves(48, 30, {77, 77, 77, 255});
  halves.fill(0, 0, 24, 30, {255, 255, 255, 99});
  const Canvas right(24, 30, {77, 77, 77, 255});
  for (const DitherMode mode : kModes) {
    const Images split = dither({halves.view()}, rgb, optionsOf(mode, std::uint8_t{2}, 100));
    const Images alone = dither({right.view()}, rgb, optionsOf(mode, std::uint8_t{2}, 100));
    for (std::uint32_t y = 0; y < 30; ++y) {
      for (std::uint32_t x = 0; x < 48; ++x) {
        const std::uint8_t index = split[0][y * 48 + x];
        if (x < 24) {
          ASSERT_EQ(index, 2) << nameOf(mode);
        } else {
          ASSERT_EQ(index, alone[0][y * 24 + x - 24]) << nameOf(mode) << " " << x << " " << y;
        }
      }
    }
    // Alpha 99 is opaque at threshold 99, and so is everything without a
    // transparent index.
    for (const auto& options : {optionsOf(mode, std::uint8_t{2}, 99), optionsOf(mode, std::nullopt, 100)}) {
      const PaletteSearch search = PaletteSearch::create(rgb, std::uint8_t{2}).value();
      auto images = ditherFrames(std::vector<RgbaFrame>{halves.view()}, rgb, search, options);
      ASSERT_TRUE(images.hasValue());
      for (std::uint32_t j = 0; j < 48 * 30; j += 48) EXPECT_EQ(images.value()[0][j], 1) << nameOf(mode);
    }
  }
}

// An image has the frame's pixel count, also a short last row or none; a
// frame of another width after one with the same pixels is its own.
TEST(Dither, FrameShapesAndRefusals) {
  const testing::Bytes pixels(4 * 53, 128);
  const std::vector<RgbaFrame> frames = {{10, 6, pixels.data(), 53}, {10, 6, pixels.data(), 7}, {10, 6, nullptr, 0}};
  for (const DitherMode mode : kModes) {
    const Images images = dither(frames, kBlackWhite, optionsOf(mode));
    ASSERT_EQ(images.size(), 3u);
    EXPECT_EQ(images[0].size(), 53u);
    EXPECT_EQ(images[1].size(), 7u);
    EXPECT_EQ(images[2].size(), 0u);
    const testing::Bytes ramp = [] {
      testing::Bytes bytes;
      for (int j = 0; j < 48; ++j) bytes.insert(bytes.end(), {std::uint8_t(j * 5), std::uint8_t(j * 5), std::uint8_t(j * 5), 255});
      return bytes;
    }();
    const std::vector<RgbaFrame> widths = {{8, 6, ramp.data(), 48}, {6, 8, ramp.data(), 48}};
    EXPECT_EQ(dither(widths, kBlackWhite, optionsOf(mode), Parts::of(1))[1],
              dither({widths[1]}, kBlackWhite, optionsOf(mode), Parts::of(1))[0])
        << nameOf(mode);
    const PaletteSearch search = PaletteSearch::create(kBlackWhite).value();
    const std::vector<RgbaFrame> wideless = {{0, 6, pixels.data(), 5}};
    EXPECT_EQ(ditherFrames(wideless, kBlackWhite, search, optionsOf(mode)).error().kind,
              EncodeErrorKind::ZeroWidthWithPixels);
    const std::vector<std::uint8_t> shorter(kBlackWhite.begin(), kBlackWhite.begin() + 3);
    EXPECT_EQ(ditherFrames(frames, shorter, search, optionsOf(mode)).error().kind, EncodeErrorKind::ArgumentTooSmall);
    // Into images the caller made: they must match the frames, or nothing is written.
    Images given = {Images::value_type(53, 9), Images::value_type(7, 9), {}};
    ASSERT_TRUE(ditherInto(frames, std::span(given), kBlackWhite, search, optionsOf(mode)).hasValue());
    EXPECT_EQ(given, images) << nameOf(mode);
    Images mismatched = {Images::value_type(53, 9), Images::value_type(6, 9), {}};
    EXPECT_EQ(ditherInto(frames, std::span(mismatched), kBlackWhite, search, optionsOf(mode)).error().kind,
              EncodeErrorKind::ArgumentTooSmall);
    EXPECT_EQ(ditherInto(frames, std::span(mismatched).first(2), kBlackWhite, search, optionsOf(mode)).error().kind,
              EncodeErrorKind::ArgumentTooSmall);
    EXPECT_EQ(mismatched[0], Images::value_type(53, 9)) << nameOf(mode);
  }
}

// The images of a small animation are pinned (FNV-1a over every index,
// frames in order), so that a faster dither cannot change what either gives:
// a gradient with one transparent pixel, and a block moving over it in the
// later frames; eight entries, the last one transparent or not. The same by
// the search's fine lists and by its coarse ones, in vector lanes and a
// channel at a time.
TEST(Dither, ImagesOfAKnownAnimationStayTheSame) {
  constexpr std::uint32_t kWidth = 29;
  constexpr std::uint32_t kHeight = 17;
  std::vector<testing::Bytes> bytes(3, testing::Bytes(4 * kWidth * kHeight));
  for (std::uint32_t f = 0; f < 3; ++f) {
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        std::uint8_t* p = &bytes[f][4 * (y * kWidth + x)];
        const bool block = f > 0 && x >= 5 + 4 * f && x < 12 + 4 * f && y >= 6 && y < 11;
        p[0] = block ? 250 : std::uint8_t(x * 255 / (kWidth - 1));
        p[1] = block ? 40 : std::uint8_t(y * 255 / (kHeight - 1));
        p[2] = block ? 90 : std::uint8_t((x + y) * 6);
        p[3] = x == 3 && y == 4 ? 0 : 255;
      }
    }
  }
  std::vector<RgbaFrame> frames;
  for (const testing::Bytes& frame : bytes) frames.push_back({kWidth, kHeight, frame.data(), kWidth * kHeight});
  const std::vector<std::uint8_t> rgb = {0,   0,   0,   255, 255, 255, 255, 0,   0,   0,  255, 0,
                                         0,   0,   255, 128, 128, 128, 240, 200, 40,  20, 90,  160};
  const auto fnv = [](const Images& images) {
    std::uint64_t hash = 14695981039346656037u;
    for (const auto& image : images) {
      for (const std::uint8_t index : image) hash = (hash ^ index) * 1099511628211u;
    }
    return hash;
  };
  struct Case {
    DitherMode mode;
    std::optional<std::uint8_t> transparent;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {DitherMode::Ordered, std::nullopt, 0x60c41250b1b8c2aa},
      {DitherMode::Ordered, std::uint8_t{7}, 0x1bd894484c579bcf},
      {DitherMode::FloydSteinberg, std::nullopt, 0x9a2bc632e2cad4cb},
      {DitherMode::FloydSteinberg, std::uint8_t{7}, 0xb643152054a0faac},
  };
  for (const Case& c : cases) {
    for (const NearestWay nearest : {NearestWay::Cheaper, NearestWay::Lists, NearestWay::Coarse}) {
      for (const bool vectorLanes : {true, false}) {
        for (const Parts parts : {Parts::of(1), Parts::of(3), Parts::ofPool()}) {
          EXPECT_EQ(fnv(dither(frames, rgb, optionsOf(c.mode, c.transparent), parts, {nearest, vectorLanes})), c.hash)
              << nameOf(c.mode) << (c.transparent ? ", transparent entry" : "") << ", " << parts.count
              << " parts, way " << int(nearest) << (vectorLanes ? ", vector lanes" : ", a channel at a time");
        }
      }
    }
  }
}

// The stop request is looked at inside a frame, not only between frames (one
// frame of 300 rows stops at the second look), and each frame done is told
// once as indexing progress. A stop asked before the work begins lands first.
TEST(Dither, StopsInsideAFrameAndTellsEachFrame) {
  const Canvas big = testing::gradient(256, 300);
  std::vector<Canvas> canvases;
  for (int f = 0; f < 5; ++f) canvases.push_back(testing::gradient(40 + f, 30));
  const std::vector<RgbaFrame> five = viewsOf(canvases);
  const std::vector<std::uint8_t> rgb = testing::noise(3 * 32, 5);
  const PaletteSearch search = PaletteSearch::create(rgb).value();
  for (const DitherMode mode : kModes) {
    for (const std::size_t stopAt : {1u, 2u}) {
      testing::RecordingControl control(stopAt);
      auto images = ditherFrames(std::vector<RgbaFrame>{big.view()}, rgb, search, optionsOf(mode), Parts::of(1),
                                 &control);
      ASSERT_FALSE(images.hasValue()) << nameOf(mode) << " " << stopAt;
      EXPECT_EQ(images.error().kind, EncodeErrorKind::Stopped) << nameOf(mode);
      EXPECT_TRUE(control.reports().empty()) << nameOf(mode);
    }
    for (const Parts parts : {Parts::of(1), Parts::ofPool()}) {
      testing::RecordingControl control;
      auto images = ditherFrames(five, rgb, search, optionsOf(mode), parts, &control);
      ASSERT_TRUE(images.hasValue()) << nameOf(mode);
      EXPECT_EQ(images.value(), dither(five, rgb, optionsOf(mode), parts)) << nameOf(mode);
      std::vector<std::size_t> done;
      for (const auto& report : control.reports()) {
        EXPECT_EQ(report.phase, FinishPhase::Indexing);
        EXPECT_EQ(report.total, 5u);
        done.push_back(report.done);
      }
      std::sort(done.begin(), done.end());
      EXPECT_EQ(done, (std::vector<std::size_t>{1, 2, 3, 4, 5})) << nameOf(mode) << " " << parts.count;
    }
  }
}

}  // namespace
}  // namespace velmora

#include "convert/quality_quantizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/thread_pool.h"
#include "convert/palette_search.h"
#include "gif_test_support.h"
#include "rgba_canvas.h"

namespace velmora {
namespace {

using testing::Canvas;
using testing::Rgba;
using testing::viewsOf;

// Euclidean distance over red, green and blue between a pixel and a palette entry; alpha plays no
// part. The root keeps it in channel steps: a miss of 2 in each channel is about 3.46.
double distance(const std::uint8_t* pixel, const std::vector<std::uint8_t>& rgb, std::uint8_t index) {
  double sum = 0;
  for (int c = 0; c < 3; ++c) {
    const double d = double(pixel[c]) - rgb[3 * std::size_t{index} + c];
    sum += d * d;
  }
  return std::sqrt(sum);
}

// The first cut gives the result that the others are compared with in SameForEveryCut.
const std::vector<Parts> kCuts = {Parts::of(1), Parts::of(2), Parts::of(5), Parts::ofPool()};

// Features narrower than a sub-sampling step, on a gradient of tens of
// thousands of colours, alone in one frame or in the last of eight: every
// feature pixel maps to a colour within kBound of its own.
TEST(QualityPalette, ThinFeaturesKeepTheirColours) {
  constexpr double kBound = 4;
  const Rgba blue{31, 111, 235, 255}, red{220, 30, 40, 255}, yellow{240, 200, 40, 255}, navy{30, 40, 120, 255},
      magenta{255, 0, 255, 255}, green{0, 255, 0, 255}, white{250, 250, 250, 255}, brown{120, 60, 10, 255};
  struct Card {
    const char* name;
    std::function<void(Canvas&)> paint;
    std::function<bool(std::uint32_t, std::uint32_t)> covers;
  };
  // The first (period + 1) / 2 columns of each period are yellow, the rest navy: 3 and 2 for
  // period 5, 1 and 1 for period 2. The returned painter copies what it uses, since it outlives
  // the period parameter.
  const auto stripes = [&](std::uint32_t period) {
    return [=](Canvas& c) {
      for (std::uint32_t y = 100; y < 140; ++y)
        for (std::uint32_t x = 0; x < 640; ++x) c.set(x, y, x % period < (period + 1) / 2 ? yellow : navy);
    };
  };
  // Must describe the rows that stripes paints, or the test would measure gradient pixels instead.
  const auto stripeRows = [](std::uint32_t, std::uint32_t y) { return y >= 100 && y < 140; };
  const Card cards[] = {
      {"3-pixel bar", [&](Canvas& c) { c.fill(301, 0, 3, 360, blue); },
       [](std::uint32_t x, std::uint32_t) { return x >= 301 && x < 304; }},
      {"4-pixel line", [&](Canvas& c) { c.fill(0, 180, 640, 4, red); },
       [](std::uint32_t, std::uint32_t y) { return y >= 180 && y < 184; }},
      {"period 2", stripes(2), stripeRows},
      {"period 5", stripes(5), stripeRows},
      {"period 10", stripes(10), stripeRows},
      {"checkerboard of 1 pixel",
       [&](Canvas& c) {
         // 64 x 64 pixels, under 2% of a frame, with neighbours that always differ in colour.
         for (std::uint32_t y = 200; y < 264; ++y)
           for (std::uint32_t x = 500; x < 564; ++x) c.set(x, y, (x + y) % 2 ? magenta : green);
       },
       [](std::uint32_t x, std::uint32_t y) { return x >= 500 && x < 564 && y >= 200 && y < 264; }},
      {"checkerboard of 2 pixels",
       [&](Canvas& c) {
         // Halving x and y before the parity test makes each square 2 x 2 pixels.
         for (std::uint32_t y = 280; y < 312; ++y)
           for (std::uint32_t x = 40; x < 72; ++x) c.set(x, y, (x / 2 + y / 2) % 2 ? white : brown);
       },
       [](std::uint32_t x, std::uint32_t y) { return x >= 40 && x < 72 && y >= 280 && y < 312; }},
  };
  for (const Card& card : cards) {
    for (const std::size_t frameCount : {1u, 8u}) {
      // With eight frames the feature is a far smaller share of the pixels: the 3-pixel bar has
      // 1080 of 1843200, about 0.06%.
      std::vector<Canvas> canvases(frameCount, testing::gradient(640, 360));
      card.paint(canvases.back());
      auto palette = buildQualityPalette(viewsOf(canvases), {});
      ASSERT_TRUE(palette.hasValue()) << card.name;
      // The gradient alone has more colours than entries, so the feature has to compete for its
      // place in a full palette.
      EXPECT_EQ(palette.value().rgb.size(), 256u * 3) << card.name;
      const PaletteSearch search = PaletteSearch::create(palette.value().rgb).value();
      double worst = 0;
      // The worst covered pixel decides, not a mean, so one lost colour cannot hide behind the
      // others.
      for (std::uint32_t y = 0; y < 360; ++y) {
        for (std::uint32_t x = 0; x < 640; ++x) {
          if (!card.covers(x, y)) continue;
          const std::uint8_t* p = canvases.back().at(x, y);
          worst = std::max(worst, distance(p, palette.value().rgb, search.nearest(p[0], p[1], p[2])));
        }
      }
      EXPECT_LE(worst, kBound) << card.name << ", " << frameCount << " frames";
    }
  }
}

TEST(QualityPalette, FlatFramesStayDistinct) {
  std::vector<Canvas> canvases;
  // Red rises by 2 a frame, from 0 to 238, so the 120 colours are distinct even though blue wraps
  // around.
  for (int i = 0; i < 120; ++i) {
    canvases.emplace_back(32, 32, Rgba{std::uint8_t(i * 2), std::uint8_t(255 - i * 2), std::uint8_t(i * 37), 255});
  }
  auto palette = buildQualityPalette(viewsOf(canvases), {});
  ASSERT_TRUE(palette.hasValue());
  // 120 colours fit in the default palette, so each is expected exactly, with no entry added.
  ASSERT_EQ(palette.value().rgb.size(), 120u * 3);
  const PaletteSearch search = PaletteSearch::create(palette.value().rgb).value();
  std::set<std::uint8_t> indices;
  for (const Canvas& c : canvases) {
    const std::uint8_t* p = c.at(0, 0);
    const std::uint8_t index = search.nearest(p[0], p[1], p[2]);
    EXPECT_EQ(distance(p, palette.value().rgb, index), 0);
    indices.insert(index);
  }
  // Counting the indices as a set shows that no two frames share an entry.
  EXPECT_EQ(indices.size(), 120u);
}

// Up to the room left by a transparent entry, the colours are the palette,
// sorted; the transparent entry comes last, black.
TEST(QualityPalette, FewColoursAreThePaletteExactly) {
  // distinct counts the opaque colours, colors is the limit on entries including a transparent
  // one, and exact tells whether all the opaque colours fit.
  struct Case {
    const char* name;
    unsigned distinct;
    bool transparentPixel;
    bool reserve;
    unsigned colors;
    bool exact;
  };
  const Case cases[] = {
      {"one colour", 1, false, false, 2, true},
      {"two colours in two", 2, false, false, 2, true},
      {"two colours and a reserved entry in two", 2, false, true, 2, false},
      {"transparent pixels take an entry", 3, true, false, 4, true},
      {"transparent pixels leave too little room", 4, true, false, 4, false},
      {"reserved without transparent pixels", 255, false, true, 256, true},
      {"256 colours", 256, false, false, 256, true},
      {"257 colours", 257, false, false, 256, false},
  };
  for (const Case& c : cases) {
    // The set drops repeated draws, so the loop runs until there are exactly distinct colours. Its
    // order, by red, then green, then blue, is also the order expected of the palette.
    testing::Lcg lcg(c.distinct);
    std::set<std::array<std::uint8_t, 3>> colours;
    while (colours.size() < c.distinct) {
      const std::uint32_t v = lcg.next();
      colours.insert({std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16)});
    }
    // One column for each colour and one more for the transparent pixel or a repeat.
    Canvas canvas(c.distinct + 1, 3);
    std::uint32_t x = 0;
    for (const auto& colour : colours) {
      const std::uint8_t alpha = x % 2 ? 255 : 1;  // partial alpha is opaque
      canvas.fill(x++, 0, 1, 3, {colour[0], colour[1], colour[2], alpha});
    }
    const auto& first = *colours.begin();
    // Without transparency the last column repeats the first colour, so the number of distinct
    // colours stays as the case states.
    canvas.fill(x, 0, 1, 3, c.transparentPixel ? Rgba{9, 9, 9, 0} : Rgba{first[0], first[1], first[2], 255});
    QualityPaletteOptions options;
    options.colors = c.colors;
    options.reserveTransparent = c.reserve;
    auto palette = buildQualityPalette(std::vector<RgbaFrame>{canvas.view()}, options);
    ASSERT_TRUE(palette.hasValue()) << c.name;
    const std::vector<std::uint8_t>& rgb = palette.value().rgb;
    const bool transparent = c.transparentPixel || c.reserve;
    ASSERT_LE(rgb.size(), 3u * c.colors) << c.name;
    EXPECT_EQ(palette.value().transparentIndex.has_value(), transparent) << c.name;
    if (transparent) {
      // Last place: with three colours and a transparent entry the index is 3.
      ASSERT_EQ(palette.value().transparentIndex, rgb.size() / 3 - 1) << c.name;
      EXPECT_TRUE(std::equal(rgb.end() - 3, rgb.end(), std::vector<std::uint8_t>{0, 0, 0}.begin())) << c.name;
    }
    std::vector<std::uint8_t> expected;
    for (const auto& colour : colours) expected.insert(expected.end(), colour.begin(), colour.end());
    // Removes the transparent entry, so that only the opaque colours are compared.
    const std::vector<std::uint8_t> opaque(rgb.begin(), rgb.end() - (transparent ? 3 : 0));
    if (c.exact) {
      EXPECT_EQ(opaque, expected) << c.name;
    } else {
      // When the colours do not fit, the room must still be used up: four colours with a
      // transparent entry in a limit of four leave three opaque entries.
      EXPECT_EQ(opaque.size(), 3u * (c.colors - (transparent ? 1 : 0))) << c.name;
    }
  }
}

TEST(QualityPalette, ColoursAndTransparencyOptions) {
  Canvas canvas = testing::gradient(200, 100);
  canvas.fill(0, 0, 10, 10, {1, 2, 3, 100});  // transparent only below a threshold above 100
  const std::vector<RgbaFrame> frames{canvas.view()};
  for (const unsigned colors : {2u, 3u, 16u, 200u, 256u}) {
    // At threshold 1 the patch of alpha 100 is opaque; at 128 it is transparent and takes one of
    // the entries.
    for (const std::uint8_t threshold : {std::uint8_t{1}, std::uint8_t{128}}) {
      QualityPaletteOptions options;
      options.colors = colors;
      options.alphaThreshold = threshold;
      auto palette = buildQualityPalette(frames, options);
      ASSERT_TRUE(palette.hasValue()) << colors;
      // The transparent entry counts towards the limit, so a limit of 2 at threshold 128 leaves a
      // single opaque colour.
      EXPECT_EQ(palette.value().rgb.size(), 3u * colors) << colors << " " << int(threshold);
      EXPECT_EQ(palette.value().transparentIndex.has_value(), threshold == 128) << colors;
    }
  }
  // These lie on both sides of the accepted range of 2 to 256, right at its ends and further out.
  for (const unsigned colors : {0u, 1u, 257u, 1000u}) {
    QualityPaletteOptions options;
    options.colors = colors;
    auto palette = buildQualityPalette(frames, options);
    ASSERT_FALSE(palette.hasValue()) << colors;
    EXPECT_EQ(palette.error().kind,
              colors < 2 ? EncodeErrorKind::ArgumentTooSmall : EncodeErrorKind::ArgumentTooLarge);
  }
  // Nothing opaque: the transparent entry alone; nothing at all: one black entry.
  const Canvas clear(4, 4, {5, 5, 5, 0});
  auto onlyTransparent = buildQualityPalette(std::vector<RgbaFrame>{clear.view()}, {});
  ASSERT_TRUE(onlyTransparent.hasValue());
  EXPECT_EQ(onlyTransparent.value().rgb, (std::vector<std::uint8_t>{0, 0, 0}));
  EXPECT_EQ(onlyTransparent.value().transparentIndex, std::uint8_t{0});
  // A frame without pixels may carry a null pointer. The palette still gets one entry, but that
  // entry is not transparent.
  auto empty = buildQualityPalette(std::vector<RgbaFrame>{{0, 0, nullptr, 0}}, {});
  ASSERT_TRUE(empty.hasValue());
  EXPECT_EQ(empty.value().rgb, (std::vector<std::uint8_t>{0, 0, 0}));
  EXPECT_FALSE(empty.value().transparentIndex.has_value());
}

using Reference = std::map<std::uint32_t, quality::HistogramEntry>;

// Every pixel at or above the threshold, counted one by one.
Reference referenceHistogram(const std::vector<RgbaFrame>& frames, std::uint8_t threshold, unsigned level) {
  // The map keeps its keys in ascending order, which is the order the tests require of the real
  // histogram's entries.
  Reference reference;
  for (const RgbaFrame& frame : frames) {
    for (std::size_t j = 0; j < frame.pixelCount; ++j) {
      const std::uint8_t* p = frame.pixels + 4 * j;
      if (p[3] < threshold) continue;
      // The shifted channels are packed as red, green, blue. At level 1 the colour (200, 100, 50)
      // becomes 100, 50, 25, sharing a cell with (201, 101, 51).
      const std::uint32_t key = std::uint32_t(p[0] >> level) << 16 | std::uint32_t(p[1] >> level) << 8 | (p[2] >> level);
      quality::HistogramEntry& e = reference[key];
      e.key = key;
      ++e.count;
      // The sums take the full channel values, not the shifted ones, so coarsening loses nothing
      // from a cell's mean colour.
      e.red += p[0];
      e.green += p[1];
      e.blue += p[2];
    }
  }
  return reference;
}

// Flattens the map in key order for a direct comparison with the histogram's vector.
std::vector<quality::HistogramEntry> entriesOf(const Reference& reference) {
  std::vector<quality::HistogramEntry> entries;
  for (const auto& [key, entry] : reference) entries.push_back(entry);
  return entries;
}

// Frames of other pixel counts (short, long, empty), static blocks and
// changing ones, transparent pixels; counted exactly whatever the cut.
TEST(QualityHistogram, CountsEveryPixelWhateverTheCut) {
  testing::Lcg lcg(5);
  std::vector<std::vector<std::uint8_t>> owned;
  // Neighbouring frames differ in length both ways, one is empty, and 5000 and 333 are not
  // multiples of the 64-pixel block.
  const std::size_t counts[] = {5000, 5000, 4800, 0, 5200, 5000, 5000, 333};
  std::vector<std::uint8_t> previous;
  for (const std::size_t count : counts) {
    std::vector<std::uint8_t> bytes(4 * count);
    for (std::size_t j = 0; j < count; ++j) {
      std::uint8_t* p = &bytes[4 * j];
      // Most 64-pixel blocks repeat the frame before; some change a pixel.
      if (4 * j + 3 < previous.size() && (j / 64) % 3 != 0) {
        std::copy_n(&previous[4 * j], 4, p);
        // About one copied pixel in 97 gets the low bit of red flipped, so roughly half of the
        // full copied blocks are almost, but not quite, the same as before.
        if (lcg.next() % 97 == 0) p[0] ^= 1;
        continue;
      }
      const std::uint32_t v = lcg.next();
      // Pixels in the first frame and in the one after the empty frame all come from here, as
      // there is nothing to repeat.
      p[0] = std::uint8_t(v % 7 * 30);
      p[1] = std::uint8_t(j / 100);
      p[2] = std::uint8_t(v >> 12);
      // Alpha 77 is counted at threshold 1 and left out at 100, so the two thresholds give
      // different histograms.
      p[3] = std::uint8_t(v % 11 == 0 ? 0 : v % 13 == 0 ? 77 : 255);
    }
    // Has to be copied before the move below empties bytes.
    previous = bytes;
    owned.push_back(std::move(bytes));
  }
  std::vector<RgbaFrame> frames;
  // The nominal size stays 100 x 50 while the pixel count varies; the reference goes by the pixel
  // count alone.
  for (const auto& bytes : owned) frames.push_back({100, 50, bytes.empty() ? nullptr : bytes.data(), bytes.size() / 4});
  for (const std::uint8_t threshold : {std::uint8_t{1}, std::uint8_t{100}}) {
    const std::vector<quality::HistogramEntry> expected = entriesOf(referenceHistogram(frames, threshold, 0));
    // The cuts include 64 parts for only eight frames.
    for (const Parts parts : {Parts::of(1), Parts::of(2), Parts::of(3), Parts::of(7), Parts::of(64), Parts::ofPool()}) {
      auto histogram = quality::buildHistogram(frames, threshold, parts);
      ASSERT_TRUE(histogram.hasValue());
      EXPECT_EQ(histogram.value().level, 0u);
      // Pixels of alpha 0 fall below both thresholds, so the flag must be set each time.
      EXPECT_TRUE(histogram.value().transparent);
      EXPECT_EQ(histogram.value().entries, expected) << int(threshold) << " " << parts.count;
    }
  }
}

// More distinct colours than the limit: the cells of the first level where
// all fit (at most `exact` colours at level 0, kCoarseCells cells above), the
// same for every cut.
TEST(QualityHistogram, CoarsensToTheFirstLevelThatFits) {
  // Every colour of 5 bits a channel once, then `extra` more pixels.
  const auto fiveBits = [](std::vector<std::vector<std::uint8_t>> extra) {
    // j runs over 15 bits, five for each channel, giving 32768 colours that occur once each.
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t j = 0; j < 32 * 32 * 32; ++j) {
      bytes.insert(bytes.end(), {std::uint8_t(j >> 10), std::uint8_t(j >> 5 & 31), std::uint8_t(j & 31), 255});
    }
    for (const auto& pixel : extra) bytes.insert(bytes.end(), pixel.begin(), pixel.end());
    return bytes;
  };
  // Random colours, each channel below `modulo`.
  const auto random = [](std::size_t pixels, unsigned modulo) {
    std::vector<std::uint8_t> bytes = testing::noisePixels(pixels, 11);
    for (std::size_t j = 0; j < bytes.size(); ++j) {
      // Every fourth byte is alpha and stays as it was generated.
      if (j % 4 != 3) bytes[j] = std::uint8_t(bytes[j] % modulo);
    }
    return bytes;
  };
  // About 69000 random colours of even channels, each also with red one
  // more: twice as many colours as cells at level 1, whose count lies
  // between the two limits (one limit for all levels would stop there).
  const auto pairs = [&] {
    const std::vector<std::uint8_t> base = random(70000, 128);
    std::vector<std::uint8_t> bytes;
    for (std::size_t j = 0; j < base.size(); j += 4) {
      for (std::uint8_t low = 0; low < 2; ++low) {
        // Doubling leaves the low bit free, so red 2n and 2n + 1 are two colours at level 0 and
        // one cell at level 1.
        bytes.insert(bytes.end(), {std::uint8_t(base[j] * 2 + low), std::uint8_t(base[j + 1] * 2),
                                   std::uint8_t(base[j + 2] * 2), 255});
      }
    }
    return bytes;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> pixels;
    std::size_t exact;
    unsigned level;  // where the reference fits
  };
  // At level 1 the extra colour (32, 0, 0) makes 4096 + 1 cells. Noise needs level 3, where five
  // bits a channel leave at most 32768 cells. 60000 draws below 64 give more colours than the cell
  // limit but fit the exact one, so they stay at level 0.
  const Case cases[] = {
      {"exactly the limit", fiveBits({}), quality::kCoarseCells, 0},
      {"one more than the limit", fiveBits({{32, 0, 0, 255}}), quality::kCoarseCells, 1},
      {"noise", random(300000, 256), quality::kCoarseCells, 3},
      {"noise, default limit", random(300000, 256), quality::kHistogramCells, 3},
      {"exact colours above the cell limit", random(60000, 64), quality::kHistogramCells, 0},
      {"level-1 cells between the limits", pairs(), quality::kHistogramCells, 3},
  };
  for (const Case& c : cases) {
    const std::size_t count = c.pixels.size() / 4;
    // The pixels are halved over two frames, so equal cells have to be joined across frames. An
    // odd count puts the extra pixel in the second.
    const std::vector<RgbaFrame> frames{{600, 500, c.pixels.data(), count / 2},
                                        {600, 500, c.pixels.data() + 4 * (count / 2), count - count / 2}};
    // The level is found by counting and then checked against the one written in the case, so a
    // case that stops testing its boundary fails by itself.
    unsigned level = 0;
    while (referenceHistogram(frames, 1, level).size() > (level == 0 ? c.exact : quality::kCoarseCells)) ++level;
    EXPECT_EQ(level, c.level) << c.name;
    const std::vector<quality::HistogramEntry> expected = entriesOf(referenceHistogram(frames, 1, level));
    for (const Parts parts : {Parts::of(1), Parts::of(2), Parts::of(5), Parts::of(16), Parts::ofPool()}) {
      auto histogram = quality::buildHistogram(frames, 1, parts, c.exact);
      ASSERT_TRUE(histogram.hasValue()) << c.name;
      EXPECT_EQ(histogram.value().level, level) << c.name << " " << parts.count;
      EXPECT_EQ(histogram.value().entries, expected) << c.name << " " << parts.count;
    }
  }
}

TEST(QualityPalette, SameForEveryCut) {
  // A square moves 30 pixels a frame and changes its blue, over a gradient that stays; the clear
  // strip at the top brings in a transparent entry.
  std::vector<Canvas> scene;
  for (int f = 0; f < 6; ++f) {
    Canvas c = testing::gradient(300, 200);
    c.fill(20 + 30 * f, 50, 40, 40, {200, 30, std::uint8_t(f * 40), 255});
    c.fill(0, 0, 300, 3, {0, 0, 0, 0});
    scene.push_back(std::move(c));
  }
  const std::vector<std::uint8_t> noise = testing::noisePixels(400 * 300, 3);
  const std::vector<std::pair<const char*, std::vector<RgbaFrame>>> inputs = {
      {"scene", viewsOf(scene)},
      {"noise, coarsened", {{400, 150, noise.data(), 400 * 150}, {400, 150, noise.data() + 4 * 400 * 150, 400 * 150}}},
  };
  for (const auto& [name, frames] : inputs) {
    auto first = buildQualityPalette(frames, {}, kCuts[0]);
    ASSERT_TRUE(first.hasValue()) << name;
    // The first cut is run again as well, which checks that a repeated call gives the same
    // palette.
    for (const Parts parts : kCuts) {
      auto palette = buildQualityPalette(frames, {}, parts);
      ASSERT_TRUE(palette.hasValue()) << name;
      EXPECT_EQ(palette.value().rgb, first.value().rgb) << name << " " << parts.count;
      EXPECT_EQ(palette.value().transparentIndex, first.value().transparentIndex) << name;
    }
  }
}

// k-means' comparison with every mean has a plain and an AVX2 copy: a
// small noisy frame (few colours a mean: every point compares every mean)
// and a gradient scene (the neighbour lists, and every mean beyond them).
// Both give the palettes pinned here (FNV-1a over the entries), which a
// faster quantiser must keep.
TEST(QualityPalette, EveryMeanSearchCopyGivesThePinnedPalette) {
  const std::vector<std::uint8_t> noise = testing::noisePixels(32 * 32, 5);
  std::vector<Canvas> scene;
  for (int f = 0; f < 4; ++f) {
    Canvas c = testing::gradient(240, 160);
    c.fill(10 + 40 * f, 30, 50, 50, {220, 40, std::uint8_t(60 * f), 255});
    scene.push_back(std::move(c));
  }
  const auto fnv = [](const std::vector<std::uint8_t>& rgb) {
    std::uint64_t hash = 14695981039346656037u;
    for (const std::uint8_t byte : rgb) hash = (hash ^ byte) * 1099511628211u;
    return hash;
  };
  struct Case {
    const char* name;
    std::vector<RgbaFrame> frames;
    unsigned colors;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {"gradient scene", viewsOf(scene), 256, 0x9d73e79aa21ce7e3},
      {"gradient scene", viewsOf(scene), 16, 0xb33fd2c0a91da1bf},
      {"32x32 noise", {{32, 32, noise.data(), 32 * 32}}, 256, 0x9bf79099ff8d112a},
      {"32x32 noise", {{32, 32, noise.data(), 32 * 32}}, 16, 0xe60e7aff5e3d11ca},
  };
  for (const CodeCopy copy : {CodeCopy::Plain, CodeCopy::Avx2}) {
    if (!canRun(copy)) {
      std::printf("the AVX2 mean search cannot run on this processor: not tested\n");
      continue;
    }
    for (const Case& c : cases) {
      QualityPaletteOptions options;
      options.colors = c.colors;
      for (const Parts parts : {Parts::of(1), Parts::ofPool()}) {
        auto palette = quality::buildPaletteWith(copy, c.frames, options, parts);
        ASSERT_TRUE(palette.hasValue()) << c.name;
        EXPECT_EQ(palette.value().rgb.size(), 3u * c.colors) << c.name;
        EXPECT_EQ(fnv(palette.value().rgb), c.hash)
            << c.name << ", " << c.colors << " colours, copy " << int(copy) << ", " << parts.count << " parts";
      }
    }
  }
}

// The entry of least squared distance, the lowest index among equals.
std::uint8_t fullSearch(const std::vector<std::uint8_t>& rgb, std::optional<std::uint8_t> excluded, int r, int g,
                        int b) {
  // -1 means that no entry has been taken yet. At least one entry must not be excluded, or the
  // final cast would turn -1 into 255.
  int best = -1;
  int bestDistance = 0;
  for (std::size_t i = 0; i < rgb.size() / 3; ++i) {
    // An empty optional equals no index, so without an exclusion every entry is considered.
    if (excluded == i) continue;
    const int d = (rgb[3 * i] - r) * (rgb[3 * i] - r) + (rgb[3 * i + 1] - g) * (rgb[3 * i + 1] - g) +
                  (rgb[3 * i + 2] - b) * (rgb[3 * i + 2] - b);
    // Strictly less, so an equal distance later in the palette does not replace the lower index.
    if (best < 0 || d < bestDistance) {
      best = static_cast<int>(i);
      bestDistance = d;
    }
  }
  return static_cast<std::uint8_t>(best);
}

TEST(PaletteSearch, AgreesWithAFullSearch) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> rgb;
    std::optional<std::uint8_t> excluded;
  };
  std::vector<Case> cases;
  cases.push_back({"256 random entries", testing::noise(768, 1), std::nullopt});
  cases.push_back({"random, one excluded", testing::noise(300, 2), std::uint8_t{7}});
  cases.push_back({"one entry", {10, 200, 30}, std::nullopt});
  cases.push_back({"two entries, the first excluded", {0, 0, 0, 255, 255, 255}, std::uint8_t{0}});
  // Equal entries and entries on a coarse lattice: many colours at equal distance.
  std::vector<std::uint8_t> lattice;
  for (int i = 0; i < 64; ++i) lattice.insert(lattice.end(), {std::uint8_t(i % 4 * 64), std::uint8_t(i / 4 % 4 * 64), std::uint8_t(i / 16 * 64)});
  lattice.insert(lattice.end(), {64, 64, 64, 0, 0, 0});
  cases.push_back({"lattice with repeats", lattice, std::nullopt});
  cases.push_back({"clustered", testing::noise(768, 4, 9), std::nullopt});
  // The lowest-index nearest entry of (104, 16, 96) lies exactly at its
  // cell's bound: a list that leaves out entries at the bound misses it.
  cases.push_back({"an entry at the bound", {32, 16, 16, 0, 16, 0, 96, 16, 64, 128, 32, 112}, std::nullopt});
  // Every list holds all 256 entries: more than the room set aside for the
  // lists made on first use, so most cells answer from a coarser list.
  cases.push_back({"256 equal entries", std::vector<std::uint8_t>(768, 90), std::nullopt});
  for (const Case& c : cases) {
    auto search = PaletteSearch::create(c.rgb, c.excluded);
    ASSERT_TRUE(search.hasValue()) << c.name;
    for (int r = 0; r < 256; r += 4) {
      for (int g = 0; g < 256; g += 4) {
        for (int b = 0; b < 256; b += 4) {
          const std::uint8_t expected = fullSearch(c.rgb, c.excluded, r, g, b);
          ASSERT_EQ(search.value().nearest(std::uint8_t(r), std::uint8_t(g), std::uint8_t(b)), expected)
              << c.name << " " << r << " " << g << " " << b;
          ASSERT_EQ(search.value().nearestByCoarse(std::uint8_t(r), std::uint8_t(g), std::uint8_t(b)), expected)
              << c.name << ", by the coarse lists, " << r << " " << g << " " << b;
#if defined(__SSE2__)
          // The forms a vector loop calls, the upper lanes holding other figures.
          const __m128i colour = _mm_setr_epi16(short(r), short(g), short(b), 0, 77, -5, 300, 1);
          ASSERT_EQ(search.value().nearest(colour), expected) << c.name << ", vector, " << r << " " << g << " " << b;
          ASSERT_EQ(search.value().nearestByCoarse(colour), expected)
              << c.name << ", vector, coarse lists, " << r << " " << g << " " << b;
#endif
        }
      }
    }
    // Every colour of a block of cells, on a fresh search: the lists made
    // on first use drop entries beaten over a whole cell, and a wrong drop
    // shows at some colour of it.
    auto fresh = PaletteSearch::create(c.rgb, c.excluded);
    ASSERT_TRUE(fresh.hasValue()) << c.name;
    for (int r = 88; r < 136; ++r) {
      for (int g = 0; g < 256; g += 17) {
        for (int b = 40; b < 88; ++b) {
          ASSERT_EQ(fresh.value().nearest(std::uint8_t(r), std::uint8_t(g), std::uint8_t(b)),
                    fullSearch(c.rgb, c.excluded, r, g, b))
              << c.name << " " << r << " " << g << " " << b;
        }
      }
    }
  }
}

// Refused are an empty palette, one whose only entry is excluded, and 257 entries, one more than
// an 8-bit index can name.
TEST(PaletteSearch, RefusesPalettesWithoutAnswers) {
  EXPECT_EQ(PaletteSearch::create({}).error().kind, EncodeErrorKind::ArgumentTooSmall);
  const std::vector<std::uint8_t> one{1, 2, 3};
  EXPECT_EQ(PaletteSearch::create(one, std::uint8_t{0}).error().kind, EncodeErrorKind::ArgumentTooSmall);
  const std::vector<std::uint8_t> tooMany(3 * 257, 0);
  EXPECT_EQ(PaletteSearch::create(tooMany).error().kind, EncodeErrorKind::ArgumentTooLarge);
}

// The lists made on first use, by many threads at once over the same cells,
// answer as a full search does.
TEST(PaletteSearch, ThreadsSearchingAtOnceAgree) {
  const std::vector<std::uint8_t> rgb = testing::noise(768, 11);
  const PaletteSearch search = PaletteSearch::create(rgb).value();
  // A colour in each fine cell, off its corners.
  const auto colourOf = [](std::size_t cell) {
    return std::array<std::uint8_t, 3>{std::uint8_t((cell >> 10) * 8 + 3), std::uint8_t((cell >> 5 & 31) * 8 + 4),
                                       std::uint8_t((cell & 31) * 8 + 5)};
  };
  std::vector<std::uint8_t> expected;
  for (std::size_t cell = 0; cell < 1 << 15; ++cell) {
    const auto c = colourOf(cell);
    expected.push_back(fullSearch(rgb, std::nullopt, c[0], c[1], c[2]));
  }
  constexpr std::size_t kThreads = 8;
  std::vector<std::size_t> wrong(kThreads, 0);
  ThreadPool::shared().forEachRange(kThreads, kThreads, [&](std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end; ++t) {
      // Each thread walks the cells from another start, so they meet.
      for (std::size_t k = 0; k < expected.size(); ++k) {
        const std::size_t cell = (k + t * 4099) % expected.size();
        const auto c = colourOf(cell);
        wrong[t] += search.nearest(c[0], c[1], c[2]) != expected[cell] ? 1 : 0;
      }
    }
  });
  EXPECT_EQ(wrong, std::vector<std::size_t>(kThreads, 0));
}

// The stop request is looked at while the histogram is made (the first look)
// and before each k-means pass (the last look of a whole run); a control that
// never stops changes nothing.
TEST(QualityPalette, StopsInTheHistogramAndInKMeans) {
  std::vector<Canvas> canvases(3, testing::gradient(160, 90));
  canvases[1].fill(10, 10, 30, 30, {255, 0, 0, 255});
  const std::vector<RgbaFrame> frames = viewsOf(canvases);
  const QualityPalette plain = buildQualityPalette(frames, {}, Parts::of(1)).value();
  testing::RecordingControl watching;
  auto watched = buildQualityPalette(frames, {}, Parts::of(1), &watching);
  ASSERT_TRUE(watched.hasValue());
  EXPECT_EQ(watched.value().rgb, plain.rgb);
  const std::size_t looks = watching.looks();
  ASSERT_GT(looks, frames.size());  // one a frame, then one a pass
  for (const std::size_t stopAt : {std::size_t{1}, looks}) {
    testing::RecordingControl control(stopAt);
    auto stopped = buildQualityPalette(frames, {}, Parts::of(1), &control);
    ASSERT_FALSE(stopped.hasValue()) << stopAt;
    EXPECT_EQ(stopped.error().kind, EncodeErrorKind::Stopped) << stopAt;
  }
}

}  // namespace
}  // namespace velmora

/*
 * Checks sampling, index assignment and whole frame conversions against independent answers: slow
 * per-pixel loops, literals worked by hand, or a second run of the same code with other settings.
 * Pixels live in owning frames while the code under test gets borrowed views, so the owners must
 * outlive each call and must not grow or shrink once viewed. Colour look-ups are passed in as
 * callables. One counts its calls in an unlocked map and is therefore used with a single part; the
 * other is a pure function and is shared by many parts. The conversion tests come last, adding
 * refusals, colour reduction and a watcher that is told of frames as they are finished.
 */
#include "convert/convert.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "convert/index_assignment.h"
#include "convert/sampling.h"
#include "test_support.h"

namespace velmora {
namespace {

using Pixel = std::array<std::uint8_t, 4>;

// Owns the bytes that an RgbaFrame borrows.
struct OwnedFrame {
  // The size a frame claims. Nothing ties it to the number of bytes held, and several tests rely
  // on the two disagreeing.
  std::uint32_t width;
  std::uint32_t height;
  std::vector<std::uint8_t> bytes;

  // The pixel count comes from the bytes, not from width x height, so a short or long frame
  // reports what it really holds. The pointer is good only until bytes is resized or destroyed.
  RgbaFrame view() const { return {width, height, bytes.data(), bytes.size() / 4}; }
};

// Takes the pixels as given and does not check their number against width x height.
OwnedFrame frameOf(std::uint32_t width, std::uint32_t height, const std::vector<Pixel>& pixels) {
  OwnedFrame frame{width, height, {}};
  for (const Pixel& pixel : pixels) frame.bytes.insert(frame.bytes.end(), pixel.begin(), pixel.end());
  return frame;
}

// Pixel j gets a colour of its own, opaque.
OwnedFrame numberedFrame(std::uint32_t width, std::uint32_t height, std::uint8_t salt) {
  std::vector<Pixel> pixels;
  for (std::uint32_t j = 0; j < width * height; ++j) {
    // The position is split over red and blue: pixel 300 becomes {44, salt, 1, 255}. Colours
    // within a frame therefore stay distinct up to 65536 pixels and repeat after that. The salt in
    // green tells frames apart.
    pixels.push_back({static_cast<std::uint8_t>(j), salt, static_cast<std::uint8_t>(j >> 8), 255});
  }
  return frameOf(width, height, pixels);
}

// The result points into the given frames, which must stay alive and unchanged while the views are
// used.
std::vector<RgbaFrame> viewsOf(const std::vector<OwnedFrame>& frames) {
  std::vector<RgbaFrame> views;
  for (const OwnedFrame& frame : frames) views.push_back(frame.view());
  return views;
}

std::vector<std::uint8_t> samplesOf(const std::vector<RgbaFrame>& frames, std::uint32_t sampleFactor,
                                    std::size_t parts) {
  // The first frame's width serves for all frames, so the list must hold at least one; at(0)
  // throws on an empty list.
  auto samples = collectSamples(frames, frames.at(0).width, sampleFactor, Parts::of(parts));
  EXPECT_TRUE(samples.hasValue());
  // EXPECT_TRUE lets the test go on, so a failure must return here before value() is reached. The
  // caller then compares with an empty vector.
  if (!samples) return {};
  const auto view = samples.value().view();
  // Copied out because the samples are a local that ends with this call.
  return {view.begin(), view.end()};
}

// The sampling rule as stated: row j / W and column j % W both multiples of s.
std::vector<std::uint8_t> samplesByDefinition(const RgbaFrame& frame, std::uint32_t width,
                                              std::uint32_t sampleFactor) {
  std::vector<std::uint8_t> samples;
  for (std::size_t j = 0; j < frame.pixelCount; ++j) {
    // Position j counts along the whole frame, so a partial last row needs no case of its own. A
    // width of 0 is allowed only with no pixels, where the loop never gets to divide.
    if ((j / width) % sampleFactor != 0 || (j % width) % sampleFactor != 0) continue;
    const std::uint8_t* pixel = frame.pixels + 4 * j;
    // Alpha 0 drops the colour as well, so differently coloured transparent pixels all give the
    // same four zero bytes. Any other alpha becomes 255.
    if (pixel[3] == 0) {
      samples.insert(samples.end(), {0, 0, 0, 0});
    } else {
      samples.insert(samples.end(), {pixel[0], pixel[1], pixel[2], 255});
    }
  }
  return samples;
}

TEST(Sampling, FourByFourWithFactorTwoTakesPositions0_2_8_10) {
  const OwnedFrame frame = numberedFrame(4, 4, 7);
  const std::vector<RgbaFrame> frames{frame.view()};
  // Rows 0 and 2 and columns 0 and 2 survive, which are positions 0, 2, 8 and 10. Red holds the
  // position, so the expected bytes name the pixels taken.
  const std::vector<std::uint8_t> expected{0, 7, 0, 255, 2, 7, 0, 255, 8, 7, 0, 255, 10, 7, 0, 255};
  EXPECT_EQ(samplesOf(frames, 2, 1), expected);
}

TEST(Sampling, TransparentIsBlackAndPartialAlphaIsOpaque) {
  // Alpha 1 and 254 are the two ends of partial alpha; both must come out as 255 with their colour
  // kept.
  const OwnedFrame frame = frameOf(4, 1, {{9, 8, 7, 0}, {9, 8, 7, 1}, {1, 2, 3, 254}, {0, 0, 0, 0}});
  const std::vector<std::uint8_t> expected{0, 0, 0, 0, 9, 8, 7, 255, 1, 2, 3, 255, 0, 0, 0, 0};
  EXPECT_EQ(samplesOf({frame.view()}, 1, 1), expected);
}

// Pixel counts that leave a partial last row, factors above the width, and
// frames shorter or longer than width x height.
TEST(Sampling, MatchesTheRuleForEveryShape) {
  struct Case {
    std::uint32_t width;
    std::size_t pixelCount;
    std::uint32_t sampleFactor;
  };
  // For {5, 23, 2} the last row holds only positions 20 to 22. Rows 0 and 2 give three samples
  // each and row 4 gives two, so 8 in all. With 21 pixels row 4 gives one, so 7. A factor of 100
  // leaves position 0 alone.
  const Case cases[] = {
      {4, 16, 2}, {5, 23, 2}, {5, 21, 2}, {7, 49, 3}, {7, 50, 3}, {3, 9, 1},
      {3, 10, 4}, {1, 9, 3}, {10, 3, 2}, {6, 36, 6}, {6, 37, 6}, {6, 36, 100},
      {1, 1, 1}, {2, 0, 3},
  };
  for (const Case& c : cases) {
    // The height stays 1 whatever the pixel count, so the expected samples follow from width and
    // count alone.
    OwnedFrame frame{c.width, 1, {}};
    for (std::size_t j = 0; j < c.pixelCount; ++j) {
      // Every third pixel is transparent, starting with the first, so both kinds of sample occur
      // in all but the smallest shapes.
      frame.bytes.insert(frame.bytes.end(), {static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(j * 7),
                                             3, static_cast<std::uint8_t>(j % 3 == 0 ? 0 : 200)});
    }
    const RgbaFrame view = frame.view();
    const std::vector<std::uint8_t> expected = samplesByDefinition(view, c.width, c.sampleFactor);
    // The count is checked apart from the samples, since it is worked out without reading pixels.
    // Each sample is four bytes.
    EXPECT_EQ(sampleCountOf(c.pixelCount, c.width, c.sampleFactor) * 4, expected.size())
        << c.width << " " << c.pixelCount << " " << c.sampleFactor;
    EXPECT_EQ(samplesOf({view}, c.sampleFactor, 1), expected)
        << c.width << " " << c.pixelCount << " " << c.sampleFactor;
  }
}

TEST(Sampling, BufferIsTheSameWhateverThePoolDivision) {
  const std::vector<OwnedFrame> owned{numberedFrame(6, 5, 1), numberedFrame(6, 5, 2),
                                      numberedFrame(6, 5, 3), numberedFrame(6, 5, 4),
                                      numberedFrame(6, 5, 5)};
  const std::vector<RgbaFrame> frames = viewsOf(owned);
  std::vector<std::uint8_t> expected;
  for (const RgbaFrame& frame : frames) {
    // A 6x5 frame at factor 2 keeps 3 rows of 3, so 9 samples. The expected buffer is the frames'
    // samples one after another in frame order, 45 in all.
    const std::vector<std::uint8_t> own = samplesByDefinition(frame, 6, 2);
    expected.insert(expected.end(), own.begin(), own.end());
  }
  // 64 parts are more than there are frames or samples, so the division must also cope with parts
  // that have nothing to do.
  for (const std::size_t parts : {1u, 2u, 3u, 5u, 64u}) {
    EXPECT_EQ(samplesOf(frames, 2, parts), expected) << parts;
  }
}

// A look-up that records how often each colour is asked for.
struct CountingLookup {
  std::map<std::uint32_t, int> asked;
  // Changes the map without a lock, so one object must not be called from two threads at once.
  std::uint8_t operator()(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    // One byte per channel, so two colours share a key only if all four channels are equal, alpha
    // included.
    const std::uint32_t key = std::uint32_t{r} | std::uint32_t{g} << 8 | std::uint32_t{b} << 16 |
                              std::uint32_t{a} << 24;
    ++asked[key];
    return static_cast<std::uint8_t>(r ^ (g * 3) ^ (b * 5) ^ (a * 7));
  }
};

TEST(IndexAssignment, AsksOncePerDistinctColour) {
  // Enough distinct colours to make the colour cache grow several times,
  // each repeated in a later frame and in runs.
  constexpr std::uint32_t kDistinct = 40000;
  std::vector<OwnedFrame> owned(3, OwnedFrame{kDistinct, 1, {}});
  for (std::uint32_t i = 0; i < kDistinct; ++i) {
    // Red and green together hold i, which stays below 65536, so all 40000 colours differ whatever
    // blue and alpha are. Alpha is i >> 7 cut to a byte, so some of them, such as the first 128,
    // are fully transparent.
    const Pixel pixel{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                      static_cast<std::uint8_t>(i * 13), static_cast<std::uint8_t>(i >> 7)};
    owned[0].bytes.insert(owned[0].bytes.end(), pixel.begin(), pixel.end());
    // The second frame holds the same colours backwards, so a repeat is far from its first use for
    // most of them and must be found by colour, not by position.
    const Pixel reversed = {static_cast<std::uint8_t>(kDistinct - 1 - i),
                            static_cast<std::uint8_t>((kDistinct - 1 - i) >> 8),
                            static_cast<std::uint8_t>((kDistinct - 1 - i) * 13),
                            static_cast<std::uint8_t>((kDistinct - 1 - i) >> 7)};
    owned[1].bytes.insert(owned[1].bytes.end(), reversed.begin(), reversed.end());
    // The third frame is one long run of the first frame's first pixel. That pixel must already be
    // in place, which is why it is copied after the insertion into the first frame.
    owned[2].bytes.insert(owned[2].bytes.end(), owned[0].bytes.begin(), owned[0].bytes.begin() + 4);
  }
  const std::vector<RgbaFrame> frames = viewsOf(owned);
  CountingLookup lookup;
  auto indexed = assignIndices(frames, lookup, Parts::of(1));
  ASSERT_TRUE(indexed.hasValue());
  // The counts are read from this very object after the call, so the test also needs assignIndices
  // to use the caller's look-up and not a copy of it.
  EXPECT_EQ(lookup.asked.size(), kDistinct);
  for (const auto& [colour, times] : lookup.asked) ASSERT_EQ(times, 1) << colour;
  // A second look-up gives the expected indices, so that checking does not add to the counts.
  CountingLookup reference;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    const std::vector<std::uint8_t>& image = indexed.value().images[f];
    ASSERT_EQ(image.size(), frames[f].pixelCount);
    for (std::size_t j = 0; j < image.size(); ++j) {
      const std::uint8_t* p = frames[f].pixels + 4 * j;
      ASSERT_EQ(image[j], reference(p[0], p[1], p[2], p[3])) << f << " " << j;
    }
  }
}

TEST(IndexAssignment, FirstFullyTransparentColourFixesTheTransparentIndex) {
  const Pixel opaque{10, 20, 30, 255};
  const Pixel transparentA{1, 2, 3, 0};
  const Pixel transparentB{4, 5, 6, 0};
  const Pixel partial{7, 8, 9, 1};
  struct Case {
    const char* name;
    std::vector<std::vector<Pixel>> frames;
    std::optional<std::uint8_t> expected;
  };
  CountingLookup indexOf;
  const auto index = [&](const Pixel& p) { return indexOf(p[0], p[1], p[2], p[3]); };
  // Worked indices: transparentA gives 1 ^ 6 ^ 15 = 8 and transparentB gives 4 ^ 15 ^ 30 = 21. In
  // the first case A is met in frame 0 and wins although B leads frame 1; in the second, B comes
  // before A within frame 1.
  const Case cases[] = {
      {"first met across frames",
       {{opaque, transparentA, opaque}, {transparentB, transparentA}},
       index(transparentA)},
      {"later frame's colour listed first in it",
       {{opaque, opaque}, {transparentB, transparentA}},
       index(transparentB)},
      {"partial alpha never transparent", {{partial, opaque}, {partial}}, std::nullopt},
      {"no pixels", {{}, {}}, std::nullopt},
  };
  // If the two indices were equal, the first two cases could not tell which colour had been
  // chosen.
  ASSERT_NE(index(transparentA), index(transparentB));
  for (const Case& c : cases) {
    std::vector<OwnedFrame> owned;
    // Each frame is a single row as wide as its pixel list, so an empty list gives a frame of
    // width 0 with no pixels.
    for (const auto& pixels : c.frames) owned.push_back(frameOf(static_cast<std::uint32_t>(pixels.size()), 1, pixels));
    CountingLookup lookup;
    auto indexed = assignIndices(viewsOf(owned), lookup, Parts::of(1));
    ASSERT_TRUE(indexed.hasValue()) << c.name;
    EXPECT_EQ(indexed.value().transparentIndex, c.expected) << c.name;
    // Every transparent colour got its own look-up and keeps its own index.
    for (std::size_t f = 0; f < c.frames.size(); ++f) {
      for (std::size_t j = 0; j < c.frames[f].size(); ++j) {
        EXPECT_EQ(indexed.value().images[f][j], index(c.frames[f][j])) << c.name;
      }
    }
  }
}

// Safe from several threads: a pure function of the colour.
std::uint8_t mixedIndex(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  return static_cast<std::uint8_t>((r * 7) ^ (g * 13) ^ (b * 3) ^ (a * 29) ^ (r >> 3));
}

// Pieces are ranges of pixel positions through every frame, over frames of
// different lengths; the transparent colour met first in the serial order may
// sit in any piece, behind transparent colours that other pieces meet first.
TEST(IndexAssignment, PiecesOnThePoolGiveTheSerialResult) {
  // Builds a one-row frame of pseudo-random opaque pixels. At most one of them, at transparentAt,
  // is transparent, and its red value tells the transparent colours of different frames apart.
  const auto lcgFrame = [](std::uint32_t width, std::size_t pixels, std::uint32_t seed,
                           std::size_t transparentAt, std::uint8_t transparentRed) {
    OwnedFrame frame{width, 1, {}};
    testing::Lcg lcg(seed);
    for (std::size_t j = 0; j < pixels; ++j) {
      // Few distinct colours and runs, so both the caches and the runs matter.
      const auto v = static_cast<std::uint8_t>((lcg.next() >> 20) * 16);
      const Pixel pixel = j == transparentAt ? Pixel{transparentRed, 0, 0, 0}
                                             : Pixel{v, static_cast<std::uint8_t>(j / 7 % 5), 9, 255};
      frame.bytes.insert(frame.bytes.end(), pixel.begin(), pixel.end());
    }
    return frame;
  };
  // No pixel position reaches this value, so a frame given it stays opaque.
  constexpr std::size_t kNone = SIZE_MAX;
  struct Case {
    const char* name;
    std::vector<OwnedFrame> frames;
  };
  std::vector<Case> cases;
  cases.push_back({"opaque, frames of other lengths and empty ones",
                   {lcgFrame(50, 1000, 1, kNone, 0), lcgFrame(50, 0, 2, kNone, 0),
                    lcgFrame(50, 333, 3, kNone, 0), lcgFrame(50, 1500, 4, kNone, 0)}});
  // Serial order meets red 1 at position 990 of frame 0 first. A piece covering the low positions
  // of every frame meets red 2 at position 10 of frame 1 instead, so joining the pieces must rank
  // by frame before position.
  cases.push_back({"transparent late in the first frame",
                   {lcgFrame(50, 1000, 5, 990, 1), lcgFrame(50, 1000, 6, 10, 2)}});
  cases.push_back({"transparent only in later frames, the first one last in its frame",
                   {lcgFrame(50, 1000, 7, kNone, 0), lcgFrame(50, 700, 8, 690, 3),
                    lcgFrame(50, 700, 9, 5, 4), lcgFrame(50, 700, 10, 300, 5)}});
  // The first transparent colour (red 8, late in frame 0) is met again early in
  // frame 1, in a piece that a part may index first and so cache it; another
  // transparent colour (red 9) follows the first in frame 0.
  {
    // Frame 0 has red 8 at 990 and red 9 at 995, and frame 1 has red 8 again at 10. If the early
    // repeat hid the one at 990, red 9 would be wrongly taken as first.
    OwnedFrame first = lcgFrame(50, 1000, 14, 990, 8);
    const Pixel other{9, 0, 0, 0};
    std::copy(other.begin(), other.end(), first.bytes.begin() + 4 * 995);
    cases.push_back({"the first transparent colour also early in a later frame",
                     {std::move(first), lcgFrame(50, 1000, 15, 10, 8)}});
  }
  cases.push_back({"single frame", {lcgFrame(50, 2500, 11, 2000, 6)}});
  cases.push_back({"empty first frame", {lcgFrame(50, 0, 12, kNone, 0), lcgFrame(50, 900, 13, 800, 7)}});
  // The two give 7 and 14, so a wrong choice between red 1 and red 2 shows in the result.
  ASSERT_NE(mixedIndex(1, 0, 0, 0), mixedIndex(2, 0, 0, 0));

  for (const Case& c : cases) {
    const std::vector<RgbaFrame> frames = viewsOf(c.frames);
    auto serial = assignIndices(frames, mixedIndex, Parts::of(1));
    ASSERT_TRUE(serial.hasValue()) << c.name;
    // The serial result itself, pixel by pixel.
    std::optional<std::uint8_t> firstTransparent;
    for (std::size_t f = 0; f < frames.size(); ++f) {
      ASSERT_EQ(serial.value().images[f].size(), frames[f].pixelCount) << c.name;
      for (std::size_t j = 0; j < frames[f].pixelCount; ++j) {
        const std::uint8_t* p = frames[f].pixels + 4 * j;
        ASSERT_EQ(serial.value().images[f][j], mixedIndex(p[0], p[1], p[2], p[3])) << c.name;
        // Frames are walked in order and pixels within them in order, and only the first hit is
        // kept, which is the definition of the serial answer.
        if (p[3] == 0 && !firstTransparent) firstTransparent = mixedIndex(p[0], p[1], p[2], p[3]);
      }
    }
    EXPECT_EQ(serial.value().transparentIndex, firstTransparent) << c.name;
    // Which part takes which piece varies from run to run: a few runs each.
    for (const std::size_t parts : {2u, 2u, 2u, 2u, 3u, 3u, 7u, 16u, 5000u}) {
      auto pieces = assignIndices(frames, mixedIndex, Parts::of(parts));
      ASSERT_TRUE(pieces.hasValue()) << c.name << " " << parts;
      EXPECT_EQ(pieces.value().images, serial.value().images) << c.name << " " << parts;
      EXPECT_EQ(pieces.value().transparentIndex, serial.value().transparentIndex) << c.name << " " << parts;
    }
  }
}

TEST(ConvertFrames, RefusesInOrder) {
  const OwnedFrame small = numberedFrame(10, 10, 0);
  const OwnedFrame tall = numberedFrame(10, 12, 0);
  const OwnedFrame other = numberedFrame(5, 5, 0);
  // Eight bytes make two pixels in a frame that claims width 0.
  const OwnedFrame wideless{0, 3, std::vector<std::uint8_t>(8, 1)};
  struct Case {
    const char* name;
    std::vector<RgbaFrame> frames;
    std::uint32_t frameRate;
    std::uint32_t sampleFactor;
    EncodeError expected;
  };
  // Most cases break more than one rule, and the expected error shows which check comes first: an
  // empty list before bad arguments, a size mismatch before them too, and bad arguments before a
  // zero width. The mismatch names the first frame's size and that of the first frame to differ,
  // 10x12, not the later 5x5.
  const Case cases[] = {
      {"no frames", {}, 0, 0, EncodeError::of(EncodeErrorKind::NoFrames)},
      {"size mismatch, first one found",
       {small.view(), tall.view(), other.view()}, 0, 0,
       EncodeError::sizeMismatch({10, 10, 10, 12})},
      {"frame rate 0", {small.view()}, 0, 10, EncodeError::of(EncodeErrorKind::ArgumentTooSmall)},
      {"sample factor 0", {small.view()}, 25, 0, EncodeError::of(EncodeErrorKind::ArgumentTooSmall)},
      {"argument before width", {wideless.view()}, 25, 0,
       EncodeError::of(EncodeErrorKind::ArgumentTooSmall)},
      {"zero width with pixels", {wideless.view()}, 25, 10,
       EncodeError::of(EncodeErrorKind::ZeroWidthWithPixels)},
  };
  for (const Case& c : cases) {
    auto converted = convertFrames(c.frames, testing::settingsOf(c.frameRate, c.sampleFactor));
    ASSERT_FALSE(converted.hasValue()) << c.name;
    EXPECT_EQ(converted.error(), c.expected) << c.name;
  }
}

TEST(ConvertFrames, DelayAndRepeat) {
  const OwnedFrame frame = numberedFrame(2, 2, 0);
  const std::vector<RgbaFrame> frames{frame.view()};
  // The delay is 1000 / rate with the remainder dropped: 1000 / 30 gives 33, and 1000 / 2000 gives
  // 0, which is accepted and not raised to 1.
  const std::pair<std::uint32_t, std::uint16_t> delays[] = {
      {25, 40}, {3, 333}, {2000, 0}, {30, 33}, {1, 1000}, {1000, 1}};
  for (const auto& [rate, delay] : delays) {
    auto converted = convertFrames(frames, testing::settingsOf(rate, 10));
    ASSERT_TRUE(converted.hasValue());
    EXPECT_EQ(converted.value().delay, delay) << rate;
  }
  // No repeat value and a repeat of 0 are different settings and must stay so; 65535 is the
  // largest the type holds.
  for (const std::optional<std::uint16_t> repeat : {std::optional<std::uint16_t>{}, std::optional<std::uint16_t>{0},
                                                    std::optional<std::uint16_t>{65535}}) {
    auto converted = convertFrames(frames, testing::settingsOf(25, 10, repeat));
    ASSERT_TRUE(converted.hasValue());
    EXPECT_EQ(converted.value().repeat, repeat);
  }
}

// One 3x3 frame with sampleFactor 1 gives 9 samples: nothing is learnt, so
// every pixel is looked up in the untrained grey ramp.
TEST(ConvertFrames, FewSamplesGiveTheGreyRampAndItsLookUps) {
  const OwnedFrame frame = frameOf(3, 3, {{100, 100, 100, 255}, {0, 0, 0, 0}, {200, 201, 199, 255},
                                          {100, 100, 100, 255}, {5, 5, 5, 80}, {0, 0, 0, 0},
                                          {255, 255, 255, 255}, {3, 0, 0, 0}, {50, 50, 50, 255}});
  auto converted = convertFrames(std::vector<RgbaFrame>{frame.view()}, testing::settingsOf(25, 1));
  ASSERT_TRUE(converted.hasValue());
  const ConvertedAnimation& animation = converted.value();
  ASSERT_EQ(animation.palette.size(), 768u);
  for (std::size_t i = 0; i < 256; ++i) {
    for (std::size_t c = 0; c < 3; ++c) ASSERT_EQ(animation.palette[3 * i + c], i) << i;
  }
  // Entry i is grey i, so the index reads as a grey level. {200, 201, 199} lands on 200 and {5, 5,
  // 5, 80} on 5, its alpha ignored. For {3, 0, 0, 0} the expected 0 fits a sum of absolute
  // differences (3 to entry 0, 4 to entry 1); squared distances (9 and 6) would favour entry 1.
  const std::vector<std::uint8_t> expected{100, 0, 200, 100, 5, 0, 255, 0, 50};
  ASSERT_EQ(animation.images.size(), 1u);
  EXPECT_EQ(animation.images[0], expected);
  // The first pixel with alpha 0 is {0, 0, 0, 0} at position 1, which maps to entry 0.
  EXPECT_EQ(animation.transparentIndex, std::optional<std::uint8_t>{0});
  EXPECT_EQ(animation.width, 3);
  EXPECT_EQ(animation.height, 3);
}

TEST(ConvertFrames, FramesWithoutPixelsOrWithOtherCounts) {
  const OwnedFrame empty{8, 8, {}};
  const OwnedFrame full = numberedFrame(8, 8, 9);
  OwnedFrame shortFrame = numberedFrame(8, 8, 3);
  shortFrame.bytes.resize(4 * 13);
  OwnedFrame longFrame = numberedFrame(8, 9, 4);
  // Built with 72 pixels as 8x9, then relabelled 8x8, since frames of differing claimed sizes are
  // refused. The extra row must still be indexed.
  longFrame.height = 8;
  auto converted = convertFrames(std::vector<RgbaFrame>{empty.view(), full.view(), shortFrame.view(),
                                                        longFrame.view()}, testing::settingsOf(25, 2));
  ASSERT_TRUE(converted.hasValue());
  const ConvertedAnimation& animation = converted.value();
  ASSERT_EQ(animation.images.size(), 4u);
  EXPECT_EQ(animation.images[0].size(), 0u);
  EXPECT_EQ(animation.images[1].size(), 64u);
  EXPECT_EQ(animation.images[2].size(), 13u);
  EXPECT_EQ(animation.images[3].size(), 72u);
  EXPECT_EQ(animation.palette.size(), 768u);
  EXPECT_FALSE(animation.transparentIndex.has_value());

  // A canvas 0 pixels wide is fine as long as no frame has pixels.
  const OwnedFrame wideless{0, 5, {}};
  auto blank = convertFrames(std::vector<RgbaFrame>{wideless.view(), wideless.view()}, testing::settingsOf(25, 10, 1));
  ASSERT_TRUE(blank.hasValue());
  EXPECT_EQ(blank.value().images, (std::vector<std::vector<std::uint8_t>>{{}, {}}));
  EXPECT_EQ(blank.value().palette.size(), 768u);
  // Without samples the palette stays the grey ramp, so the green of entry 77 is 77.
  EXPECT_EQ(blank.value().palette[3 * 77 + 1], 77);
}

// A budget's fewer colours are taken from one conversion at 256: the same
// palette, transparent index and images as a conversion at that count, for
// both transparency modes.
TEST(ConvertFrames, ReducedColoursAreThoseOfAConversionAtTheirCount) {
  std::vector<OwnedFrame> owned;
  std::uint32_t state = 11;
  for (int f = 0; f < 4; ++f) {
    OwnedFrame frame{48, 32, {}};
    for (int j = 0; j < 48 * 32; ++j) {
      // Unsigned arithmetic wraps, so the sequence is the same on every platform. Its top 7 bits
      // become the green channel.
      state = state * 1664525u + 1013904223u;
      frame.bytes.insert(frame.bytes.end(), {static_cast<std::uint8_t>(j % 48 * 5), static_cast<std::uint8_t>(state >> 25),
                                             static_cast<std::uint8_t>(f * 50 + j / 48), static_cast<std::uint8_t>(j % 13 == 0 ? 0 : 255)});
    }
    owned.push_back(std::move(frame));
  }
  const std::vector<RgbaFrame> frames = viewsOf(owned);
  for (const TransparencyMode mode : {TransparencyMode::First, TransparencyMode::Exact}) {
    EncodeSettings settings = testing::settingsOf(25, 3);
    settings.transparency = mode;
    auto base = convertFrames(frames, settings);
    ASSERT_TRUE(base.hasValue());
    // The base conversion is moved into the reduction, so base must not be read after this.
    auto reduction = ColourReduction::of(std::move(base).value());
    ASSERT_TRUE(reduction.hasValue());
    // Each count but the first written into the images of the one before.
    std::vector<std::vector<std::uint8_t>> spare;
    for (const unsigned colors : {2u, 17u, 64u, 255u, 256u}) {
      settings.colors = static_cast<std::uint16_t>(colors);
      auto direct = convertFrames(frames, settings);
      // The images of the last round are handed over for reuse. They hold that count's indices, so
      // any entry not overwritten would show in the comparison below. The first round hands over
      // an empty vector.
      auto reduced = reduction.value().at(colors, std::move(spare));
      ASSERT_TRUE(direct.hasValue() && reduced.hasValue()) << colors;
      EXPECT_EQ(reduced.value().palette, direct.value().palette) << colors;
      EXPECT_EQ(reduced.value().transparentIndex, direct.value().transparentIndex) << colors;
      EXPECT_EQ(reduced.value().images, direct.value().images) << colors;
      // Comes after the comparisons because it empties the reduced images.
      spare = std::move(reduced.value().images);
    }
  }
}

// The same frames give the same result whatever the pool does.
TEST(ConvertFrames, IsDeterministic) {
  std::vector<OwnedFrame> owned;
  std::uint32_t state = 7;
  for (int f = 0; f < 6; ++f) {
    OwnedFrame frame{40, 30, {}};
    for (int j = 0; j < 40 * 30; ++j) {
      state = state * 1664525u + 1013904223u;
      frame.bytes.insert(frame.bytes.end(), {static_cast<std::uint8_t>(j % 40 * 6), static_cast<std::uint8_t>(state >> 24),
                                             static_cast<std::uint8_t>(f * 40), static_cast<std::uint8_t>(j % 17 == 0 ? 0 : 255)});
    }
    owned.push_back(std::move(frame));
  }
  const std::vector<RgbaFrame> frames = viewsOf(owned);
  auto first = convertFrames(frames, testing::settingsOf(25, 1));
  auto second = convertFrames(frames, testing::settingsOf(25, 1));
  ASSERT_TRUE(first.hasValue() && second.hasValue());
  EXPECT_EQ(first.value().palette, second.value().palette);
  EXPECT_EQ(first.value().images, second.value().images);
  // Pixel 0 of every frame has alpha 0, so a transparent index must have been found.
  EXPECT_TRUE(first.value().transparentIndex.has_value());
}

// Records what it is told, and each frame's image as it was at the first
// call that told of it.
class RecordingWatcher final : public IndexedFrameWatcher {
 public:
  void indexed(std::span<const std::vector<std::uint8_t>> images, std::size_t end) noexcept override {
    ends.push_back(end);
    // The number of images already copied marks where the new ones begin. Copying at once is what
    // lets the test notice an image that is changed after the watcher was told of it. Nothing is
    // locked, so calls must not overlap.
    for (std::size_t f = seen.size(); f < end; ++f) seen.push_back(images[f]);
  }
  std::vector<std::size_t> ends;
  std::vector<std::vector<std::uint8_t>> seen;
};

// A watcher is told of the frames in order as they are indexed, each frame
// with its final image, the last call with every frame, and the conversion
// is that without it, at every cut of the pool. It is told of no frame from
// the first with a transparent pixel on (nor then of every frame), nor of
// any when a palette reduction changes the images after.
TEST(ConvertFrames, WatcherIsToldOfFramesAsTheyAreIndexed) {
  const auto scene = [&](std::size_t count, std::optional<std::size_t> transparentFrom, std::uint32_t width,
                         std::uint32_t height) {
    std::vector<OwnedFrame> owned;
    for (std::size_t f = 0; f < count; ++f) {
      OwnedFrame frame = numberedFrame(width, height, static_cast<std::uint8_t>(f * 5));
      // One transparent pixel, the first, is enough to make a frame count as transparent.
      if (transparentFrom && f >= *transparentFrom) frame.bytes[3] = 0;
      owned.push_back(std::move(frame));
    }
    return owned;
  };
  struct Case {
    const char* name;
    std::size_t frames;
    std::optional<std::size_t> transparentFrom;
    std::uint16_t colors;
    bool told;  // of every frame
    // Large enough for runs of fewer frames than there are: the watcher is
    // told of some before the transparent pixel is met.
    std::uint32_t width = 48;
    std::uint32_t height = 40;
  };
  // The last case has no transparent pixel but fewer colours than 256, so it checks the reduction
  // rule alone.
  for (const Case& c : {Case{"opaque", 23, std::nullopt, 256, true}, Case{"one frame", 1, std::nullopt, 256, true},
                        Case{"a large canvas, transparent from frame 5", 10, 5, 256, false, 1024, 1024},
                        Case{"transparent from frame 0", 23, 0, 256, false},
                        Case{"transparent from frame 9", 23, 9, 256, false},
                        Case{"reduced to 16 colours", 23, std::nullopt, 16, false}}) {
    const std::vector<OwnedFrame> owned = scene(c.frames, c.transparentFrom, c.width, c.height);
    const std::vector<RgbaFrame> frames = viewsOf(owned);
    EncodeSettings settings = testing::settingsOf(25, 1);
    settings.colors = c.colors;
    // The reference run has one part and no watcher; the runs below must match it in images,
    // palette and transparent index.
    const auto plain = convertFrames(frames, settings, Parts::of(1));
    ASSERT_TRUE(plain.hasValue()) << c.name;
    for (const Parts parts : {Parts::of(1), Parts::of(3), Parts::ofPool()}) {
      RecordingWatcher watcher;
      const auto watched = convertFrames(frames, settings, parts, nullptr, nullptr, nullptr, &watcher);
      ASSERT_TRUE(watched.hasValue()) << c.name;
      EXPECT_EQ(watched.value().images, plain.value().images) << c.name;
      EXPECT_EQ(watched.value().palette, plain.value().palette) << c.name;
      EXPECT_EQ(watched.value().transparentIndex, plain.value().transparentIndex) << c.name;
      EXPECT_TRUE(std::is_sorted(watcher.ends.begin(), watcher.ends.end())) << c.name;
      // Sorted with no equal neighbours means strictly rising, so each call must bring at least
      // one new frame.
      EXPECT_EQ(std::adjacent_find(watcher.ends.begin(), watcher.ends.end()), watcher.ends.end()) << c.name;
      for (std::size_t f = 0; f < watcher.seen.size(); ++f) {
        EXPECT_EQ(watcher.seen[f], plain.value().images[f]) << c.name << " " << f;
      }
      if (c.told) {
        ASSERT_FALSE(watcher.ends.empty()) << c.name;
        EXPECT_EQ(watcher.ends.back(), c.frames) << c.name;
      } else {
        // At most the frames before the first transparent one may be told. For the reduced case,
        // which has no such frame, the limit falls to 0.
        EXPECT_LE(watcher.seen.size(), c.transparentFrom.value_or(0)) << c.name;
        // Only the 1024x1024 case (1048576 pixels) passes this. There at least one of the five
        // opaque frames must have been told before the transparent pixel was met; on the 48x40
        // canvases being told of none is accepted.
        if (c.width * c.height > 1000000) {
          EXPECT_FALSE(watcher.seen.empty()) << c.name;
        }
      }
    }
  }
}

}  // namespace
}  // namespace velmora

#include "gif_output/frame_diff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frame_diff_support.h"
#include "gif_output/gif_stream.h"
#include "gif_output/memory_sink.h"
#include "gif_test_support.h"

namespace velmora {
namespace {

using testing::DiffCase;
using testing::Images;
using testing::corpus;
using testing::inputOf;

void expectSameFrames(const std::vector<OptimizedFrame>& a, const std::vector<OptimizedFrame>& b,
                      const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].area, b[i].area) << what << " " << i;
    EXPECT_EQ(a[i].indices, b[i].indices) << what << " " << i;
    EXPECT_EQ(a[i].whole, b[i].whole) << what << " " << i;
    EXPECT_EQ(a[i].source, b[i].source) << what << " " << i;
    EXPECT_EQ(a[i].shown, b[i].shown) << what << " " << i;
    EXPECT_EQ(a[i].transparentIndex, b[i].transparentIndex) << what << " " << i;
    EXPECT_EQ(a[i].disposal, b[i].disposal) << what << " " << i;
    EXPECT_EQ(a[i].delay, b[i].delay) << what << " " << i;
  }
}

// The bounds of the pixels whose shown index differs, or a 1 x 1 area (a
// frame kept only for its delay) when none does.
FrameArea changedArea(const testing::Shown& before, const testing::Shown& after, std::uint16_t width,
                      std::uint16_t height) {
  std::size_t left = width, right = 0, top = height, bottom = 0;
  for (std::size_t p = 0; p < before.size(); ++p) {
    if (before[p] == after[p]) continue;
    left = std::min(left, p % width);
    right = std::max(right, p % width);
    top = std::min(top, p / width);
    bottom = std::max(bottom, p / width);
  }
  if (left > right) return {0, 0, std::min<std::uint16_t>(width, 1), std::min<std::uint16_t>(height, 1)};
  return {std::uint16_t(left), std::uint16_t(top), std::uint16_t(right - left + 1), std::uint16_t(bottom - top + 1)};
}

// After every input frame the viewer shows what the full frames show; each
// frame after the first is the smallest rectangle around what changes; every
// input frame is stood for once, in order, with its delay; frame 0 is whole;
// a frame's transparent index lies in the colour table. The same frames for
// every cut of the pool.
TEST(FrameDiff, ShowsWhatTheFullFramesShow) {
  for (const DiffCase& c : corpus()) {
    const std::size_t pixels = std::size_t{c.width} * c.height;
    const std::vector<testing::Shown> expected = testing::shownByFullFrames(c.images, pixels, c.transparent);
    auto optimized = optimizeFrames(inputOf(c), Parts::of(1));
    ASSERT_TRUE(optimized.hasValue()) << c.name;
    const std::vector<OptimizedFrame>& frames = optimized.value();
    EXPECT_EQ(testing::shownByOptimizedFrames(frames, c.images, c.width, c.height), expected) << c.name;
    ASSERT_FALSE(frames.empty()) << c.name;
    EXPECT_TRUE(frames[0].whole) << c.name;
    EXPECT_EQ(frames[0].transparentIndex, c.transparent) << c.name;
    std::size_t next = 0;
    for (const OptimizedFrame& frame : frames) {
      EXPECT_EQ(frame.source, next) << c.name;
      if (next > 0) {
        EXPECT_EQ(frame.area, changedArea(expected[next - 1], expected[next], c.width, c.height))
            << c.name << " " << next;
      }
      EXPECT_EQ(frame.disposal, kDisposalDoNotDispose) << c.name;
      EXPECT_EQ(std::uint64_t{frame.delay}, std::uint64_t{c.delay} * frame.shown) << c.name;
      if (frame.transparentIndex) {
        EXPECT_LT(*frame.transparentIndex, c.tableEntries) << c.name;
      }
      next += frame.shown;
    }
    EXPECT_EQ(next, c.images.size()) << c.name;
    for (const Parts parts : {Parts::of(2), Parts::of(5), Parts::ofPool()}) {
      auto cut = optimizeFrames(inputOf(c), parts);
      ASSERT_TRUE(cut.hasValue()) << c.name;
      expectSameFrames(cut.value(), frames, c.name + ", parts " + std::to_string(parts.count));
    }
  }
}

TEST(FrameDiff, RectanglesMergesAndKeepIndices) {
  const auto optimize = [](const DiffCase& c) {
    auto frames = optimizeFrames(inputOf(c), Parts::ofPool()).value();
    EXPECT_EQ(testing::shownByOptimizedFrames(frames, c.images, c.width, c.height),
              testing::shownByFullFrames(c.images, std::size_t{c.width} * c.height, c.transparent))
        << c.name;
    return frames;
  };
  {
    // Two changed pixels at opposite corners of incompressible indices: the
    // rectangle is the canvas, and unchanged pixels are best left to a keep
    // index, the lowest one that no changed pixel takes.
    DiffCase c{"corners of noise", 40, 30, std::nullopt, {testing::noise(1200, 7, 200)}};
    c.images.push_back(c.images[0]);
    c.images[1][0] = 0;
    c.images[0][0] = 1;
    c.images[1][1199] = static_cast<std::uint8_t>(c.images[0][1199] + 1);
    const auto frames = optimize(c);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].area, (FrameArea{0, 0, 40, 30}));
    EXPECT_EQ(frames[1].transparentIndex, c.images[1][1199] == 1 ? std::uint8_t{2} : std::uint8_t{1});
    EXPECT_FALSE(frames[1].whole);
  }
  {
    // A flat frame with a few pixels changed: plain and keep compress alike,
    // and a tie keeps plain, in the smallest rectangle.
    DiffCase c{"flat", 30, 20, std::nullopt, {std::vector<std::uint8_t>(600, 5)}};
    c.images.push_back(c.images[0]);
    c.images[1][3 * 30 + 4] = 7;
    c.images[1][8 * 30 + 11] = 7;
    const auto frames = optimize(c);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].area, (FrameArea{4, 3, 8, 6}));
    EXPECT_EQ(frames[1].transparentIndex, std::nullopt);
    EXPECT_EQ(frames[1].indices.size(), 48u);
  }
  {
    // All 256 indices taken by changed pixels, a few unchanged ones in the
    // rectangle: no keep index, so plain.
    DiffCase c{"no free index", 20, 16, std::nullopt, {std::vector<std::uint8_t>(320, 7)}};
    c.images.push_back(c.images[0]);
    for (unsigned i = 0; i < 256; ++i) {
      c.images[0][i] = static_cast<std::uint8_t>(i + 1);
      c.images[1][i] = static_cast<std::uint8_t>(i);
    }
    const auto frames = optimize(c);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].area, (FrameArea{0, 0, 20, 13}));
    EXPECT_EQ(frames[1].transparentIndex, std::nullopt);
  }
  {
    // Frames that show the same merge into one frame of their summed delay;
    // one that changes everything is its own image, whole.
    DiffCase c{"merge", 8, 8, std::nullopt, {}, 256, 7};
    const testing::Bytes a = testing::noise(64, 1);
    const testing::Bytes b = testing::noise(64, 2);
    c.images = {a, a, a, b, b};
    const auto frames = optimize(c);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].shown, 3u);
    EXPECT_EQ(frames[0].delay, 21);
    EXPECT_EQ(frames[1].source, 3u);
    EXPECT_EQ(frames[1].delay, 14);
  }
}

// With a colour table to fill: only the palette's entries that a written
// pixel takes, those written by more frames first, then in the palette's
// order, one per colour, the transparent entry kept (and first); the frames
// in that table's indices show what the full frames show, mapped.
TEST(FrameDiff, ColourTableOfTheColoursWritten) {
  struct TableCase {
    const char* name;
    DiffCase diff;
    testing::Bytes palette;
    testing::Bytes table;                       // wanted
    std::optional<std::uint8_t> transparent;    // wanted
    unsigned colors = 256;
  };
  testing::Bytes distinct(768);
  for (std::size_t i = 0; i < distinct.size(); ++i) distinct[i] = static_cast<std::uint8_t>(i / 3 + i % 3 * 85);
  const auto rgbOf = [&](unsigned index) {
    return testing::Bytes(distinct.begin() + 3 * index, distinct.begin() + 3 * index + 3);
  };
  const auto join = [](std::initializer_list<testing::Bytes> parts) {
    testing::Bytes all;
    for (const testing::Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  std::vector<TableCase> cases;
  {
    // Two colours at 5 and 200 of 256; frame 1 paints one more pixel 200.
    DiffCase c{"two colours", 8, 4, std::nullopt, {std::vector<std::uint8_t>(32, 5)}};
    c.images[0][9] = 200;
    c.images.push_back(c.images[0]);
    c.images[1][20] = 200;
    cases.push_back({"two colours", c, distinct, join({rgbOf(200), rgbOf(5)}), std::nullopt});
  }
  {
    // 3 and 7 are one colour: one entry. The transparent index 250, never
    // drawn, keeps its own.
    testing::Bytes palette = distinct;
    std::copy_n(palette.begin() + 9, 3, palette.begin() + 21);
    std::copy_n(palette.begin() + 9, 3, palette.begin() + 750);
    DiffCase c{"one colour twice", 6, 3, std::uint8_t{250}, {{3, 3, 7, 7, 9, 9, 3, 7, 3, 7, 9, 9, 9, 9, 9, 9, 9, 9}}};
    c.images.push_back({3, 3, 7, 7, 9, 9, 3, 7, 3, 7, 9, 9, 9, 9, 9, 3, 250, 9});
    cases.push_back({"one colour twice", c, palette, join({rgbOf(3), rgbOf(3), rgbOf(9)}), std::uint8_t{0}});
  }
  {
    // Both colours of the table change in frame 1 beside unchanged noise:
    // no free index in a table of two, so one past it, black.
    DiffCase c{"no free index", 64, 64, std::nullopt, {testing::noise(4096, 3, 2)}};
    c.images.push_back(c.images[0]);
    c.images[1][0] = c.images[0][0] ^ 1;
    c.images[1][4095] = c.images[0][4095] ^ 1;
    cases.push_back({"no free index", c, distinct, join({rgbOf(0), rgbOf(1), {0, 0, 0}}), std::nullopt, 256});
    // Not past `colors`: plain.
    cases.push_back({"no free index within colors", c, distinct, join({rgbOf(0), rgbOf(1)}), std::nullopt, 2});
  }
  for (TableCase& t : cases) {
    FrameDiffInput input = inputOf(t.diff);
    input.palette = t.palette;
    input.colors = t.colors;
    for (const Parts parts : {Parts::of(1), Parts::of(3)}) {
      ColourTable table;
      auto optimized = optimizeFrames(input, parts, nullptr, &table);
      ASSERT_TRUE(optimized.hasValue()) << t.name;
      EXPECT_EQ(table.palette, t.table) << t.name;
      EXPECT_EQ(table.transparentIndex, t.transparent) << t.name;
      // The full frames through the table, and the plan over them.
      Images mapped = t.diff.images;
      for (auto& image : mapped) {
        for (std::uint8_t& index : image) index = table.newIndex[index];
      }
      Images sources = t.diff.images;
      mapWholeFrames(sources, optimized.value(), table, parts);
      for (const OptimizedFrame& frame : optimized.value()) {
        if (frame.whole) {
          EXPECT_EQ(sources[frame.source], mapped[frame.source]) << t.name;
        }
        const auto indices = indicesOf(frame, sources);
        for (const std::uint8_t index : indices) EXPECT_LT(index, table.palette.size() / 3) << t.name;
      }
      EXPECT_EQ(testing::shownByOptimizedFrames(optimized.value(), sources, t.diff.width, t.diff.height),
                testing::shownByFullFrames(mapped, std::size_t{t.diff.width} * t.diff.height, table.transparentIndex))
          << t.name;
    }
  }
}

// A frame whose rectangle holds a flat stripe over colours it only partly
// repainted and, below, unchanged noise: the stripe's short unchanged runs
// keep their own index, so the stripe stays flat, and the noise becomes
// transparent, as does the unchanged end of the stripe's last row, which
// the noise's transparent run then continues.
TEST(FrameDiff, ShortUnchangedRunsStayOpaque) {
  constexpr std::uint16_t kSide = 64;
  DiffCase c{"stripe over noise", kSide, kSide, std::nullopt, {testing::noise(kSide * kSide, 11, 100)}};
  for (std::uint8_t& index : c.images[0]) index = static_cast<std::uint8_t>(index + 10);
  const testing::Bytes stripe = testing::noise(8 * kSide, 12, 4);
  for (std::size_t p = 0; p < stripe.size(); ++p) c.images[0][p] = static_cast<std::uint8_t>(stripe[p] + 1);
  c.images.push_back(c.images[0]);
  std::fill_n(c.images[1].begin(), 8 * kSide, std::uint8_t{3});
  c.images[1].back() = 5;
  const auto frames = optimizeFrames(inputOf(c), Parts::of(1)).value();
  ASSERT_EQ(frames.size(), 2u);
  ASSERT_EQ(frames[1].area, (FrameArea{0, 0, kSide, kSide}));
  ASSERT_EQ(frames[1].transparentIndex, std::uint8_t{0});
  std::vector<std::uint8_t> wanted(kSide * kSide, 0);
  std::fill_n(wanted.begin(), 8 * kSide - 1, std::uint8_t{3});
  wanted.back() = 5;
  EXPECT_EQ(frames[1].indices, wanted);
}

// The image data of a frame as the stream holds it, without its sub-blocks'
// lengths, decoded.
testing::Bytes decodedData(std::span<const std::uint8_t> data) {
  testing::Bytes codes;
  for (std::size_t at = 1; at < data.size() && data[at] != 0; at += 1 + data[at]) {
    codes.insert(codes.end(), data.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                 data.begin() + static_cast<std::ptrdiff_t>(at) + 1 + data[at]);
  }
  return testing::decodeLzw(data[0], codes).indices;
}

// Frames the differ compresses as it chooses them hold the data of the
// plan's frames without data, over the images mapped to the colour table,
// and the writer writes them as they are, never reading the images again:
// the data decodes to those indices. Frames of 64 Ki pixels and more have
// their clear policy chosen, among them one whose middle is flat and whose
// top and bottom are noise.
TEST(FrameDiff, CompressedFramesHoldThePlannedIndices) {
  std::vector<DiffCase> cases = corpus();
  cases.push_back({"320 x 240, every pixel changes", 320, 240, std::nullopt,
                   {testing::noise(76800, 21, 64), testing::noise(76800, 22, 64), testing::noise(76800, 23, 64)}});
  cases.push_back({"320 x 240, moving", 320, 240, std::uint8_t{0}, testing::movingScene(320, 240, 5, 200, 0, 24)});
  {
    DiffCase c{"320 x 240, noise above and below a flat middle", 320, 240, std::nullopt, {}};
    for (std::uint32_t f = 0; f < 3; ++f) {
      testing::Bytes image = testing::noise(76800, 30 + f, 200);
      std::fill(image.begin() + 16 * 320, image.begin() + 224 * 320, std::uint8_t{7});
      c.images.push_back(std::move(image));
    }
    cases.push_back(std::move(c));
  }
  testing::Bytes palette(768);
  for (std::size_t i = 0; i < palette.size(); ++i) palette[i] = static_cast<std::uint8_t>(i / 3 * 7 + i % 3 * 85);
  for (const DiffCase& c : cases) {
    for (const Parts parts : {Parts::of(1), Parts::of(3)}) {
      const std::string what = c.name + ", parts " + std::to_string(parts.count);
      FrameDiffInput input = inputOf(c);
      input.palette = palette;
      ColourTable table;
      const auto plan = optimizeFrames(input, parts, nullptr, &table);
      ASSERT_TRUE(plan.hasValue()) << what;
      input.compress = true;
      ColourTable compressedTable;
      const auto compressed = optimizeFrames(input, parts, nullptr, &compressedTable);
      ASSERT_TRUE(compressed.hasValue()) << what;
      EXPECT_EQ(compressedTable.palette, table.palette) << what;
      Images mapped = c.images;
      mapWholeFrames(mapped, plan.value(), table, parts);
      ASSERT_EQ(compressed.value().size(), plan.value().size()) << what;
      for (std::size_t i = 0; i < plan.value().size(); ++i) {
        const OptimizedFrame& frame = compressed.value()[i];
        EXPECT_TRUE(frame.indices.empty()) << what << " " << i;
        ASSERT_FALSE(frame.data.empty()) << what << " " << i;
        const auto indices = indicesOf(plan.value()[i], mapped);
        EXPECT_EQ(decodedData(frame.data), testing::Bytes(indices.begin(), indices.end())) << what << " " << i;
        EXPECT_EQ(frame.area, plan.value()[i].area) << what << " " << i;
        EXPECT_EQ(frame.transparentIndex, plan.value()[i].transparentIndex) << what << " " << i;
      }
      // The images as they are, not mapped: the writer reads only the data.
      ConvertedAnimation animation;
      animation.palette = table.palette;
      animation.width = c.width;
      animation.height = c.height;
      animation.images = c.images;
      MemorySink sink;
      ASSERT_TRUE(writeGifStream(sink, animation, parts, nullptr, compressed.value()).hasValue()) << what;
      auto from = sink.bytes().begin();
      for (const OptimizedFrame& frame : compressed.value()) {
        from = std::search(from, sink.bytes().end(), frame.data.begin(), frame.data.end());
        ASSERT_NE(from, sink.bytes().end()) << what;
      }
    }
  }
}

// Frames handed to a FrameDiffer a few at a time, as a conversion indexes
// them, give the plan of optimizeFrames, whatever the steps; a frame too
// small in a later step fails the plan, as it fails optimizeFrames.
TEST(FrameDiff, FramesAddedInStepsGiveTheSamePlan) {
  testing::Bytes palette(768);
  for (std::size_t i = 0; i < palette.size(); ++i) palette[i] = static_cast<std::uint8_t>(i / 3 * 7 + i % 3 * 85);
  for (const DiffCase& c : corpus()) {
    for (const bool withTable : {false, true}) {
      FrameDiffInput input = inputOf(c);
      input.palette = palette;
      ColourTable wantedTable;
      const auto wanted = optimizeFrames(input, Parts::of(3), nullptr, withTable ? &wantedTable : nullptr);
      ASSERT_TRUE(wanted.hasValue()) << c.name;
      for (const std::size_t step : {std::size_t{1}, std::size_t{3}, c.images.size()}) {
        const std::string what = c.name + ", steps of " + std::to_string(step) + (withTable ? ", table" : "");
        auto differ = FrameDiffer::create(c.width, c.height, c.transparent, c.images.size(), withTable, Parts::of(3));
        ASSERT_TRUE(differ.hasValue()) << what;
        for (std::size_t end = step; differ.value().added() < c.images.size(); end += step) {
          differ.value().add(input.images, end);
        }
        ColourTable table;
        const auto plan = differ.value().finish(input, nullptr, withTable ? &table : nullptr);
        ASSERT_TRUE(plan.hasValue()) << what;
        expectSameFrames(plan.value(), wanted.value(), what);
        EXPECT_EQ(table.palette, wantedTable.palette) << what;
      }
    }
  }
  const DiffCase c{"moving", 33, 17, std::nullopt, testing::movingScene(33, 17, 6, 200, std::nullopt, 1)};
  Images images = c.images;
  images[4].pop_back();
  auto differ = FrameDiffer::create(c.width, c.height, std::nullopt, images.size(), false, Parts::of(2));
  ASSERT_TRUE(differ.hasValue());
  differ.value().add(images, 3);
  differ.value().add(images, 6);
  EXPECT_EQ(differ.value().added(), 3u);
  FrameDiffInput input = inputOf(c);
  input.images = images;
  const auto plan = differ.value().finish(input);
  ASSERT_FALSE(plan.hasValue());
  EXPECT_EQ(plan.error(), IoError::of(IoErrorKind::FrameTooSmall));
}

TEST(FrameDiff, RefusesImagesSmallerThanTheCanvas) {
  const Images images = {std::vector<std::uint8_t>(12, 0), std::vector<std::uint8_t>(11, 0)};
  FrameDiffInput input;
  input.images = images;
  input.width = 4;
  input.height = 3;
  auto optimized = optimizeFrames(input);
  ASSERT_FALSE(optimized.hasValue());
  EXPECT_EQ(optimized.error(), IoError::of(IoErrorKind::FrameTooSmall));
}

// The differ looks at the stop request before each frame of each of its
// steps: stopping at the first look or at the last (the choice of a frame's
// form) ends it with Stopped; a control that never stops changes nothing.
TEST(FrameDiff, StopsWhenAsked) {
  const DiffCase c{"moving", 33, 17, std::nullopt, testing::movingScene(33, 17, 9, 200, std::nullopt, 1)};
  const auto plain = optimizeFrames(inputOf(c), Parts::of(1));
  ASSERT_TRUE(plain.hasValue());
  testing::RecordingControl watching;
  const auto watched = optimizeFrames(inputOf(c), Parts::of(1), &watching);
  ASSERT_TRUE(watched.hasValue());
  expectSameFrames(watched.value(), plain.value(), "watched");
  const std::size_t looks = watching.looks();
  ASSERT_GE(looks, c.images.size());
  for (const std::size_t stopAt : {std::size_t{1}, looks}) {
    testing::RecordingControl control(stopAt);
    const auto stopped = optimizeFrames(inputOf(c), Parts::of(1), &control);
    ASSERT_FALSE(stopped.hasValue()) << stopAt;
    EXPECT_EQ(stopped.error().kind, IoErrorKind::Stopped) << stopAt;
  }
}

}  // namespace
}  // namespace velmora

// The stream session: a window alone writes the finish's bytes, the bytes
// do not depend on how the later frames are batched, scene cuts bring local
// colour tables, long unchanged runs keep their time, and a stop stops.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "finish/finish.h"
#include "finish/stream_session.h"
#include "rgba_canvas.h"

namespace velmora {
namespace {

using testing::Canvas;

// A square moving over a gradient; with `transparentCorner`, the top-left
// corner is fully transparent. Frames `still` to `still + 3` repeat the one
// before, so unchanged frames meet batch boundaries.
std::vector<Canvas> movingSquare(std::uint32_t width, std::uint32_t height, std::size_t count,
                                 bool transparentCorner, std::size_t still = 5) {
  std::vector<Canvas> frames;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t step = k >= still && k < still + 4 ? still - 1 : k;
    Canvas canvas = testing::gradient(width, height);
    canvas.fill(static_cast<std::uint32_t>(step * 2 % (width - 6)), height / 2, 6, 5, {250, 30, 30, 255});
    if (transparentCorner) canvas.fill(0, 0, width / 3, height / 3, {0, 0, 0, 0});
    frames.push_back(std::move(canvas));
  }
  return frames;
}

// A flat frame of one colour.
Canvas flat(std::uint32_t width, std::uint32_t height, testing::Rgba colour) { return Canvas(width, height, colour); }

struct FrameFacts {
  unsigned delay = 0;  // hundredths
  unsigned disposal = 0;
  bool localTable = false;
};

// The frames' graphic control and descriptor facts, walking the blocks.
std::vector<FrameFacts> framesOf(const std::vector<std::uint8_t>& gif) {
  std::vector<FrameFacts> frames;
  std::size_t at = 13;
  if (gif[10] & 0x80) at += 3u * (2u << (gif[10] & 7));
  const auto skipSubBlocks = [&] {
    while (gif.at(at) != 0) at += 1 + gif[at];
    ++at;
  };
  FrameFacts next;
  while (at < gif.size() && gif[at] != 0x3B) {
    if (gif[at] == 0x21) {
      if (gif[at + 1] == 0xF9) {
        next.disposal = gif[at + 3] >> 2 & 7;
        next.delay = gif[at + 4] | unsigned{gif[at + 5]} << 8;
      }
      at += 2;
      skipSubBlocks();
    } else {
      EXPECT_EQ(gif[at], 0x2C);
      const std::uint8_t packed = gif[at + 9];
      next.localTable = (packed & 0x80) != 0;
      at += 10;
      if (next.localTable) at += 3u * (2u << (packed & 7));
      ++at;  // the minimum code size
      skipSubBlocks();
      frames.push_back(next);
      next = {};
    }
  }
  EXPECT_EQ(gif.at(at), 0x3B) << "no trailer";
  return frames;
}

// Writes the frames: a window of `window`, then batches of `batch`.
std::vector<std::uint8_t> streamed(const EncodeSettings& settings, StreamPalette palette,
                                   const std::vector<RgbaFrame>& frames, std::span<const std::uint16_t> delays,
                                   std::size_t window, std::size_t batch, Parts parts = Parts::ofPool()) {
  EncodeSettings withPalette = settings;
  withPalette.streamPalette = palette;
  StreamSession session(withPalette);
  std::vector<std::uint8_t> out;
  for (std::size_t at = 0; at < frames.size();) {
    const std::size_t count = std::min(frames.size() - at, session.wantsWindow() ? window : batch);
    auto step = session.write(std::span(frames).subspan(at, count), delays.subspan(at, count), nullptr, parts);
    EXPECT_TRUE(step.hasValue());
    if (!step) return {};
    out.insert(out.end(), step.value().bytes.begin(), step.value().bytes.end());
    at += step.value().taken;
  }
  auto rest = session.finish();
  EXPECT_TRUE(rest.hasValue());
  if (rest) out.insert(out.end(), rest.value().begin(), rest.value().end());
  return out;
}

EncodeSettings settingsWith(std::uint16_t width, std::uint16_t height, QuantizerKind quantizer, bool optimize,
                            DitherKind dither = DitherKind::None, std::uint16_t colors = 256,
                            TransparencyMode transparency = TransparencyMode::First) {
  EncodeSettings settings;
  settings.width = width;
  settings.height = height;
  settings.quantizer = quantizer;
  settings.optimize = optimize;
  settings.dither = dither;
  settings.colors = colors;
  settings.transparency = transparency;
  return settings;
}

struct SettingsCase {
  const char* name;
  EncodeSettings settings;
  bool transparentCorner;
};

std::vector<SettingsCase> settingsCases(std::uint16_t width, std::uint16_t height) {
  using Q = QuantizerKind;
  using D = DitherKind;
  return {
      {"design defaults", settingsWith(width, height, Q::NeuQuant, false), true},
      {"design quantiser, optimize", settingsWith(width, height, Q::NeuQuant, true), true},
      {"design quantiser, 16 colours", settingsWith(width, height, Q::NeuQuant, true, D::None, 16), false},
      {"quality, optimize", settingsWith(width, height, Q::Quality, true), true},
      {"quality, ordered", settingsWith(width, height, Q::Quality, true, D::Ordered), false},
      {"quality, floyd-steinberg, 32 colours", settingsWith(width, height, Q::Quality, false, D::FloydSteinberg, 32), false},
      {"exact transparency, optimize", settingsWith(width, height, Q::Quality, true, D::None, 256, TransparencyMode::Exact), true},
      {"exact transparency, design quantiser", settingsWith(width, height, Q::NeuQuant, false, D::None, 256, TransparencyMode::Exact), true},
  };
}

TEST(StreamSession, AWindowAloneWritesTheFinishBytes) {
  constexpr std::uint16_t kWidth = 37;
  constexpr std::uint16_t kHeight = 23;
  for (const SettingsCase& c : settingsCases(kWidth, kHeight)) {
    const std::vector<Canvas> canvases = movingSquare(kWidth, kHeight, 12, c.transparentCorner);
    const std::vector<RgbaFrame> views = testing::viewsOf(canvases);
    FinishTask task;
    task.settings = c.settings;
    for (const RgbaFrame& view : views) task.frames.push_back({view.pixels, view.pixelCount * 4});
    const auto wanted = computeFinishToMemory(task);
    ASSERT_TRUE(wanted.hasValue()) << c.name;
    const std::vector<std::uint16_t> delays(views.size(), 4);  // the frame rate's, 25 fps
    for (const Parts parts : {Parts::of(1), Parts::ofPool()}) {
      const std::vector<std::uint8_t> stream = streamed(c.settings, StreamPalette::First, views, delays, views.size(), 1, parts);
      // A finish with optimize writes a colour table of only the colours its
      // frames take, which a stream cannot know when it writes its header:
      // the same frames, then, in their delays and disposal.
      if (!c.settings.optimize) {
        EXPECT_EQ(stream, wanted.value()) << c.name << ", parts " << parts.count;
        continue;
      }
      const std::vector<FrameFacts> streamFrames = framesOf(stream);
      const std::vector<FrameFacts> finishFrames = framesOf(wanted.value());
      ASSERT_EQ(streamFrames.size(), finishFrames.size()) << c.name;
      for (std::size_t f = 0; f < streamFrames.size(); ++f) {
        EXPECT_EQ(streamFrames[f].delay, finishFrames[f].delay) << c.name << " " << f;
        EXPECT_EQ(streamFrames[f].disposal, finishFrames[f].disposal) << c.name << " " << f;
      }
    }
  }
}

TEST(StreamSession, TheBytesDoNotDependOnHowLaterFramesAreBatched) {
  constexpr std::uint16_t kWidth = 29;
  constexpr std::uint16_t kHeight = 17;
  for (const SettingsCase& c : settingsCases(kWidth, kHeight)) {
    const std::vector<Canvas> canvases = movingSquare(kWidth, kHeight, 21, c.transparentCorner);
    const std::vector<RgbaFrame> views = testing::viewsOf(canvases);
    std::vector<std::uint16_t> delays;
    for (std::size_t k = 0; k < views.size(); ++k) delays.push_back(static_cast<std::uint16_t>(3 + k % 2));
    const std::vector<std::uint8_t> whole = streamed(c.settings, StreamPalette::First, views, delays, 4, 100);
    ASSERT_FALSE(whole.empty()) << c.name;
    for (const std::size_t batch : {1, 2, 3, 16}) {
      EXPECT_EQ(streamed(c.settings, StreamPalette::First, views, delays, 4, batch), whole)
          << c.name << ", batches of " << batch;
    }
    // Every input frame's time is kept, merged or not.
    unsigned shown = 0;
    for (const FrameFacts& frame : framesOf(whole)) shown += frame.delay;
    EXPECT_EQ(shown, 3 * 21 + 10) << c.name;
  }
}

// A transparent corner that first shows in frame 9, after the window: the
// default quantiser finds its transparent index in whichever step meets it
// (its colour caches kept from step to step), the others train a palette
// that has one; the bytes are the same however the frames are cut.
TEST(StreamSession, TransparencyThatComesAfterTheWindowGivesTheSameBytesInAnySteps) {
  constexpr std::uint16_t kWidth = 29;
  constexpr std::uint16_t kHeight = 17;
  for (const SettingsCase& c : settingsCases(kWidth, kHeight)) {
    std::vector<Canvas> canvases = movingSquare(kWidth, kHeight, 9, false);
    std::vector<Canvas> withCorner = movingSquare(kWidth, kHeight, 21, true);
    canvases.insert(canvases.end(), withCorner.begin() + 9, withCorner.end());
    const std::vector<RgbaFrame> views = testing::viewsOf(canvases);
    const std::vector<std::uint16_t> delays(views.size(), 4);
    for (const StreamPalette palette : {StreamPalette::First, StreamPalette::Scene}) {
      const std::vector<std::uint8_t> whole = streamed(c.settings, palette, views, delays, 4, 100);
      ASSERT_EQ(framesOf(whole).empty(), false) << c.name;
      for (const std::size_t batch : {1, 2, 3, 5}) {
        EXPECT_EQ(streamed(c.settings, palette, views, delays, 4, batch), whole)
            << c.name << ", batches of " << batch;
      }
      EXPECT_EQ(streamed(c.settings, palette, views, delays, 4, 3, Parts::of(1)), whole) << c.name << ", one part";
    }
  }
}

// Unchanged frames merge while the sum of their real delays fits, so the
// bytes are the same however the frames after the window come in: also on a
// canvas without pixels (its canvas shown is empty, and still a frame drawn),
// and with delays of which the largest would not fit twice.
TEST(StreamSession, UnchangedFramesMergeAlikeInOneStepOrMany) {
  const std::uint8_t none[4] = {};
  const std::vector<Canvas> still(6, flat(8, 6, {10, 200, 30, 255}));
  struct Clip {
    const char* name;
    std::uint16_t width;
    std::uint16_t height;
    std::vector<RgbaFrame> views;
    std::vector<std::uint16_t> delays;
  };
  const Clip clips[] = {
      {"no pixels", 13, 0, std::vector<RgbaFrame>(8, RgbaFrame{13, 0, none, 0}), {4, 0, 0, 0, 0, 0, 0, 0}},
      {"long delays", 8, 6, testing::viewsOf(still), {4, 4, 30000, 0, 30000, 40000}},
  };
  for (const Clip& clip : clips) {
    for (const SettingsCase& c : settingsCases(clip.width, clip.height)) {
      if (!c.settings.optimize) continue;
      const std::vector<std::uint8_t> whole =
          streamed(c.settings, StreamPalette::First, clip.views, clip.delays, 1, 100);
      ASSERT_FALSE(whole.empty()) << clip.name << ", " << c.name;
      for (const std::size_t batch : {1, 3}) {
        EXPECT_EQ(streamed(c.settings, StreamPalette::First, clip.views, clip.delays, 1, batch), whole)
            << clip.name << ", " << c.name << ", batches of " << batch;
      }
    }
  }
}

TEST(StreamSession, UnchangedFramesPastSixteenBitsOfDelayKeepTheirTime) {
  const EncodeSettings settings = settingsWith(8, 6, QuantizerKind::Quality, true);
  const std::vector<Canvas> canvases(7, flat(8, 6, {10, 200, 30, 255}));
  const std::vector<RgbaFrame> views = testing::viewsOf(canvases);
  const std::vector<std::uint16_t> delays(views.size(), 30000);
  for (const std::size_t batch : {1, 4}) {
    const std::vector<FrameFacts> frames = framesOf(streamed(settings, StreamPalette::First, views, delays, 1, batch));
    unsigned shown = 0;
    for (const FrameFacts& frame : frames) {
      EXPECT_LE(frame.delay, 0xFFFFu);
      shown += frame.delay;
    }
    EXPECT_EQ(shown, 7u * 30000) << "batches of " << batch;
    EXPECT_EQ(frames.size(), 4u) << "batches of " << batch;  // 65535 + 65535 + 65535 + 13395
  }
}

TEST(StreamSession, ASceneCutStartsAWindowWithALocalTable) {
  constexpr std::uint16_t kWidth = 24;
  constexpr std::uint16_t kHeight = 16;
  std::vector<Canvas> canvases = movingSquare(kWidth, kHeight, 6, false);
  for (std::size_t k = 0; k < 6; ++k) {
    Canvas other(kWidth, kHeight, {0, 0, 0, 255});
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        other.set(x, y, {static_cast<std::uint8_t>(x * 10), static_cast<std::uint8_t>(255 - y * 15),
                         static_cast<std::uint8_t>(k * 40), 255});
      }
    }
    canvases.push_back(std::move(other));
  }
  const std::vector<RgbaFrame> views = testing::viewsOf(canvases);
  const std::vector<std::uint16_t> delays(views.size(), 5);
  // Without optimize, so that every frame is written: frame 5 repeats frame 4.
  const EncodeSettings settings = settingsWith(kWidth, kHeight, QuantizerKind::Quality, false);

  StreamSession session(settings);  // scene palettes, the default
  auto window = session.write(std::span(views).first(3), std::span(delays).first(3));
  ASSERT_TRUE(window.hasValue());
  EXPECT_EQ(window.value().taken, 3u);
  // Frames 3 to 5 fit the palette; frame 6 is the other scene.
  auto mapped = session.write(std::span(views).subspan(3, 6), std::span(delays).subspan(3, 6));
  ASSERT_TRUE(mapped.hasValue());
  EXPECT_EQ(mapped.value().taken, 3u);
  EXPECT_TRUE(session.wantsWindow());

  const std::vector<FrameFacts> frames =
      framesOf(streamed(settings, StreamPalette::Scene, views, delays, 3, 6));
  ASSERT_EQ(frames.size(), 12u);
  for (std::size_t k = 0; k < frames.size(); ++k) EXPECT_EQ(frames[k].localTable, k >= 6) << "frame " << k;
  for (const FrameFacts& frame : framesOf(streamed(settings, StreamPalette::First, views, delays, 3, 6))) {
    EXPECT_FALSE(frame.localTable);
  }
}

TEST(StreamSession, ExactTransparencyAfterOpaqueFramesClearsTheCanvasFirst) {
  constexpr std::uint16_t kWidth = 20;
  constexpr std::uint16_t kHeight = 12;
  std::vector<Canvas> canvases = movingSquare(kWidth, kHeight, 4, false, 99);
  const std::vector<Canvas> withCorner = movingSquare(kWidth, kHeight, 6, true, 99);
  canvases.push_back(withCorner[4]);
  canvases.push_back(withCorner[5]);
  const std::vector<RgbaFrame> views = testing::viewsOf(canvases);
  const std::vector<std::uint16_t> delays(views.size(), 4);
  for (const StreamPalette palette : {StreamPalette::First, StreamPalette::Scene}) {
    for (const bool optimize : {false, true}) {
      const EncodeSettings settings =
          settingsWith(kWidth, kHeight, QuantizerKind::Quality, optimize, DitherKind::None, 256, TransparencyMode::Exact);
      const std::vector<FrameFacts> frames = framesOf(streamed(settings, palette, views, delays, 2, 8));
      ASSERT_EQ(frames.size(), 6u);
      // The last opaque frame clears what it drew, so the transparent corner shows nothing of it.
      EXPECT_EQ(frames[3].disposal, 2u) << "optimize " << optimize;
      EXPECT_TRUE(frames[4].localTable);
    }
  }
}

class StopAtOnce final : public FinishControl {
 public:
  bool stopRequested() const noexcept override { return true; }
  void progress(FinishPhase, std::size_t, std::size_t) noexcept override {}
};

TEST(StreamSession, AStopEndsTheStepAndNoFramesIsAFailure) {
  const std::vector<Canvas> canvases = movingSquare(16, 10, 3, false);
  const std::vector<RgbaFrame> views = testing::viewsOf(canvases);
  const std::vector<std::uint16_t> delays(views.size(), 4);
  StopAtOnce stop;
  StreamSession session(settingsWith(16, 10, QuantizerKind::Quality, true));
  auto step = session.write(views, delays, &stop);
  ASSERT_FALSE(step.hasValue());
  EXPECT_EQ(step.error().reason, FailureReason::Stopped);

  StreamSession empty(settingsWith(16, 10, QuantizerKind::Quality, true));
  auto finished = empty.finish();
  ASSERT_FALSE(finished.hasValue());
  EXPECT_EQ(finished.error().reason, FailureReason::NoFrames);
}

}  // namespace
}  // namespace velmora

// The stream session under every combination of settings: random frames of
// a few colours (repeated, patched, transparent), random delays, a random
// palette window, fed once in one step after the window and once in steps
// of random sizes. Both palette modes must give the same bytes however the
// frames are cut into steps; with the whole clip in the window, the bytes
// must be those of computeFinishToMemory (with optimize, whose colour table
// holds only the colours written, the same canvases and delays). giflib
// reads every stream with pixels back:
// each image inside the canvas, and the delays adding up to the frames'.
#include <fuzzer/FuzzedDataProvider.h>
#include <gif_lib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "gif_memory_reader.h"
#include "finish/finish.h"
#include "finish/stream_session.h"

namespace {

using velmora::DitherKind;
using velmora::EncodeSettings;
using velmora::QuantizerKind;
using velmora::RgbaFrame;
using velmora::StreamPalette;
using velmora::StreamSession;
using velmora::TransparencyMode;

constexpr std::uint16_t kMaxSide = 40;
constexpr std::size_t kMaxFrames = 12;

// Filled once per input before the first check, so mismatch can print the settings in play without
// every helper passing them down. snprintf cuts the text at 512 bytes.
char description[512];

// Aborting makes libFuzzer treat the input as a crash and keep it; a plain return would let the
// run go on.
[[noreturn]] void mismatch(const char* what) {
  std::fprintf(stderr, "stream result is wrong: %s\n%s\n", what, description);
  std::abort();
}

void expect(bool condition, const char* what) {
  if (!condition) mismatch(what);
}

// One generated test case. frames and delays run in parallel, one entry per frame, and steps is
// never empty because makeClip draws at least one frame.
struct Clip {
  EncodeSettings settings;
  std::vector<std::vector<std::uint8_t>> frames;  // exactly the canvas each
  std::vector<std::uint16_t> delays;
  std::size_t window = 1;
  std::vector<std::size_t> steps;  // sizes of the steps after a window, taken in turn
};

// Every input gives a usable clip: once the data runs out, FuzzedDataProvider returns the low end
// of each range, so even empty input yields one frame on a 0x0 canvas.
Clip makeClip(FuzzedDataProvider& input) {
  Clip clip;
  EncodeSettings& s = clip.settings;
  // Zero is allowed for either side, which gives frames without pixels. The canvas > 0 test below
  // and the guards around the giflib reads exist for this case.
  s.width = input.ConsumeIntegralInRange<std::uint16_t>(0, kMaxSide);
  s.height = input.ConsumeIntegralInRange<std::uint16_t>(0, kMaxSide);
  s.sampleFactor = input.ConsumeIntegralInRange<std::uint32_t>(1, 12);
  if (input.ConsumeBool()) s.repeat = input.ConsumeIntegral<std::uint16_t>();
  s.transparency = input.ConsumeBool() ? TransparencyMode::Exact : TransparencyMode::First;
  s.alphaThreshold = input.ConsumeIntegral<std::uint8_t>();
  s.quantizer = input.ConsumeBool() ? QuantizerKind::Quality : QuantizerKind::NeuQuant;
  s.colors = input.ConsumeBool() ? input.ConsumeIntegralInRange<std::uint16_t>(2, 16) : 256;
  s.dither = static_cast<DitherKind>(input.ConsumeIntegralInRange<int>(0, 2));
  s.optimize = input.ConsumeBool();

  std::vector<std::uint32_t> colours(input.ConsumeIntegralInRange<std::size_t>(1, 10));
  for (std::uint32_t& colour : colours) {
    colour = input.ConsumeIntegral<std::uint32_t>();
    // The opaque step comes second and overrides this one. With evenly spread draws, half the
    // colours end opaque, a sixth fully transparent, and a third keep their random alpha for the
    // threshold to judge.
    if (input.ConsumeIntegralInRange<int>(0, 2) == 0) colour &= 0x00FFFFFF;  // fully transparent
    if (input.ConsumeBool()) colour |= 0xFF000000;                           // opaque
  }
  const std::size_t canvas = std::size_t{s.width} * s.height;
  const auto count = input.ConsumeIntegralInRange<std::size_t>(1, kMaxFrames);
  // Kept across the loop, so a repeated or patched frame starts from the pixels of the frame
  // before.
  std::vector<std::uint32_t> pixels(canvas);
  for (std::size_t f = 0; f < count; ++f) {
    // The first frame is always drawn in full, as it has no earlier frame to repeat or patch.
    const int content = f == 0 ? 2 : input.ConsumeIntegralInRange<int>(0, 2);
    if (content == 1 && canvas > 0) {
      // A run of pixels painted over the frame before.
      const auto from = input.ConsumeIntegralInRange<std::size_t>(0, canvas - 1);
      // Both ends are inclusive, so the run has at least one pixel: from 3 to 3 paints pixel 3
      // alone, hence the to + 1 in the fill.
      const auto to = input.ConsumeIntegralInRange<std::size_t>(from, canvas - 1);
      const std::uint32_t colour = colours[input.ConsumeIntegralInRange<std::size_t>(0, colours.size() - 1)];
      std::fill(pixels.begin() + static_cast<std::ptrdiff_t>(from), pixels.begin() + static_cast<std::ptrdiff_t>(to + 1),
                colour);
    } else if (content == 2) {
      for (std::size_t p = 0; p < canvas; ++p) {
        // With the data used up, drawing would return colour 0 for every pixel. A multiplicative
        // hash of the position keeps the frame varied and repeatable: with 10 colours, pixel 1
        // gives 20737779 % 10 = 9.
        const std::size_t choice = input.remaining_bytes() > 0
                                       ? input.ConsumeIntegralInRange<std::size_t>(0, colours.size() - 1)
                                       : (p * 2654435761u >> 7) % colours.size();
        pixels[p] = colours[choice];
      }
    }  // 0: the same frame again
    std::vector<std::uint8_t>& bytes = clip.frames.emplace_back(4 * canvas);
    // Lowest byte first, so red sits in bits 0 to 7 and alpha in 24 to 31: 0xFF332211 becomes 11
    // 22 33 FF. The alpha masks above rely on this order.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(pixels[i / 4] >> (8 * (i % 4)));
    // The long delays matter for sums: two of 40000 make 80000, more than the 16 bits of one GIF
    // delay can hold.
    switch (input.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: clip.delays.push_back(0); break;
      case 1: clip.delays.push_back(input.ConsumeIntegralInRange<std::uint16_t>(1, 20)); break;
      case 2: clip.delays.push_back(input.ConsumeIntegralInRange<std::uint16_t>(30000, 65535)); break;
      default: clip.delays.push_back(4); break;
    }
  }
  // The range reaches past the frame count, so some clips fit whole in the window and get compared
  // with computeFinishToMemory.
  clip.window = input.ConsumeIntegralInRange<std::size_t>(1, count + 1);
  for (std::size_t i = 0; i < count; ++i) clip.steps.push_back(input.ConsumeIntegralInRange<std::size_t>(1, 5));
  return clip;
}

// The whole stream; `steps` empty: everything after a window in one step.
std::vector<std::uint8_t> streamed(const Clip& clip, StreamPalette palette, bool inSteps) {
  // The views borrow the pixels in clip.frames, which must stay alive and unmoved until the
  // session is done. The last value is a count of pixels, not bytes.
  std::vector<RgbaFrame> views;
  for (const std::vector<std::uint8_t>& frame : clip.frames) {
    views.push_back({clip.settings.width, clip.settings.height, frame.data(), frame.size() / 4});
  }
  EncodeSettings settings = clip.settings;
  settings.streamPalette = palette;
  StreamSession session(settings);
  std::vector<std::uint8_t> out;
  std::size_t step = 0;
  for (std::size_t at = 0; at < views.size();) {
    // The window size applies as long as the session asks for a window; step sizes are used up
    // only after that. If all offered frames are taken, 7 frames with window 3 and steps 2, 5 go
    // in as 3, 2 and 2.
    const std::size_t wanted =
        session.wantsWindow() ? clip.window : inSteps ? clip.steps[step++ % clip.steps.size()] : views.size();
    const std::size_t count = std::min(views.size() - at, wanted);
    // Frames and delays are cut at the same place, so each delay stays with its frame.
    auto written = session.write(std::span(views).subspan(at, count), std::span(clip.delays).subspan(at, count));
    expect(written.hasValue(), "a step failed");
    out.insert(out.end(), written.value().bytes.begin(), written.value().bytes.end());
    // Advances by what the session took, not by what was offered; frames left over are offered
    // again on the next turn. The loop ends only because writes take frames.
    at += written.value().taken;
  }
  auto rest = session.finish();
  expect(rest.hasValue(), "the finish of the stream failed");
  out.insert(out.end(), rest.value().begin(), rest.value().end());
  return out;
}

// Checks the structure of the stream, not its colours. Fewer images than frames are accepted,
// provided the delays still add up. Call it only for a canvas with pixels.
void readBack(const Clip& clip, const std::vector<std::uint8_t>& bytes) {
  MemoryReader reader{&bytes};
  int error = 0;
  GifFileType* gif = DGifOpen(&reader, readMemory, &error);
  expect(gif != nullptr, "giflib cannot open the stream");
  expect(DGifSlurp(gif) == GIF_OK, "giflib cannot read the stream");
  std::uint64_t shown = 0;
  for (int i = 0; i < gif->ImageCount; ++i) {
    const GifImageDesc& image = gif->SavedImages[i].ImageDesc;
    expect(image.Left + image.Width <= clip.settings.width && image.Top + image.Height <= clip.settings.height,
           "an image outside the canvas");
    GraphicsControlBlock control;
    expect(DGifSavedExtensionToGCB(gif, i, &control) == GIF_OK, "an image without its graphic control");
    shown += static_cast<std::uint64_t>(control.DelayTime);
  }
  std::uint64_t wanted = 0;
  for (const std::uint16_t delay : clip.delays) wanted += delay;
  expect(shown == wanted, "the delays do not add up to the frames'");
  expect(static_cast<std::size_t>(gif->ImageCount) <= clip.frames.size(), "more images than frames");
  DGifCloseFile(gif, &error);
}

// The canvases shown after each image, RGBA over a transparent start, and
// each image's delay.
struct Shown {
  // Holds colours rather than table indices, so two streams with differently built colour tables
  // compare equal when they look the same.
  std::vector<std::vector<std::uint32_t>> canvases;
  std::vector<int> delays;
  bool operator==(const Shown&) const = default;
};

// Replays the stream as a viewer would: paint each image over the canvas, record the result, then
// apply the image's disposal.
Shown shownBy(const std::vector<std::uint8_t>& bytes) {
  MemoryReader reader{&bytes};
  int error = 0;
  GifFileType* gif = DGifOpen(&reader, readMemory, &error);
  expect(gif != nullptr, "giflib cannot open the stream");
  expect(DGifSlurp(gif) == GIF_OK, "giflib cannot read the stream");
  Shown shown;
  std::vector<std::uint32_t> canvas(static_cast<std::size_t>(gif->SWidth) * gif->SHeight, 0);
  for (int i = 0; i < gif->ImageCount; ++i) {
    const SavedImage& saved = gif->SavedImages[i];
    const GifImageDesc& d = saved.ImageDesc;
    // An image's own table takes precedence over the global one. Both may be absent, which is an
    // error only once a visible pixel needs a colour.
    const ColorMapObject* table = d.ColorMap ? d.ColorMap : gif->SColorMap;
    GraphicsControlBlock control;
    expect(DGifSavedExtensionToGCB(gif, i, &control) == GIF_OK, "an image without its graphic control");
    for (int y = 0; y < d.Height; ++y) {
      for (int x = 0; x < d.Width; ++x) {
        const int index = saved.RasterBits[y * d.Width + x];
        // Tested before the table bound, so a transparent index may lie outside the table. Without
        // transparency giflib reports -1, which no index equals.
        if (index == control.TransparentColor) continue;
        expect(table != nullptr && index < table->ColorCount, "a pixel outside its colour table");
        const GifColorType& c = table->Colors[index];
        // Red is in the high bits here, unlike in makeClip. That does no harm, since these
        // canvases are compared only with each other.
        canvas[static_cast<std::size_t>(d.Top + y) * gif->SWidth + d.Left + x] =
            0xFF000000u | std::uint32_t{c.Red} << 16 | std::uint32_t{c.Green} << 8 | c.Blue;
      }
    }
    // Recorded before disposal, which only prepares the canvas for the next image.
    shown.canvases.push_back(canvas);
    shown.delays.push_back(control.DelayTime);
    // Clears just this image's rectangle back to transparent; the other disposal modes leave the
    // canvas as painted.
    if (control.DisposalMode == DISPOSE_BACKGROUND) {
      for (int y = d.Top; y < d.Top + d.Height; ++y) {
        std::fill_n(canvas.begin() + static_cast<std::ptrdiff_t>(y) * gif->SWidth + d.Left, d.Width, 0u);
      }
    }
  }
  DGifCloseFile(gif, &error);
  return shown;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const Clip clip = makeClip(input);
  const EncodeSettings& s = clip.settings;
  std::snprintf(description, sizeof description,
                "%ux%u, %zu frames, window %zu, quantizer %d, colors %u, dither %d, transparency %d (below %u), "
                "optimize %d",
                s.width, s.height, clip.frames.size(), clip.window, static_cast<int>(s.quantizer), s.colors,
                static_cast<int>(s.dither), static_cast<int>(s.transparency), s.alphaThreshold, s.optimize);
  for (const StreamPalette palette : {StreamPalette::First, StreamPalette::Scene}) {
    // The one-step result is the reference for the run in random steps, for giflib and for the
    // comparison with the finish.
    const std::vector<std::uint8_t> whole = streamed(clip, palette, false);
    expect(streamed(clip, palette, true) == whole, "the bytes depend on the steps");
    // giflib reads no canvas without pixels.
    if (s.width > 0 && s.height > 0) readBack(clip, whole);
    if (palette == StreamPalette::First && clip.window >= clip.frames.size()) {
      velmora::FinishTask task;
      task.settings = s;
      task.frameDelays = clip.delays;
      for (const std::vector<std::uint8_t>& frame : clip.frames) task.frames.push_back({frame.data(), frame.size()});
      auto finished = velmora::computeFinishToMemory(task);
      expect(finished.hasValue(), "the finish failed");
      // giflib reads no canvas without pixels.
      const bool shownAlike = s.optimize && s.width > 0 && s.height > 0 && shownBy(finished.value()) == shownBy(whole);
      // Equal bytes always pass. Equal canvases and delays are enough only with optimize and a
      // canvas that has pixels; otherwise the bytes must match.
      expect(finished.value() == whole || shownAlike, "a window alone is not the finish's bytes, nor its frames");
    }
  }
  return 0;
}

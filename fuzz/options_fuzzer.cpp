// The whole finish under every combination of settings: random frames (few
// colours, fully transparent, partly transparent and opaque; sometimes a frame
// shorter than the canvas, sometimes one equal to the frame before) through
// computeFinishToMemory on the pool and on the calling thread alone, which
// must give the same bytes or the same failure. A stream is
// read back with giflib (DGifSlurp) and played: every image inside the
// canvas, the colour table that of the converted palette and no larger than
// `colors` needs, no opaque pixel on an entry past the palette, the delays and
// the loop count asked for, transparency as the mode promises. With
// `optimize`, the stream played frame by frame must show what the stream
// without it (cut in a few parts) shows, an image merged with the unchanged
// frames after it standing for all of them.
#include <fuzzer/FuzzedDataProvider.h>
#include <gif_lib.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "gif_memory_reader.h"
#include "convert/convert.h"
#include "finish/finish.h"
#include "gif_output/lzw.h"

namespace {

using velmora::DitherKind;
using velmora::EncodeSettings;
using velmora::Failure;
using velmora::FailureReason;
using velmora::FinishTask;
using velmora::Parts;
using velmora::QuantizerKind;
using velmora::Result;
using velmora::TransparencyMode;

using Outcome = Result<std::vector<std::uint8_t>, Failure>;
// One canvas, a pixel as red | green << 8 | blue << 16 | alpha << 24; a
// transparent pixel is 0.
using Canvas = std::vector<std::uint32_t>;

constexpr std::uint16_t kMaxSide = 48;
constexpr std::size_t kMaxFrames = 8;

// What the current input asks for and how its finish ended, printed with a mismatch.
char description[1024];
char ending[256];

[[noreturn]] void mismatch(const char* what) {
  std::fprintf(stderr, "finish result is wrong: %s\n%s\n%s\n", what, description, ending);
  std::abort();
}

void expect(bool condition, const char* what) {
  if (!condition) mismatch(what);
}

std::uint32_t rgba(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  return std::uint32_t{r} | std::uint32_t{g} << 8 | std::uint32_t{b} << 16 | std::uint32_t{a} << 24;
}

std::uint8_t alphaOf(std::uint32_t pixel) { return static_cast<std::uint8_t>(pixel >> 24); }

// The frames of one finish: each in a buffer of its exact length, so that
// AddressSanitizer sees any read beyond it. A null buffer stands for a
// detached one.
struct Animation {
  EncodeSettings settings;
  std::vector<std::unique_ptr<std::uint8_t[]>> buffers;
  std::vector<std::size_t> lengths;
  std::vector<std::uint16_t> frameDelays;
  std::size_t someParts = 2;
  unsigned budgetShare = 0;  // maxBytes as a share of the stream's size, in percent; 0 none

  std::size_t pixelCount(std::size_t frame) const { return buffers[frame] ? lengths[frame] / 4 : 0; }
  std::uint32_t pixel(std::size_t frame, std::size_t p) const {
    const std::uint8_t* at = buffers[frame].get() + 4 * p;
    return rgba(at[0], at[1], at[2], at[3]);
  }
  std::size_t canvas() const { return std::size_t{settings.width} * settings.height; }
};

// Pixels of the palette `colours` in runs; once the input runs out, a fixed
// scramble of the position keeps them varied.
void paintRuns(FuzzedDataProvider& input, std::span<std::uint32_t> pixels, std::span<const std::uint32_t> colours) {
  const auto runLength = input.ConsumeIntegralInRange<std::size_t>(1, 48);
  const std::size_t last = colours.size() - 1;
  for (std::size_t i = 0; i < pixels.size(); i += runLength) {
    const std::size_t choice = input.remaining_bytes() > 0 ? input.ConsumeIntegralInRange<std::size_t>(0, last)
                                                           : (i * 2654435761u >> 7) % colours.size();
    std::fill(pixels.begin() + static_cast<std::ptrdiff_t>(i),
              pixels.begin() + static_cast<std::ptrdiff_t>(std::min(pixels.size(), i + runLength)),
              colours[choice]);
  }
}

std::uint16_t someDelay(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return 0;
    case 1: return input.ConsumeIntegralInRange<std::uint16_t>(1, 20);
    case 2: return input.ConsumeIntegralInRange<std::uint16_t>(30000, 65535);
    default: return input.ConsumeIntegral<std::uint16_t>();
  }
}

// Mostly small, so that an input stays fast under the sanitizers; now and
// then none, when giflib reads nothing and only the outcomes are compared.
std::uint16_t someSide(FuzzedDataProvider& input) {
  const int choice = input.ConsumeIntegralInRange<int>(0, 31);
  if (choice == 0) return 0;
  return input.ConsumeIntegralInRange<std::uint16_t>(1, choice < 8 ? kMaxSide : 16);
}

Animation makeAnimation(FuzzedDataProvider& input) {
  Animation animation;
  EncodeSettings& s = animation.settings;
  s.width = someSide(input);
  s.height = someSide(input);
  s.frameRate = input.ConsumeIntegralInRange<std::uint16_t>(1, 2000);
  s.sampleFactor = input.ConsumeIntegralInRange<std::uint32_t>(1, 12);
  if (input.ConsumeBool()) s.repeat = input.ConsumeIntegral<std::uint16_t>();
  s.transparency = input.ConsumeBool() ? TransparencyMode::Exact : TransparencyMode::First;
  s.alphaThreshold = input.ConsumeIntegral<std::uint8_t>();
  s.quantizer = input.ConsumeBool() ? QuantizerKind::Quality : QuantizerKind::NeuQuant;
  s.colors = input.ConsumeBool() ? input.ConsumeIntegralInRange<std::uint16_t>(2, 16)
                                 : input.ConsumeIntegralInRange<std::uint16_t>(2, 256);
  s.dither = static_cast<DitherKind>(input.ConsumeIntegralInRange<int>(0, 2));
  s.optimize = input.ConsumeIntegralInRange<int>(0, 3) != 0;
  animation.someParts = input.ConsumeIntegralInRange<std::size_t>(2, 7);
  s.lossy = input.ConsumeBool() ? 0 : input.ConsumeIntegralInRange<std::uint8_t>(0, 100);
  if (input.ConsumeIntegralInRange<int>(0, 5) == 0) animation.budgetShare = input.ConsumeIntegralInRange<unsigned>(1, 110);

  // A few colours, so that they repeat within and across frames; alphas at
  // the threshold and just below it among them.
  std::vector<std::uint32_t> colours(input.ConsumeIntegralInRange<std::size_t>(1, 12));
  for (std::uint32_t& colour : colours) {
    const auto r = input.ConsumeIntegral<std::uint8_t>();
    const auto g = input.ConsumeIntegral<std::uint8_t>();
    const auto b = input.ConsumeIntegral<std::uint8_t>();
    std::uint8_t a = 255;
    switch (input.ConsumeIntegralInRange<int>(0, 4)) {
      case 0: a = 0; break;
      case 1: a = 255; break;
      case 2: a = input.ConsumeIntegralInRange<std::uint8_t>(1, 254); break;
      case 3: a = s.alphaThreshold; break;
      default: a = static_cast<std::uint8_t>(s.alphaThreshold - 1); break;
    }
    colour = rgba(r, g, b, a);
  }

  const std::size_t canvas = animation.canvas();
  const auto frameCount = input.ConsumeIntegralInRange<std::size_t>(1, kMaxFrames);
  const bool ownDelays = input.ConsumeBool();
  // One frame in eight animations may be short; the others finish.
  const auto shortFrame = input.ConsumeIntegralInRange<std::size_t>(0, 8 * kMaxFrames - 1);
  std::vector<std::uint32_t> previous(canvas);
  for (std::size_t f = 0; f < frameCount; ++f) {
    // Pixels past the canvas are converted but never shown.
    std::vector<std::uint32_t> pixels(canvas + 2);
    const int content = f == 0 ? 7 : input.ConsumeIntegralInRange<int>(0, 7);
    if (content <= 1) {
      std::copy(previous.begin(), previous.end(), pixels.begin());  // the same frame again
    } else if (content <= 4 && s.width > 0 && s.height > 0) {
      // The frame before with a rectangle painted over.
      std::copy(previous.begin(), previous.end(), pixels.begin());
      const auto left = input.ConsumeIntegralInRange<std::size_t>(0, s.width - 1u);
      const auto top = input.ConsumeIntegralInRange<std::size_t>(0, s.height - 1u);
      const auto width = input.ConsumeIntegralInRange<std::size_t>(1, s.width - left);
      const auto height = input.ConsumeIntegralInRange<std::size_t>(1, s.height - top);
      std::vector<std::uint32_t> patch(width * height);
      paintRuns(input, patch, colours);
      for (std::size_t y = 0; y < height; ++y)
        std::copy_n(patch.begin() + static_cast<std::ptrdiff_t>(y * width), width,
                    pixels.begin() + static_cast<std::ptrdiff_t>((top + y) * s.width + left));
    } else {
      paintRuns(input, pixels, colours);
    }
    std::copy_n(pixels.begin(), canvas, previous.begin());

    std::size_t length = 4 * canvas;
    if (f == shortFrame) {
      length = input.ConsumeBool() ? 0 : input.ConsumeIntegralInRange<std::size_t>(0, length);  // maybe too short
    } else if (input.ConsumeIntegralInRange<int>(0, 15) == 0) {
      length += input.ConsumeIntegralInRange<std::size_t>(1, 7);  // longer, maybe ragged
    }
    const bool detached = length == 0 && input.ConsumeBool();
    animation.buffers.push_back(detached ? nullptr : std::make_unique<std::uint8_t[]>(length));
    animation.lengths.push_back(length);
    if (!detached) {
      for (std::size_t i = 0; i < length; ++i)
        animation.buffers.back()[i] = static_cast<std::uint8_t>(pixels[i / 4] >> (8 * (i % 4)));
    }
    if (ownDelays) animation.frameDelays.push_back(someDelay(input));
  }
  return animation;
}

void describe(const Animation& animation) {
  const EncodeSettings& s = animation.settings;
  int at = std::snprintf(description, sizeof description,
                         "canvas %ux%u, frame rate %u, sample factor %u, repeat %d, %s transparency, threshold %u, "
                         "%s, colors %u, dither %d, optimize %d, lossy %u, budget %u%%, %zu parts on the pool, %zu "
                         "without optimize; frames (bytes, delay):",
                         s.width, s.height, s.frameRate, s.sampleFactor, s.repeat ? int{*s.repeat} : -1,
                         s.transparency == TransparencyMode::Exact ? "exact" : "first", s.alphaThreshold,
                         s.quantizer == QuantizerKind::Quality ? "quality" : "neuquant", s.colors,
                         static_cast<int>(s.dither), s.optimize, unsigned{s.lossy}, animation.budgetShare,
                         Parts::ofPool().count, animation.someParts);
  for (std::size_t f = 0; f < animation.buffers.size() && at > 0 && std::size_t(at) < sizeof description; ++f) {
    at += std::snprintf(description + at, sizeof description - std::size_t(at), " (%zu%s, %d)", animation.lengths[f],
                        animation.buffers[f] ? "" : " detached",
                        animation.frameDelays.empty() ? -1 : int{animation.frameDelays[f]});
  }
}

FinishTask taskOf(const Animation& animation, bool optimize, bool lossy = true) {
  FinishTask task;
  task.settings = animation.settings;
  task.settings.optimize = optimize;
  if (!lossy) task.settings.lossy = 0;
  task.frameDelays = animation.frameDelays;
  for (std::size_t f = 0; f < animation.buffers.size(); ++f)
    task.frames.push_back({animation.buffers[f].get(), animation.lengths[f]});
  return task;
}

bool sameOutcome(const Outcome& a, const Outcome& b) {
  if (a.hasValue() != b.hasValue()) return false;
  if (a.hasValue()) return a.value() == b.value();
  return a.error().status == b.error().status && a.error().message == b.error().message &&
         a.error().reason == b.error().reason && a.error().frame == b.error().frame;
}

// The palette the finish converts the frames to, as computeFinish reads them.
velmora::ConvertedAnimation converted(const Animation& animation) {
  std::vector<velmora::RgbaFrame> frames;
  for (std::size_t f = 0; f < animation.buffers.size(); ++f) {
    const std::size_t count = animation.pixelCount(f);
    frames.push_back({animation.settings.width, animation.settings.height,
                      count > 0 ? animation.buffers[f].get() : nullptr, count});
  }
  auto result = velmora::convertFrames(frames, animation.settings, Parts::of(1));
  expect(result.hasValue(), "the frames of a finish that succeeded convert");
  return std::move(result).value();
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};
using Gif = std::unique_ptr<GifFileType, GifCloser>;

// The loop count of the NETSCAPE2.0 block among `blocks`, if there is one.
std::optional<std::uint16_t> loopCount(const ExtensionBlock* blocks, int count) {
  for (int i = 0; i + 1 < count; ++i) {
    if (blocks[i].Function == APPLICATION_EXT_FUNC_CODE && blocks[i].ByteCount == 11 &&
        std::memcmp(blocks[i].Bytes, "NETSCAPE2.0", 11) == 0) {
      const ExtensionBlock& data = blocks[i + 1];
      expect(data.Function == CONTINUE_EXT_FUNC_CODE && data.ByteCount == 3 && data.Bytes[0] == 1,
             "looping sub-block");
      return static_cast<std::uint16_t>(data.Bytes[1] | data.Bytes[2] << 8);
    }
  }
  return std::nullopt;
}

// The colour table the writer gives `entries` colours: the next power of two, at least 2.
int tableEntriesFor(std::size_t entries) {
  return static_cast<int>(std::max<std::size_t>(2, std::bit_ceil(std::min<std::size_t>(entries, 256))));
}

struct Played {
  std::vector<Canvas> canvases;  // what shows once each image is drawn
  std::vector<unsigned> delays;  // hundredths of a second
  std::vector<bool> wholeCanvas;
};

// Reads the stream back, checks what every stream of these settings must
// hold and plays it on a canvas that starts transparent.
Played play(const std::vector<std::uint8_t>& bytes, const EncodeSettings& settings,
            const velmora::ConvertedAnimation& animation) {
  MemoryReader reader{&bytes};
  int openError = 0;
  const Gif gif(DGifOpen(&reader, readMemory, &openError));
  expect(gif != nullptr, "giflib opens the stream");
  expect(DGifSlurp(gif.get()) == GIF_OK, "giflib reads the whole stream");
  const int width = gif->SWidth;
  const int height = gif->SHeight;
  expect(width == settings.width && height == settings.height, "canvas size");
  expect(gif->ImageCount >= 1, "at least one image");

  const std::size_t entries = animation.palette.size() / 3;
  expect(entries >= 1 && entries <= settings.colors, "no more palette entries than colors");
  const ColorMapObject* table = gif->SColorMap;
  expect(table != nullptr, "a global colour table");
  expect(table->ColorCount <= tableEntriesFor(settings.colors), "colour table no larger than colors needs");
  // With optimize drawing each frame over the one before, the table holds
  // only the colours written: each a palette colour, or black (a fill entry,
  // or a transparent one past them).
  const bool ownTable = settings.optimize && !animation.restoreBackground;
  if (!ownTable) expect(table->ColorCount == tableEntriesFor(entries), "colour table for the palette");
  const std::size_t shown = ownTable ? static_cast<std::size_t>(table->ColorCount) : entries;
  for (std::size_t i = 0; i < shown; ++i) {
    const GifColorType& c = table->Colors[i];
    bool found = ownTable && c.Red == 0 && c.Green == 0 && c.Blue == 0;
    for (std::size_t k = ownTable ? 0 : i; !found && k < (ownTable ? entries : i + 1); ++k) {
      found = c.Red == animation.palette[3 * k] && c.Green == animation.palette[3 * k + 1] &&
              c.Blue == animation.palette[3 * k + 2];
    }
    expect(found, "colour table entry");
  }

  const std::optional<std::uint16_t> loops =
      loopCount(gif->SavedImages[0].ExtensionBlocks, gif->SavedImages[0].ExtensionBlockCount);
  expect(loops.has_value() == (settings.repeat != std::uint16_t{0}), "looping extension present");
  if (loops) expect(*loops == settings.repeat.value_or(0), "loop count");

  Played played;
  Canvas canvas(std::size_t(width) * height, 0);
  for (int f = 0; f < gif->ImageCount; ++f) {
    const SavedImage& image = gif->SavedImages[f];
    const GifImageDesc& d = image.ImageDesc;
    expect(d.Left >= 0 && d.Top >= 0 && d.Width >= 1 && d.Height >= 1 && d.Left + d.Width <= width &&
               d.Top + d.Height <= height,
           "image inside the canvas");
    expect(d.ColorMap == nullptr && !d.Interlace, "no local colour table, not interlaced");
    GraphicsControlBlock control{};
    expect(DGifSavedExtensionToGCB(gif.get(), f, &control) == GIF_OK, "graphic control extension");
    expect(control.DisposalMode == DISPOSE_DO_NOT || control.DisposalMode == DISPOSE_BACKGROUND, "disposal");
    expect(!control.UserInputFlag, "no user input");

    for (int y = 0; y < d.Height; ++y) {
      for (int x = 0; x < d.Width; ++x) {
        const int index = image.RasterBits[y * d.Width + x];
        if (index == control.TransparentColor) continue;
        expect(static_cast<std::size_t>(index) < shown, "a shown pixel on a palette entry");
        const GifColorType& c = table->Colors[index];
        canvas[std::size_t(d.Top + y) * width + d.Left + x] = rgba(c.Red, c.Green, c.Blue, 255);
      }
    }
    played.canvases.push_back(canvas);
    played.delays.push_back(static_cast<unsigned>(control.DelayTime));
    played.wholeCanvas.push_back(d.Left == 0 && d.Top == 0 && d.Width == width && d.Height == height);
    if (control.DisposalMode == DISPOSE_BACKGROUND) {
      for (int y = d.Top; y < d.Top + d.Height; ++y)
        std::fill_n(canvas.begin() + std::ptrdiff_t(y) * width + d.Left, d.Width, 0u);
    }
  }
  return played;
}

// The stream without optimize: one whole image per frame, the delays asked
// for, and transparency as the mode promises where the conversion makes it
// exact: below the threshold transparent and each frame alone (Exact); a
// fully transparent pixel keeps what the frame before showed, any other is
// opaque (First, where every fully transparent pixel takes the transparent
// entry: the quality quantiser, or a dithered palette).
void checkFrames(const Played& played, const Animation& input) {
  const EncodeSettings& s = input.settings;
  const std::size_t frames = input.buffers.size();
  expect(played.canvases.size() == frames, "one image per frame");
  const unsigned rateDelay = 1000u / s.frameRate / 10u;
  for (std::size_t f = 0; f < frames; ++f) {
    expect(played.wholeCanvas[f], "whole frames");
    expect(played.delays[f] == (input.frameDelays.empty() ? rateDelay : input.frameDelays[f]), "frame delay");
  }
  const std::size_t canvas = input.canvas();
  if (s.transparency == TransparencyMode::Exact) {
    for (std::size_t f = 0; f < frames; ++f)
      for (std::size_t p = 0; p < canvas; ++p)
        expect((alphaOf(played.canvases[f][p]) == 0) == (alphaOf(input.pixel(f, p)) < s.alphaThreshold),
               "exact transparency: transparent below the threshold, each frame alone");
  } else if (s.quantizer == QuantizerKind::Quality || s.dither != DitherKind::None) {
    for (std::size_t f = 0; f < frames; ++f) {
      for (std::size_t p = 0; p < canvas; ++p) {
        const std::uint32_t shown = played.canvases[f][p];
        if (alphaOf(input.pixel(f, p)) != 0) {
          expect(alphaOf(shown) == 255, "first transparency: an opaque pixel shows");
        } else {
          expect(shown == (f == 0 ? 0 : played.canvases[f - 1][p]),
                 "first transparency: a transparent pixel keeps what was shown");
        }
      }
    }
  }
}

// The optimised stream shows what the plain one shows: its images, in order,
// stand for consecutive runs of the plain frames, each run of the image's
// delay in all and showing the image's canvas throughout.
void checkOptimized(const Played& optimized, const Played& plain) {
  const std::size_t m = optimized.canvases.size();
  const std::size_t n = plain.canvases.size();
  expect(m <= n, "no more images than frames");
  expect(optimized.wholeCanvas[0], "the first image whole");
  // matches[j][i]: images j.. stand for frames i.. (0 no, 1 yes, 2 unknown).
  std::vector<std::vector<int>> matches(m + 1, std::vector<int>(n + 1, 2));
  for (std::size_t j = 0; j <= m; ++j) matches[j][n] = j == m;
  for (std::size_t i = 0; i < n; ++i) matches[m][i] = 0;
  for (std::size_t j = m; j-- > 0;) {
    for (std::size_t i = n; i-- > 0;) {
      int found = 0;
      unsigned delay = 0;
      for (std::size_t k = i; k < n && !found; ++k) {
        if (plain.canvases[k] != optimized.canvases[j]) break;
        delay += plain.delays[k];
        if (delay > optimized.delays[j]) break;
        if (delay == optimized.delays[j] && matches[j + 1][k + 1] == 1) found = 1;
      }
      matches[j][i] = found;
    }
  }
  expect(matches[0][0] == 1, "the optimised stream shows what the plain one shows");
}

// The lossy stream shows, image by image, transparency exactly where the
// lossless one does, and each pixel an image wrote at most twice the
// level's bound (the most a pixel that stands out from its neighbours may
// take) farther from its frame's true colour than the lossless pixel. A
// pixel counts as written where either stream's canvas changed with the
// image (every pixel of the first); images are matched to frames one to
// one unless frames were merged, when only the first is.
void checkWithinBound(const Played& lossy, const Played& lossless, const Animation& animation, unsigned level) {
  expect(lossy.canvases.size() == lossless.canvases.size(), "as many images with loss as without");
  const std::uint32_t bound = 2 * velmora::lzwLossBound(level);
  const std::size_t matched = lossy.canvases.size() == animation.buffers.size() ? lossy.canvases.size() : 1;
  const auto rgbOf = [](std::uint32_t c, std::uint8_t* out) {
    out[0] = std::uint8_t(c);
    out[1] = std::uint8_t(c >> 8);
    out[2] = std::uint8_t(c >> 16);
  };
  for (std::size_t f = 0; f < lossy.canvases.size(); ++f) {
    expect(lossy.delays[f] == lossless.delays[f], "the same delays with loss");
    for (std::size_t p = 0; p < lossy.canvases[f].size(); ++p) {
      const std::uint32_t a = lossy.canvases[f][p];
      const std::uint32_t b = lossless.canvases[f][p];
      expect(alphaOf(a) == alphaOf(b), "loss keeps transparency");
      if (f >= matched || alphaOf(a) == 0 || p >= animation.pixelCount(f)) continue;
      const bool written = f == 0 || a != lossy.canvases[f - 1][p] || b != lossless.canvases[f - 1][p];
      if (!written) continue;
      std::uint8_t ca[3];
      std::uint8_t cb[3];
      std::uint8_t truth[3];
      rgbOf(a, ca);
      rgbOf(b, cb);
      rgbOf(animation.pixel(f, p), truth);
      expect(velmora::lzwColourDistance(truth, ca) <= velmora::lzwColourDistance(truth, cb) + bound,
             "a lossy pixel within the bound of its true colour");
    }
  }
}

// A stream giflib reads whole, of the canvas asked for.
void checkReadable(const std::vector<std::uint8_t>& bytes, const EncodeSettings& settings) {
  MemoryReader reader{&bytes};
  int openError = 0;
  const Gif gif(DGifOpen(&reader, readMemory, &openError));
  expect(gif != nullptr && DGifSlurp(gif.get()) == GIF_OK, "giflib reads the whole budgeted stream");
  expect(gif->SWidth == settings.width && gif->SHeight == settings.height && gif->ImageCount >= 1,
         "the budgeted stream's canvas and images");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const Animation animation = makeAnimation(input);
  const EncodeSettings& s = animation.settings;
  describe(animation);

  const FinishTask task = taskOf(animation, s.optimize);
  const Outcome pooled = velmora::computeFinishToMemory(task, Parts::ofPool());
  expect(sameOutcome(pooled, velmora::computeFinishToMemory(task, Parts::of(1))),
         "the same outcome on the calling thread alone");

  // The outcome: a first frame of no width with pixels is refused; else the
  // first frame shorter than the canvas fails the finish.
  const std::size_t canvas = animation.canvas();
  std::optional<std::size_t> firstShort;
  bool anyPixels = false;
  for (std::size_t f = 0; f < animation.buffers.size(); ++f) {
    anyPixels = anyPixels || animation.pixelCount(f) > 0;
    if (!firstShort && animation.pixelCount(f) < canvas) firstShort = f;
  }
  std::snprintf(ending, sizeof ending, "the finish %s%s", pooled.hasValue() ? "succeeded" : "failed: ",
                pooled.hasValue() ? "" : pooled.error().message.c_str());
  if (s.width == 0 && anyPixels) {
    expect(!pooled.hasValue() && pooled.error().reason == FailureReason::None, "no width with pixels refused");
  } else if (firstShort) {
    expect(!pooled.hasValue() && pooled.error().reason == FailureReason::FrameTooShort &&
               pooled.error().frame == firstShort,
           "the first short frame fails the finish");
  } else {
    expect(pooled.hasValue(), "the finish succeeds");
  }

  // A budget: met, or out of reach; one the stream meets changes nothing.
  if (animation.budgetShare > 0 && pooled.hasValue()) {
    FinishTask budgeted = task;
    budgeted.settings.maxBytes = std::max<std::uint64_t>(1, pooled.value().size() * animation.budgetShare / 100);
    const Outcome fitted = velmora::computeFinishToMemory(budgeted, Parts::of(animation.someParts));
    if (fitted.hasValue()) {
      expect(fitted.value().size() <= budgeted.settings.maxBytes, "the budgeted stream fits");
      if (animation.budgetShare >= 100) expect(fitted.value() == pooled.value(), "a budget met changes nothing");
      if (canvas > 0) checkReadable(fitted.value(), s);
    } else {
      expect(fitted.error().reason == FailureReason::TooLarge && animation.budgetShare < 100,
             "a budget out of reach fails with TooLarge");
    }
  }

  // The lossless stream, which the lossy one must stay near.
  std::optional<Outcome> lossless;
  if (s.lossy > 0) {
    lossless = velmora::computeFinishToMemory(taskOf(animation, s.optimize, false), Parts::of(animation.someParts));
    expect(lossless->hasValue() == pooled.hasValue(), "the same outcome without loss");
    if (!lossless->hasValue()) expect(sameOutcome(*lossless, pooled), "the same failure without loss");
  }
  const Outcome& exact = lossless ? *lossless : pooled;

  // Without optimize, cut in a few parts: any difference the cut makes shows
  // as a difference from the optimised stream.
  std::optional<Outcome> plain;
  if (s.optimize) {
    plain = velmora::computeFinishToMemory(taskOf(animation, false, false), Parts::of(animation.someParts));
    expect(plain->hasValue() == pooled.hasValue(), "the same outcome without optimize");
    if (!plain->hasValue()) expect(sameOutcome(*plain, pooled), "the same failure without optimize");
  }
  if (!pooled.hasValue() || canvas == 0) return 0;

  const velmora::ConvertedAnimation palette = converted(animation);
  const Played shown = play(exact.value(), s, palette);
  if (lossless) checkWithinBound(play(pooled.value(), s, palette), shown, animation, s.lossy);
  if (!plain) {
    checkFrames(shown, animation);
    return 0;
  }
  const Played plainShown = play(plain->value(), s, palette);
  checkFrames(plainShown, animation);
  checkOptimized(shown, plainShown);
  return 0;
}

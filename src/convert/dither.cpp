#include "convert/dither.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "base/allocate.h"
#include "convert/colour_cache.h"

namespace velmora {
namespace {

// Bayer's 8 x 8 threshold matrix, 0 to 63.
constexpr std::array<std::array<std::uint8_t, 8>, 8> kBayer = {{
    {0, 32, 8, 40, 2, 34, 10, 42},
    {48, 16, 56, 24, 50, 18, 58, 26},
    {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22},
    {3, 35, 11, 43, 1, 33, 9, 41},
    {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},
    {63, 31, 55, 23, 61, 29, 53, 21},
}};

std::uint8_t clampLevel(int value) noexcept { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }

struct Context {
  std::span<const std::uint8_t> rgb;
  const PaletteSearch& search;
  const DitherOptions& options;
  const std::array<int, 4 * PaletteSearch::kMaxEntries>& sixteenthsOf;
  FinishControl* control;

  int channel(std::uint8_t index, int c) const noexcept { return rgb[3 * std::size_t{index} + c]; }
  const int* sixteenths(std::uint8_t index) const noexcept { return sixteenthsOf.data() + 4 * std::size_t{index}; }
  bool transparent(const std::uint8_t* pixel) const noexcept {
    return options.transparentIndex && pixel[3] < options.alphaThreshold;
  }
  bool stopped() const noexcept { return control != nullptr && control->stopRequested(); }
};

// A colour cache of each range of frames the ordered dither runs through: at
// most 2^18 colours (2 MiB), so content whose colours never repeat keeps
// a small one.
constexpr unsigned kOrderedCacheBits = 18;

// The ordered choice for one colour at every threshold: `near` below `cut`
// (0 to 64), `far` from there on. Packed as near | far << 8 | cut << 16 for
// the colour cache, so each colour of a frame is worked out once.
std::uint32_t orderedChoice(const Context& context, const std::uint8_t* pixel) noexcept {
  const int colour[3] = {pixel[0], pixel[1], pixel[2]};
  const std::uint8_t near = context.search.nearest(pixel[0], pixel[1], pixel[2]);
  int offset[3];
  for (int c = 0; c < 3; ++c) offset[c] = colour[c] - context.channel(near, c);
  if (offset[0] == 0 && offset[1] == 0 && offset[2] == 0) return near;
  // The entry nearest to the colour mirrored through itself from `near`,
  // the mirror moved farther out (twice, four times, ...) while that is
  // still `near`: in a sparse palette the entry beyond may be far away.
  std::uint8_t far = near;
  for (int scale = 1; scale <= 256 && far == near; scale *= 2) {
    far = context.search.nearest(clampLevel(colour[0] + scale * offset[0]), clampLevel(colour[1] + scale * offset[1]),
                                 clampLevel(colour[2] + scale * offset[2]));
  }
  if (far == near) return near;
  int along = 0;  // offset . (far - near)
  int span = 0;   // |far - near|^2
  for (int c = 0; c < 3; ++c) {
    const int step = context.channel(far, c) - context.channel(near, c);
    along += offset[c] * step;
    span += step * step;
  }
  // `far` at threshold t when (t + 1/2) / 64 < along / span, that is when
  // t < ceil((128 along - span) / (2 span)).
  const int excess = 128 * along - span;
  const int cut = excess <= 0 ? 0 : std::min(64, (excess + 2 * span - 1) / (2 * span));
  return std::uint32_t{near} | std::uint32_t{far} << 8 | static_cast<std::uint32_t>(cut) << 16;
}

std::uint8_t orderedIndex(std::uint32_t choice, unsigned threshold) noexcept {
  return static_cast<std::uint8_t>(threshold < (choice >> 16) ? choice >> 8 : choice);
}

// Rows between two looks at the stop request: a few thousand pixels.
std::size_t rowsPerCheck(std::size_t width) noexcept { return std::max<std::size_t>(1, 4096 / std::max<std::size_t>(width, 1)); }

// False when stopped or out of memory for the colour cache.
bool orderedFrame(const Context& context, const RgbaFrame& frame, const RgbaFrame* previous,
                  const std::vector<std::uint8_t>* previousImage, ColourCache& cache, std::uint8_t* out) noexcept {
  const std::size_t width = frame.width;
  const std::size_t checkEvery = rowsPerCheck(width);
  // Pixels the frame before has at the same place; its indices hold.
  const std::size_t shared = previous ? std::min(previous->pixelCount, frame.pixelCount) : 0;
  for (std::size_t rowStart = 0, y = 0; rowStart < frame.pixelCount; rowStart += width, ++y) {
    if (y % checkEvery == 0 && context.stopped()) return false;
    const std::size_t length = std::min(width, frame.pixelCount - rowStart);
    const auto& thresholds = kBayer[y & 7];
    std::uint32_t lastColour = 0;
    std::uint32_t lastChoice = 0;
    bool haveLast = false;
    for (std::size_t x = 0; x < length; ++x) {
      const std::size_t j = rowStart + x;
      const std::uint8_t* pixel = frame.pixels + 4 * j;
      std::uint32_t colour;
      std::memcpy(&colour, pixel, sizeof colour);
      if (j < shared) {
        std::uint32_t before;
        std::memcpy(&before, previous->pixels + 4 * j, sizeof before);
        if (before == colour) {
          out[j] = (*previousImage)[j];
          continue;
        }
      }
      if (context.transparent(pixel)) {
        out[j] = *context.options.transparentIndex;
        continue;
      }
      if (!haveLast || colour != lastColour) {
        if (const auto cached = cache.findValue(colour)) {
          lastChoice = *cached;
        } else {
          lastChoice = orderedChoice(context, pixel);
          if (!cache.insertValue(colour, lastChoice)) return false;
        }
        lastColour = colour;
        haveLast = true;
      }
      out[j] = orderedIndex(lastChoice, thresholds[x & 7]);
    }
  }
  return true;
}

// `errors` holds two rows of (width + 2) x 4 sixteenths: this row's and the
// next's, one spare column on each side; the fourth channel of each pixel is
// padding that stays 0, so the channels go as one vector. False when stopped.
bool floydSteinbergFrame(const Context& context, const RgbaFrame& frame, std::vector<int>& errors,
                         std::uint8_t* out) noexcept {
  const std::size_t width = frame.width;
  const std::size_t checkEvery = rowsPerCheck(width);
  const std::size_t stride = 4 * (width + 2);
  int* current = errors.data();
  int* next = errors.data() + stride;
  std::fill(errors.begin(), errors.end(), 0);
  for (std::size_t rowStart = 0, y = 0; rowStart < frame.pixelCount; rowStart += width, ++y) {
    if (y % checkEvery == 0 && context.stopped()) return false;
    const std::size_t length = std::min(width, frame.pixelCount - rowStart);
    const bool forward = y % 2 == 0;
    std::fill(next, next + stride, 0);
    // Columns shifted by one: the spare columns take what falls off the row.
    const std::ptrdiff_t ahead = forward ? 4 : -4;
    for (std::size_t step = 0; step < length; ++step) {
      const std::size_t x = forward ? step : length - 1 - step;
      const std::size_t j = rowStart + x;
      const std::uint8_t* pixel = frame.pixels + 4 * j;
      if (context.transparent(pixel)) {
        out[j] = *context.options.transparentIndex;
        continue;
      }
      int* const here = current + 4 * (x + 1);
      int* const below = next + 4 * (x + 1);
      // The error stays whole within half a range beyond either end, so a
      // colour inside the palette's span keeps its mean; beyond, it is
      // capped, or a colour the palette cannot reach would pile it up.
      const int colour[4] = {pixel[0], pixel[1], pixel[2], 0};
      int value[4];
      int level[4];
      for (int c = 0; c < 4; ++c) {
        value[c] = std::clamp(colour[c] * 16 + here[c], -128 * 16, 383 * 16);
        level[c] = std::clamp((value[c] + 8) >> 4, 0, 255);
      }
      const std::uint8_t index = context.search.nearest(static_cast<std::uint8_t>(level[0]),
                                                        static_cast<std::uint8_t>(level[1]),
                                                        static_cast<std::uint8_t>(level[2]));
      out[j] = index;
      const int* const entry = context.sixteenths(index);
      for (int c = 0; c < 4; ++c) {
        const int error = value[c] - entry[c];
        const int right = error * 7 / 16;
        const int belowBehind = error * 3 / 16;
        const int straightBelow = error * 5 / 16;
        here[ahead + c] += right;
        below[-ahead + c] += belowBehind;
        below[c] += straightBelow;
        below[ahead + c] += error - right - belowBehind - straightBelow;  // all of it passed on
      }
    }
    std::swap(current, next);
  }
  return true;
}

}  // namespace

Result<std::vector<std::vector<std::uint8_t>>, EncodeError> ditherFrames(std::span<const RgbaFrame> frames,
                                                                         std::span<const std::uint8_t> rgb,
                                                                         const PaletteSearch& search,
                                                                         const DitherOptions& options, Parts parts,
                                                                         FinishControl* control) {
  if (rgb.size() / 3 < search.entryCount()) return fail(EncodeError::of(EncodeErrorKind::ArgumentTooSmall));
  for (const RgbaFrame& frame : frames) {
    if (frame.width == 0 && frame.pixelCount != 0) {
      return fail(EncodeError::of(EncodeErrorKind::ZeroWidthWithPixels));
    }
  }
  std::vector<std::vector<std::uint8_t>> images;
  // Every entry's channels in sixteenths, and a 0 for the padding channel.
  std::array<int, 4 * PaletteSearch::kMaxEntries> sixteenths{};
  if (!tryAllocate([&] { images.resize(frames.size()); })) {
    return fail(EncodeError::of(EncodeErrorKind::OutOfMemory));
  }
  for (std::size_t i = 0; i < search.entryCount(); ++i) {
    for (std::size_t c = 0; c < 3; ++c) sixteenths[4 * i + c] = 16 * rgb[3 * i + c];
  }
  const Context context{rgb, search, options, sixteenths, control};
  std::atomic<bool> outOfMemory = false;
  std::atomic<bool> stopped = false;
  std::atomic<std::size_t> done = 0;
  const auto finished = [&] {
    const std::size_t count = done.fetch_add(1, std::memory_order_relaxed) + 1;
    if (control != nullptr) control->progress(FinishPhase::Indexing, count, frames.size());
  };
  // Each image is first touched by the thread that fills it.
  const auto sizeImage = [&](std::size_t f) {
    if (tryAllocate([&] { images[f].resize(frames[f].pixelCount); })) return true;
    outOfMemory = true;
    return false;
  };
  const auto going = [&] { return !outOfMemory.load(std::memory_order_relaxed) && !stopped.load(std::memory_order_relaxed); };
  if (options.mode == DitherMode::Ordered) {
    ThreadPool::shared().forEachRange(frames.size(), parts.count, [&](std::size_t begin, std::size_t end) {
      ColourCache cache;
      if (!cache.init(kOrderedCacheBits)) {
        outOfMemory = true;
        return;
      }
      for (std::size_t f = begin; f < end && going(); ++f) {
        if (!sizeImage(f)) return;
        // Within the range the frame before is done, so its indices can be
        // reused where its rows lie the same.
        const bool reuse = f > begin && frames[f - 1].width == frames[f].width;
        if (!orderedFrame(context, frames[f], reuse ? &frames[f - 1] : nullptr, reuse ? &images[f - 1] : nullptr,
                          cache, images[f].data())) {
          (context.stopped() ? stopped : outOfMemory) = true;
          return;
        }
        finished();
      }
    });
  } else {
    // Frames go one at a time to whichever thread is free: a frame is
    // diffused on its own, so the images do not depend on who took it.
    std::atomic<std::size_t> nextFrame = 0;
    const std::size_t slots = std::min(parts.count, frames.size());
    ThreadPool::shared().forEachRange(slots, slots, [&](std::size_t, std::size_t) {
      std::vector<int> errors;
      for (std::size_t f; going() && (f = nextFrame.fetch_add(1, std::memory_order_relaxed)) < frames.size();) {
        if (!sizeImage(f)) return;
        if (!tryAllocate([&] { errors.resize(8 * (std::size_t{frames[f].width} + 2)); })) {
          outOfMemory = true;
          return;
        }
        if (!floydSteinbergFrame(context, frames[f], errors, images[f].data())) {
          stopped = true;
          return;
        }
        finished();
      }
    });
  }
  if (outOfMemory) return fail(EncodeError::of(EncodeErrorKind::OutOfMemory));
  if (stopped) return fail(EncodeError::of(EncodeErrorKind::Stopped));
  return images;
}

}  // namespace velmora

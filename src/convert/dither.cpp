#include "convert/dither.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "base/allocate.h"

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

  int channel(std::uint8_t index, int c) const noexcept { return rgb[3 * std::size_t{index} + c]; }
  bool transparent(const std::uint8_t* pixel) const noexcept {
    return options.transparentIndex && pixel[3] < options.alphaThreshold;
  }
};

// The ordered choice for one colour at a threshold of 0 to 63.
std::uint8_t orderedIndex(const Context& context, const std::uint8_t* pixel, unsigned threshold) noexcept {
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
  // `far` when (threshold + 1/2) / 64 < along / span.
  return static_cast<int>(2 * threshold + 1) * span < 128 * along ? far : near;
}

void orderedFrame(const Context& context, const RgbaFrame& frame, const RgbaFrame* previous,
                  const std::vector<std::uint8_t>* previousImage, std::uint8_t* out) noexcept {
  const std::size_t width = frame.width;
  // Pixels the frame before has at the same place; its indices hold.
  const std::size_t shared = previous ? std::min(previous->pixelCount, frame.pixelCount) : 0;
  for (std::size_t rowStart = 0, y = 0; rowStart < frame.pixelCount; rowStart += width, ++y) {
    const std::size_t length = std::min(width, frame.pixelCount - rowStart);
    const auto& thresholds = kBayer[y & 7];
    for (std::size_t x = 0; x < length; ++x) {
      const std::size_t j = rowStart + x;
      const std::uint8_t* pixel = frame.pixels + 4 * j;
      if (j < shared && std::memcmp(pixel, previous->pixels + 4 * j, 4) == 0) {
        out[j] = (*previousImage)[j];
      } else if (context.transparent(pixel)) {
        out[j] = *context.options.transparentIndex;
      } else {
        out[j] = orderedIndex(context, pixel, thresholds[x & 7]);
      }
    }
  }
}

// `errors` holds two rows of (width + 2) x 3 sixteenths: this row's and the
// next's, one spare column on each side.
void floydSteinbergFrame(const Context& context, const RgbaFrame& frame, std::vector<int>& errors,
                         std::uint8_t* out) noexcept {
  const std::size_t width = frame.width;
  const std::size_t stride = 3 * (width + 2);
  int* current = errors.data();
  int* next = errors.data() + stride;
  std::fill(errors.begin(), errors.end(), 0);
  for (std::size_t rowStart = 0, y = 0; rowStart < frame.pixelCount; rowStart += width, ++y) {
    const std::size_t length = std::min(width, frame.pixelCount - rowStart);
    const bool forward = y % 2 == 0;
    std::fill(next, next + stride, 0);
    for (std::size_t step = 0; step < length; ++step) {
      const std::size_t x = forward ? step : length - 1 - step;
      const std::size_t j = rowStart + x;
      const std::uint8_t* pixel = frame.pixels + 4 * j;
      if (context.transparent(pixel)) {
        out[j] = *context.options.transparentIndex;
        continue;
      }
      // Columns shifted by one: the spare columns take what falls off the row.
      const std::size_t here = 3 * (x + 1);
      const std::size_t ahead = forward ? here + 3 : here - 3;
      const std::size_t behind = forward ? here - 3 : here + 3;
      // The error stays whole within half a range beyond either end, so a
      // colour inside the palette's span keeps its mean; beyond, it is
      // capped, or a colour the palette cannot reach would pile it up.
      int value[3];
      for (int c = 0; c < 3; ++c) value[c] = std::clamp(pixel[c] * 16 + current[here + c], -128 * 16, 383 * 16);
      const auto level = [](int v) { return static_cast<std::uint8_t>(std::clamp((v + 8) >> 4, 0, 255)); };
      const std::uint8_t index = context.search.nearest(level(value[0]), level(value[1]), level(value[2]));
      out[j] = index;
      for (int c = 0; c < 3; ++c) {
        const int error = value[c] - context.channel(index, c) * 16;
        const int right = error * 7 / 16;
        const int belowBehind = error * 3 / 16;
        const int below = error * 5 / 16;
        current[ahead + c] += right;
        next[behind + c] += belowBehind;
        next[here + c] += below;
        next[ahead + c] += error - right - belowBehind - below;  // all of it passed on
      }
    }
    std::swap(current, next);
  }
}

}  // namespace

Result<std::vector<std::vector<std::uint8_t>>, EncodeError> ditherFrames(std::span<const RgbaFrame> frames,
                                                                         std::span<const std::uint8_t> rgb,
                                                                         const PaletteSearch& search,
                                                                         const DitherOptions& options, Parts parts) {
  if (rgb.size() / 3 < search.entryCount()) return fail(EncodeError::of(EncodeErrorKind::ArgumentTooSmall));
  for (const RgbaFrame& frame : frames) {
    if (frame.width == 0 && frame.pixelCount != 0) {
      return fail(EncodeError::of(EncodeErrorKind::ZeroWidthWithPixels));
    }
  }
  std::vector<std::vector<std::uint8_t>> images;
  if (!tryAllocate([&] { images.resize(frames.size()); })) {
    return fail(EncodeError::of(EncodeErrorKind::OutOfMemory));
  }
  const Context context{rgb, search, options};
  std::atomic<bool> outOfMemory = false;
  ThreadPool::shared().forEachRange(frames.size(), parts.count, [&](std::size_t begin, std::size_t end) {
    std::vector<int> errors;
    for (std::size_t f = begin; f < end && !outOfMemory; ++f) {
      const RgbaFrame& frame = frames[f];
      // Each image is first touched by the thread that fills it.
      if (!tryAllocate([&] { images[f].resize(frame.pixelCount); })) {
        outOfMemory = true;
        return;
      }
      if (options.mode == DitherMode::Ordered) {
        // Within the range the frame before is done, so its indices can be
        // reused where its rows lie the same.
        const bool reuse = f > begin && frames[f - 1].width == frame.width;
        orderedFrame(context, frame, reuse ? &frames[f - 1] : nullptr, reuse ? &images[f - 1] : nullptr,
                     images[f].data());
      } else {
        if (!tryAllocate([&] { errors.resize(6 * (std::size_t{frame.width} + 2)); })) {
          outOfMemory = true;
          return;
        }
        floydSteinbergFrame(context, frame, errors, images[f].data());
      }
    }
  });
  if (outOfMemory) return fail(EncodeError::of(EncodeErrorKind::OutOfMemory));
  return images;
}

}  // namespace velmora

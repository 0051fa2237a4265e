/*
 * Copies every sampleFactor-th pixel of every sampleFactor-th row of each frame into one buffer,
 * with alpha flattened to 0 or 255. collectSamples turns the frames' sample counts into byte
 * offsets, allocates once, and has pool tasks fill separate slices, so they need no lock.
 * sampleCountOf and the loops of sampleFrame must keep the same pixels: one sample more would run
 * into the next frame's slice.
 */
#include "convert/sampling.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace velmora {
namespace {

constexpr std::size_t kBytesPerPixel = 4;

Unexpected<EncodeError> outOfMemory() {
  return fail(EncodeError::of(EncodeErrorKind::OutOfMemory));
}

// Rounds up through the remainder, as adding divisor - 1 first could wrap for a large value.
std::size_t ceilDivide(std::size_t value, std::size_t divisor) noexcept {
  return value / divisor + (value % divisor != 0 ? 1 : 0);
}

// Writes the frame's samples in pixel order; `out` has room for exactly
// sampleCountOf(...) samples.
void sampleFrame(const RgbaFrame& frame, std::uint32_t width, std::uint32_t sampleFactor,
                 std::uint8_t transparentBelow,
                 std::uint8_t* out) noexcept {
  const std::size_t pixelCount = frame.pixelCount;
  if (pixelCount == 0) return;
  const std::size_t rowCount = ceilDivide(pixelCount, width);
  for (std::size_t row = 0;;) {
    const std::size_t rowStart = row * width;  // at most pixelCount
    // The last row may be short: 10 pixels at width 4 make 3 rows, the last of 2 pixels.
    const std::size_t rowLength = std::min<std::size_t>(width, pixelCount - rowStart);
    const std::uint8_t* pixel = frame.pixels + rowStart * kBytesPerPixel;
    // rowLength is at least 1 here, so the subtraction cannot wrap; 5 pixels at factor 2 give 3
    // columns: 0, 2 and 4.
    const std::size_t columns = (rowLength - 1) / sampleFactor + 1;
    const std::size_t pixelStep = std::size_t{sampleFactor} * kBytesPerPixel;
    for (std::size_t c = 0;;) {
      if (pixel[3] < transparentBelow) {
        std::memset(out, 0, 4);
      } else {
        out[0] = pixel[0];
        out[1] = pixel[1];
        out[2] = pixel[2];
        out[3] = 255;
      }
      out += 4;
      if (++c == columns) break;  // no step past the row's end
      pixel += pixelStep;
    }
    // Compares the rows left, so row never steps past the end or wraps under a large factor.
    if (rowCount - row <= sampleFactor) break;
    row += sampleFactor;
  }
}

}  // namespace

std::size_t sampleCountOf(std::size_t pixelCount, std::uint32_t width,
                          std::uint32_t sampleFactor) noexcept {
  if (pixelCount == 0) return 0;
  const std::size_t fullRows = pixelCount / width;
  const std::size_t lastRowLength = pixelCount % width;
  std::size_t count = ceilDivide(fullRows, sampleFactor) * ceilDivide(width, sampleFactor);
  // The partial row has index fullRows and counts only if that is a multiple of the factor. With
  // 10 pixels, width 4 and factor 2, the full rows give 1 * 2 samples and row 2 adds 1, so 3.
  if (lastRowLength != 0 && fullRows % sampleFactor == 0) {
    count += ceilDivide(lastRowLength, sampleFactor);
  }
  return count;
}

Result<SampleBuffer, EncodeError> collectSamples(std::span<const RgbaFrame> frames,
                                                 std::uint32_t width, std::uint32_t sampleFactor,
                                                 Parts parts, std::uint8_t transparentBelow) {
  // Byte offset of each frame's samples; the total is checked in 64 bits, so
  // a 32-bit size_t never wraps.
  std::unique_ptr<std::size_t[]> offsets(new (std::nothrow) std::size_t[frames.size() + 1]);
  if (!offsets) return outOfMemory();
  constexpr std::uint64_t kAddressable =
      std::min<std::uint64_t>(std::numeric_limits<std::size_t>::max(),
                              static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()));
  std::uint64_t total = 0;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    offsets[f] = static_cast<std::size_t>(total);
    const std::uint64_t bytes =
        std::uint64_t{sampleCountOf(frames[f].pixelCount, width, sampleFactor)} * kBytesPerPixel;
    // Comparing with the room left keeps the sum itself from overflowing.
    if (bytes > kAddressable - total) return outOfMemory();
    total += bytes;
  }
  offsets[frames.size()] = static_cast<std::size_t>(total);

  SampleBuffer samples;
  samples.size = static_cast<std::size_t>(total);
  // At least one byte is requested, so a null pointer here means only a failed allocation, even
  // with no samples.
  samples.bytes.reset(new (std::nothrow) std::uint8_t[std::max<std::size_t>(samples.size, 1)]);
  if (!samples.bytes) return outOfMemory();

  std::uint8_t* const base = samples.bytes.get();
  ThreadPool::shared().forEachRange(frames.size(), parts.count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t f = begin; f < end; ++f) {
      sampleFrame(frames[f], width, sampleFactor, transparentBelow, base + offsets[f]);
    }
  });
  return samples;
}

}  // namespace velmora

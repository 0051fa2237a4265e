// The sampling pass: the pixels of every frame that train the palette.
// Internal to the conversion; exposed for its tests and benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/failure.h"
#include "base/result.h"
#include "base/thread_pool.h"
#include "convert/convert.h"

namespace velmora {

// The samples of a whole animation, 4 bytes each (red, green, blue, then 255,
// or 0, 0, 0, 0 for a fully transparent pixel). Left uninitialised until the
// sampling pass writes every byte.
struct SampleBuffer {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;
  std::span<const std::uint8_t> view() const noexcept { return {bytes.get(), size}; }
};

// How many pixels of a frame of `pixelCount` pixels the sampling rule keeps:
// pixel j lies at row j / width and column j % width, and is kept when both
// are multiples of sampleFactor. width and sampleFactor are at least 1 when
// pixelCount is not 0. Never more than pixelCount.
std::size_t sampleCountOf(std::size_t pixelCount, std::uint32_t width,
                          std::uint32_t sampleFactor) noexcept;

// The sampling pass over `parts` contiguous ranges of whole frames on the
// shared pool. Each frame's samples land at a fixed offset, so the buffer is
// the same byte for byte whatever `parts` is. A pixel whose alpha is below
// `transparentBelow` is sampled as transparent.
Result<SampleBuffer, EncodeError> collectSamples(std::span<const RgbaFrame> frames,
                                                 std::uint32_t width, std::uint32_t sampleFactor,
                                                 Parts parts, std::uint8_t transparentBelow = 1);

}  // namespace velmora

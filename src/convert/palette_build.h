// The steps of palette construction behind convertFrames: the sampling pass
// and index assignment with its colour cache. Internal to the conversion;
// exposed for its tests and benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "binding/failure.h"
#include "binding/result.h"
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
// the same byte for byte whatever `parts` is.
Result<SampleBuffer, EncodeError> collectSamples(std::span<const RgbaFrame> frames,
                                                 std::uint32_t width, std::uint32_t sampleFactor,
                                                 std::size_t parts);

// Open-addressing map from a 32-bit colour (the pixel's four bytes) to its
// palette index. Each slot packs an occupied flag, the index and the colour
// into 64 bits, so an empty slot is 0 and every colour, 0 included, fits.
class ColourCache {
 public:
  // False when the table cannot be allocated.
  bool init() noexcept;

  std::optional<std::uint8_t> find(std::uint32_t colour) const noexcept {
    for (std::size_t slot = home(colour);; slot = (slot + 1) & mask_) {
      const std::uint64_t entry = slots_[slot];
      if (entry == 0) return std::nullopt;
      if (static_cast<std::uint32_t>(entry) == colour) {
        return static_cast<std::uint8_t>(entry >> 32);
      }
    }
  }

  // For a colour not yet present. False when growing the table failed.
  bool insert(std::uint32_t colour, std::uint8_t index) noexcept;

 private:
  static constexpr unsigned kInitialBits = 12;
  static constexpr unsigned kMaxBits = 32;  // every 32-bit colour fits
  static constexpr std::uint64_t kOccupied = std::uint64_t{1} << 40;

  std::size_t home(std::uint32_t colour) const noexcept {
    // Fibonacci hashing: the top bits of the product mix all colour bytes.
    const std::uint32_t mixed = colour * 0x9E3779B1u;
    return static_cast<std::size_t>(mixed >> (32 - bits_)) & mask_;
  }
  void place(std::uint64_t entry) noexcept;
  bool grow() noexcept;

  std::unique_ptr<std::uint64_t[]> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
  unsigned bits_ = 0;
};

struct IndexedFrames {
  std::vector<std::vector<std::uint8_t>> images;
  std::optional<std::uint8_t> transparentIndex;
};

// Gives every pixel, frames in order, the index `lookup(red, green, blue,
// alpha)` returns for its colour, asking once per distinct colour. The first
// fully transparent colour met fixes the transparent index.
template <class Lookup>
Result<IndexedFrames, EncodeError> assignIndices(std::span<const RgbaFrame> frames,
                                                 Lookup&& lookup) {
  const auto outOfMemory = [] { return fail(EncodeError::of(EncodeErrorKind::OutOfMemory)); };
  IndexedFrames result;
  ColourCache cache;
  try {
    result.images.reserve(frames.size());
    for (const RgbaFrame& frame : frames) result.images.emplace_back(frame.pixelCount);
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  } catch (const std::length_error&) {
    return outOfMemory();
  }
  if (!cache.init()) return outOfMemory();

  // Runs of one colour skip even the cache.
  bool havePrevious = false;
  std::uint32_t previousColour = 0;
  std::uint8_t previousIndex = 0;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    const std::uint8_t* pixel = frames[f].pixels;
    std::uint8_t* out = result.images[f].data();
    const std::size_t count = frames[f].pixelCount;
    for (std::size_t j = 0; j < count; ++j, pixel += 4) {
      std::uint32_t colour;
      std::memcpy(&colour, pixel, sizeof colour);
      if (!havePrevious || colour != previousColour) {
        if (const auto cached = cache.find(colour)) {
          previousIndex = *cached;
        } else {
          previousIndex = lookup(pixel[0], pixel[1], pixel[2], pixel[3]);
          if (pixel[3] == 0 && !result.transparentIndex) result.transparentIndex = previousIndex;
          if (!cache.insert(colour, previousIndex)) return outOfMemory();
        }
        previousColour = colour;
        havePrevious = true;
      }
      out[j] = previousIndex;
    }
  }
  return result;
}

}  // namespace velmora

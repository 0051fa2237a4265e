// The steps of palette construction behind convertFrames: the sampling pass
// and index assignment with its colour cache. Internal to the conversion;
// exposed for its tests and benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "base/failure.h"
#include "base/result.h"
#include "convert/convert.h"
#include "base/thread_pool.h"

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
                                                 std::size_t parts, std::uint8_t transparentBelow = 1);

// Open-addressing map from a 32-bit colour (the pixel's four bytes) to its
// palette index. Each slot packs an occupied flag, the index and the colour
// into 64 bits, so an empty slot is 0 and every colour, 0 included, fits.
class ColourCache {
 public:
  static constexpr unsigned kMaxBits = 32;  // every 32-bit colour fits
  // What a piece on the pool holds at most: 64 KiB, 4096 colours.
  static constexpr unsigned kPieceBits = 13;

  // False when the table cannot be allocated. A table of `limitBits` bits
  // that is half full is emptied instead of grown: what it forgets is looked
  // up again, to the same index. A bounded table starts at 16 KiB and, when
  // half full, doubles only if since it last grew a colour was found in it
  // for every 32 added; else it is emptied. On content whose colours never
  // repeat (noise) it stays small.
  bool init(unsigned limitBits = kMaxBits) noexcept;

  std::optional<std::uint8_t> find(std::uint32_t colour) noexcept {
    for (std::size_t slot = home(colour);; slot = (slot + 1) & mask_) {
      const std::uint64_t entry = slots_[slot];
      if (entry == 0) return std::nullopt;
      if (static_cast<std::uint32_t>(entry) == colour) {
        ++hits_;
        return static_cast<std::uint8_t>(entry >> 32);
      }
    }
  }

  // For a colour not yet present. False when growing the table failed.
  bool insert(std::uint32_t colour, std::uint8_t index) noexcept;

 private:
  static constexpr unsigned kInitialBits = 12;
  static constexpr unsigned kBoundedInitialBits = 11;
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
  std::size_t hits_ = 0;  // since the table last grew
  std::size_t added_ = 0;  // since the table last grew
  unsigned bits_ = 0;
  unsigned limitBits_ = kMaxBits;
};

struct IndexedFrames {
  std::vector<std::vector<std::uint8_t>> images;
  std::optional<std::uint8_t> transparentIndex;
};

namespace indexing {

// What one piece of the work met: its first fully transparent colour's index
// and where it was (frame, then pixel), and whether its cache ran out of
// memory.
struct PieceOutcome {
  std::optional<std::uint8_t> transparentIndex;
  std::size_t transparentFrame = 0;
  std::size_t transparentPixel = 0;
  bool outOfMemory = false;

  bool transparentBefore(const PieceOutcome& other) const noexcept {
    if (!transparentIndex) return false;
    if (!other.transparentIndex) return true;
    return transparentFrame != other.transparentFrame ? transparentFrame < other.transparentFrame
                                                      : transparentPixel < other.transparentPixel;
  }
};

// `count` pixels of one frame into `out`, given the same pixels of the frame
// before (the first `previousCount` exist there) and their indices. The
// look-up result depends on the colour alone, so every way of answering (the
// same pixel of the frame before, the same colour as the pixel before, a
// cache hit, a look-up) gives the same index. The first fully transparent
// colour of the piece is always met by a look-up: a pixel equal to one met
// before in the piece is not the first.
template <class Lookup>
void indexPixels(const std::uint8_t* pixel, const std::uint8_t* previousPixel,
                 const std::uint8_t* previousOut, std::size_t previousCount, std::size_t count,
                 std::uint8_t* out, std::size_t frame, std::size_t firstPixel, ColourCache& own,
                 Lookup& lookup, PieceOutcome& outcome) noexcept {
  // Pixels in blocks of one cache line of indices: a block that did not
  // change since the frame before takes its indices whole.
  constexpr std::size_t kBlock = 64;
  std::uint32_t previousColour = 0;
  std::uint8_t previousIndex = 0;
  bool havePrevious = false;
  for (std::size_t j = 0; j < count;) {
    if (j + kBlock <= previousCount && std::memcmp(pixel, previousPixel + 4 * j, 4 * kBlock) == 0) {
      std::memcpy(out + j, previousOut + j, kBlock);
      j += kBlock;
      pixel += 4 * kBlock;
      continue;
    }
    for (const std::size_t blockEnd = std::min(count, j + kBlock); j < blockEnd; ++j, pixel += 4) {
      std::uint32_t colour;
      std::memcpy(&colour, pixel, sizeof colour);
      if (j < previousCount) {
        std::uint32_t before;
        std::memcpy(&before, previousPixel + 4 * j, sizeof before);
        if (before == colour) {
          out[j] = previousOut[j];
          continue;
        }
      }
      if (havePrevious && colour == previousColour) {
        out[j] = previousIndex;
        continue;
      }
      if (const auto cached = own.find(colour)) {
        previousIndex = *cached;
      } else {
        previousIndex = lookup(pixel[0], pixel[1], pixel[2], pixel[3]);
        if (pixel[3] == 0 && !outcome.transparentIndex) {
          outcome.transparentIndex = previousIndex;
          outcome.transparentFrame = frame;
          outcome.transparentPixel = firstPixel + j;
        }
        if (!own.insert(colour, previousIndex)) {
          outcome.outOfMemory = true;
          return;
        }
      }
      previousColour = colour;
      havePrevious = true;
      out[j] = previousIndex;
    }
  }
}

// Pixels [from, to) of every frame, frames in order, with one cache of at
// most `cacheBits` bits.
template <class Lookup>
void indexRegion(std::span<const RgbaFrame> frames, std::span<std::vector<std::uint8_t>> images,
                 std::size_t from, std::size_t to, unsigned cacheBits, Lookup& lookup,
                 PieceOutcome& outcome) noexcept {
  ColourCache own;
  if (!own.init(cacheBits)) {
    outcome.outOfMemory = true;
    return;
  }
  for (std::size_t f = 0; f < frames.size() && !outcome.outOfMemory; ++f) {
    const std::size_t end = std::min(to, frames[f].pixelCount);
    if (end <= from) continue;
    const std::size_t previousEnd = f > 0 ? std::clamp(frames[f - 1].pixelCount, from, end) : from;
    const bool havePrevious = previousEnd > from;
    indexPixels(frames[f].pixels + 4 * from, havePrevious ? frames[f - 1].pixels + 4 * from : nullptr,
                havePrevious ? images[f - 1].data() + from : nullptr, previousEnd - from, end - from,
                images[f].data() + from, f, from, own, lookup, outcome);
  }
}

}  // namespace indexing

// Sizes every image, on the pool: the first touch of their pages is spread
// over the threads too. False when memory ran out.
inline bool allocateImages(std::span<const RgbaFrame> frames,
                           std::vector<std::vector<std::uint8_t>>& images, std::size_t parts) {
  try {
    images.resize(frames.size());
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  std::atomic<bool> failed = false;
  ThreadPool::shared().forEachRange(frames.size(), parts, [&](std::size_t begin, std::size_t end) {
    try {
      for (std::size_t f = begin; f < end; ++f) images[f].resize(frames[f].pixelCount);
    } catch (const std::bad_alloc&) {
      failed = true;
    } catch (const std::length_error&) {
      failed = true;
    }
  });
  return !failed;
}

// Gives every pixel, frames in order, the index `lookup(red, green, blue,
// alpha)` returns for its colour; the first fully transparent colour met fixes
// the transparent index.
//
// With `parts` 1 everything runs on the calling thread and each distinct
// colour is looked up once. With more, on the shared pool, the pixel
// positions are cut into `parts` equal ranges, each indexed through all
// frames in order with a colour cache of its own, so each range meets the
// colours of its own part of the picture. `lookup` must then be safe to call
// from several threads. Either way a pixel that did not change since the
// frame before takes that frame's index (most do), and the look-up result
// depends on the colour alone, so the images are those of the serial order;
// the transparent index is that of the range whose first transparent pixel
// comes first in frame order. On the pool, images made ahead by
// allocateImages (one per frame) are used; otherwise they are made here.
template <class Lookup>
Result<IndexedFrames, EncodeError> assignIndices(
    std::span<const RgbaFrame> frames, Lookup&& lookup, std::size_t parts = 1,
    std::vector<std::vector<std::uint8_t>> madeAhead = {}) {
  using indexing::PieceOutcome;
  const auto outOfMemory = [] { return fail(EncodeError::of(EncodeErrorKind::OutOfMemory)); };
  IndexedFrames result;
  if (parts <= 1 || frames.empty()) {
    try {
      result.images.reserve(frames.size());
      for (const RgbaFrame& frame : frames) result.images.emplace_back(frame.pixelCount);
    } catch (const std::bad_alloc&) {
      return outOfMemory();
    } catch (const std::length_error&) {
      return outOfMemory();
    }
    PieceOutcome outcome;
    indexing::indexRegion(frames, std::span(result.images), 0, SIZE_MAX, ColourCache::kMaxBits, lookup,
                          outcome);
    if (outcome.outOfMemory) return outOfMemory();
    result.transparentIndex = outcome.transparentIndex;
    return result;
  }
  parts = std::min(parts, ThreadPool::kMaxParts);
  result.images = std::move(madeAhead);
  if (result.images.size() != frames.size() && !allocateImages(frames, result.images, parts)) {
    return outOfMemory();
  }
  const std::span<std::vector<std::uint8_t>> images(result.images);

  std::size_t positions = 0;
  for (const RgbaFrame& frame : frames) positions = std::max(positions, frame.pixelCount);
  // Ranges start on whole cache lines of the index images.
  constexpr std::size_t kLine = 64;
  const std::size_t lines = positions / kLine + 1;
  parts = std::min(parts, lines);
  std::unique_ptr<PieceOutcome[]> outcomes(new (std::nothrow) PieceOutcome[parts]);
  if (!outcomes) return outOfMemory();
  ThreadPool::shared().forEachRange(parts, parts, [&](std::size_t firstPiece, std::size_t endPiece) {
    for (std::size_t piece = firstPiece; piece < endPiece; ++piece) {
      const std::size_t from = shareEnd(lines, piece, parts) * kLine;
      const std::size_t to = piece + 1 == parts ? SIZE_MAX : shareEnd(lines, piece + 1, parts) * kLine;
      indexing::indexRegion(frames, images, from, to, ColourCache::kPieceBits, lookup, outcomes[piece]);
    }
  });
  const PieceOutcome* first = &outcomes[0];
  for (std::size_t piece = 0; piece < parts; ++piece) {
    if (outcomes[piece].outOfMemory) return outOfMemory();
    if (outcomes[piece].transparentBefore(*first)) first = &outcomes[piece];
  }
  result.transparentIndex = first->transparentIndex;
  return result;
}

}  // namespace velmora

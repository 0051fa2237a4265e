// Index assignment: every pixel of every frame gets the palette index of its
// colour, with shortcuts for pixels unchanged since the frame before, runs of
// one colour and a colour cache. Internal to the conversion; exposed for its
// tests and benchmarks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "base/failure.h"
#include "base/result.h"
#include "base/thread_pool.h"
#include "convert/colour_cache.h"
#include "convert/convert.h"

namespace velmora {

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
bool allocateImages(std::span<const RgbaFrame> frames,
                    std::vector<std::vector<std::uint8_t>>& images, std::size_t parts);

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

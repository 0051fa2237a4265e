// Index assignment: every pixel of every frame gets the palette index of its
// colour, with shortcuts for pixels unchanged since the frame before, runs of
// one colour and a colour cache. Internal to the conversion; exposed for its
// tests and benchmarks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "base/allocate.h"
#include "base/failure.h"
#include "base/result.h"
#include "base/thread_pool.h"
#include "convert/colour_cache.h"
#include "convert/convert.h"

namespace velmora {

// One image per frame: the palette index of each of its pixels.
using IndexImages = std::vector<std::vector<std::uint8_t>>;

struct IndexedFrames {
  IndexImages images;
  std::optional<std::uint8_t> transparentIndex;
};

// One image per frame, of the frame's pixel count, sized on the pool: the
// first touch of their pages is spread over the threads too. Images of
// `storage`, when given, are reused (their contents are not kept).
Result<IndexImages, EncodeError> makeIndexImages(std::span<const RgbaFrame> frames, Parts parts,
                                                 IndexImages storage = {});

namespace indexing {

// Pixels [firstPixel, firstPixel + count) of frame `frame`, and the same
// positions of the frame before: the first `previousCount` of them exist
// there, with the indices they got.
struct PixelSlice {
  const std::uint8_t* pixels = nullptr;
  const std::uint8_t* previousPixels = nullptr;
  const std::uint8_t* previousIndices = nullptr;
  std::size_t previousCount = 0;
  std::size_t count = 0;
  std::uint8_t* out = nullptr;  // count indices
  std::size_t frame = 0;
  std::size_t firstPixel = 0;
};

// What one piece of the work met: its first fully transparent colour's index
// and where it was (frame, then pixel), and whether its cache ran out of
// memory.
struct PieceOutcome {
  std::optional<std::uint8_t> transparentIndex;
  std::size_t transparentFrame = 0;
  std::size_t transparentPixel = 0;
  bool outOfMemory = false;

  bool transparentBefore(const PieceOutcome& other) const noexcept;
};

// The pixel positions cut into at most `parts` pieces, each a range of
// positions through all frames. Ranges start on whole cache lines of the
// index images; the last is open-ended. With one part the single piece keeps
// an unbounded cache, so each distinct colour is looked up once; with more,
// each piece's cache is bounded, to what its own part of the picture uses.
struct Pieces {
  std::size_t count = 1;
  std::size_t lines = 1;
  unsigned cacheBits = ColourCache::kMaxBits;

  static Pieces of(std::span<const RgbaFrame> frames, Parts parts) noexcept;
  std::size_t from(std::size_t piece) const noexcept;
  std::size_t to(std::size_t piece) const noexcept;
};

// The transparent index of the piece whose first transparent pixel comes
// first in frame order; a failure when any piece ran out of memory.
Result<std::optional<std::uint8_t>, EncodeError> transparentIndexOf(
    std::span<const PieceOutcome> outcomes);

// The slice's pixels into `slice.out`. The look-up result depends on the
// colour alone, so every way of answering (the same pixel of the frame
// before, the same colour as the pixel before, a cache hit, a look-up) gives
// the same index. The first fully transparent colour of the piece is always
// met by a look-up: a pixel equal to one met before in the piece is not the
// first.
template <class Lookup>
void indexPixels(const PixelSlice& slice, ColourCache& own, Lookup& lookup,
                 PieceOutcome& outcome) noexcept {
  const std::uint8_t* pixel = slice.pixels;
  const std::uint8_t* const previousPixel = slice.previousPixels;
  const std::uint8_t* const previousOut = slice.previousIndices;
  const std::size_t previousCount = slice.previousCount;
  const std::size_t count = slice.count;
  std::uint8_t* const out = slice.out;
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
          outcome.transparentFrame = slice.frame;
          outcome.transparentPixel = slice.firstPixel + j;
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

// Pixels [from, to) of frames [first, end), in order, with the piece's own
// cache; frame first - 1, when there is one, already has its image. Kept out
// of the pool's range runner: inlined there, its loop compiles to more
// instructions.
template <class Lookup>
[[gnu::noinline]] void indexRegion(std::span<const RgbaFrame> frames,
                                   std::span<std::vector<std::uint8_t>> images, std::size_t first,
                                   std::size_t end, std::size_t from, std::size_t to, ColourCache& own,
                                   Lookup& lookup, PieceOutcome& outcome) noexcept {
  for (std::size_t f = first; f < end && !outcome.outOfMemory; ++f) {
    const std::size_t stop = std::min(to, frames[f].pixelCount);
    if (stop <= from) continue;
    const std::size_t previousEnd = f > 0 ? std::clamp(frames[f - 1].pixelCount, from, stop) : from;
    const bool havePrevious = previousEnd > from;
    const PixelSlice slice{
        .pixels = frames[f].pixels + 4 * from,
        .previousPixels = havePrevious ? frames[f - 1].pixels + 4 * from : nullptr,
        .previousIndices = havePrevious ? images[f - 1].data() + from : nullptr,
        .previousCount = previousEnd - from,
        .count = stop - from,
        .out = images[f].data() + from,
        .frame = f,
        .firstPixel = from,
    };
    indexPixels(slice, own, lookup, outcome);
  }
}

}  // namespace indexing

// Gives every pixel, frames in order, the index `lookup(red, green, blue,
// alpha)` returns for its colour, and finds the transparent index: that of
// the first fully transparent colour met. The frames may be indexed in runs,
// one run after another, so that a caller holds the images of only some
// frames at a time.
//
// The pixel positions are cut into at most `parts` pieces, each indexed
// through the frames in order with a colour cache of its own, kept from one
// run to the next, so each piece meets the colours of its own part of the
// picture; with more than one part they run on the shared pool, and `lookup`
// must be safe to call from several threads. A pixel that did not change
// since the frame before takes that frame's index (most do), and the look-up
// result depends on the colour alone, so the images are those of the serial
// order whatever `parts` is and however the frames are cut into runs.
class IndexAssignment {
 public:
  static Result<IndexAssignment, EncodeError> create(std::span<const RgbaFrame> frames, Parts parts);

  // Frames [first, end) into their images, sized to their frames' pixel
  // counts; the image of frame first - 1, when there is one, is still that
  // frame's.
  template <class Lookup>
  void index(std::span<const RgbaFrame> frames, std::span<std::vector<std::uint8_t>> images,
             std::size_t first, std::size_t end, Lookup& lookup) noexcept {
    const auto indexPieces = [&](std::size_t firstPiece, std::size_t endPiece) {
      for (std::size_t piece = firstPiece; piece < endPiece; ++piece) {
        indexing::indexRegion(frames, images, first, end, pieces_.from(piece), pieces_.to(piece),
                              caches_[piece], lookup, outcomes_[piece]);
      }
    };
    ThreadPool::shared().forEachRange(pieces_.count, pieces_.count, indexPieces);
  }

  // Whether it cuts frames like these with `parts` as it cuts those it was
  // made for: then it may index them too, after restart.
  bool cutsAlike(std::span<const RgbaFrame> frames, Parts parts) const noexcept;

  // For further frames, from their first: what the frames before met is
  // forgotten but for the caches (a colour in one is not met again).
  void restart() noexcept;

  // Whether a piece's cache ran out of memory: the assignment then fails.
  bool failed() const noexcept;

  // The transparent index of the frames indexed so far, or the failure.
  Result<std::optional<std::uint8_t>, EncodeError> transparentIndex() const {
    return indexing::transparentIndexOf(outcomes_);
  }

 private:
  indexing::Pieces pieces_;
  std::vector<ColourCache> caches_;
  std::vector<indexing::PieceOutcome> outcomes_;
};

// Every frame at once into `images` (from makeIndexImages for the same
// frames); returns the transparent index.
template <class Lookup>
Result<std::optional<std::uint8_t>, EncodeError> assignIndicesInto(
    std::span<const RgbaFrame> frames, std::span<std::vector<std::uint8_t>> images,
    Lookup&& lookup, Parts parts) {
  VELMORA_TRY_ASSIGN(assignment, IndexAssignment::create(frames, parts));
  assignment.index(frames, images, 0, frames.size(), lookup);
  return assignment.transparentIndex();
}

// makeIndexImages, then assignIndicesInto.
template <class Lookup>
Result<IndexedFrames, EncodeError> assignIndices(std::span<const RgbaFrame> frames, Lookup&& lookup,
                                                 Parts parts) {
  VELMORA_TRY_ASSIGN(images, makeIndexImages(frames, parts));
  VELMORA_TRY_ASSIGN(transparentIndex, assignIndicesInto(frames, std::span(images), lookup, parts));
  return IndexedFrames{std::move(images), transparentIndex};
}

}  // namespace velmora

// The quality quantiser: one palette from every pixel of every frame.
//
// 1. A histogram of the opaque colours of all frames. The pool cuts it into
//    ranges of pixel positions (then of frames), each walking its positions
//    through the frames and adding a colour once per run of frames it lasts,
//    so an unchanged block costs one comparison; the pieces' tables are
//    merged pairwise. It holds exact colours while there are at most
//    kHistogramCells distinct ones; beyond that, colours are merged into
//    cells one bit per channel coarser at a time (a cell keeps its pixel
//    count and colour sums, so its mean is exact), until at most
//    kCoarseCells cells remain. The level reached is that of the whole
//    animation whatever the cut: a piece or a pair that overflows at a level
//    means the whole overflows there too. A table holds at most 2 MiB (of
//    exact colours or of cells); pieces have at least 2^20 pixels.
// 2. With no more colours than the palette has room for, they are the
//    palette. Otherwise Wu's variance-minimising cuts on a 32 x 32 x 32
//    moment grid give the first colours, and weighted k-means (Lloyd) passes
//    over the histogram's entries refine them; an entry left without
//    colours is reseeded at the colour with the largest weighted error.
//
// Everything is integer arithmetic, or doubles in a fixed order (Wu's cut
// criterion), over entries sorted by colour: the palette is the same for
// every cut of the pool and on every processor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/cpu_features.h"
#include "base/failure.h"
#include "base/finish_control.h"
#include "base/result.h"
#include "base/thread_pool.h"
#include "convert/convert.h"

namespace velmora {

struct QualityPaletteOptions {
  unsigned colors = 256;            // 2 to 256 entries, the transparent one included
  bool reserveTransparent = false;  // a transparent entry even when no pixel is transparent
  // A transparent entry when the colours do not all fit anyway, for frames
  // that store only what changed.
  bool transparentWhenReduced = false;
  std::uint8_t alphaThreshold = 1;  // alpha below it is transparent; 1: only alpha 0
};

struct QualityPalette {
  std::vector<std::uint8_t> rgb;  // red, green, blue per entry, at most `colors` entries
  // The last entry, black: present when a pixel is transparent or one was
  // reserved. No opaque colour is given it.
  std::optional<std::uint8_t> transparentIndex;
};

// ArgumentTooSmall / ArgumentTooLarge for colors outside 2..256, or for more
// than 2^40 pixels in all; OutOfMemory when the histogram cannot be had.
// Frames may hold any pixel count; all their pixels are read. A control, when
// given, is asked whether to stop once a frame of each histogram piece and
// before each k-means pass (then: Stopped).
Result<QualityPalette, EncodeError> buildQualityPalette(std::span<const RgbaFrame> frames,
                                                        const QualityPaletteOptions& options,
                                                        Parts parts = Parts::ofPool(),
                                                        FinishControl* control = nullptr);

namespace quality {

// Distinct colours the histogram keeps before it coarsens, and cells it
// keeps at a coarser level (level 3 has 2^15 cells, so it always fits).
inline constexpr std::size_t kHistogramCells = std::size_t{1} << 17;
inline constexpr std::size_t kCoarseCells = std::size_t{1} << 15;

// One histogram entry: the pixels of a colour (level 0) or of a cell (the
// channels' top 8 - level bits), with their colour sums.
struct HistogramEntry {
  std::uint32_t key;  // red << 16 | green << 8 | blue, each shifted right by the level
  std::uint64_t count;
  std::uint64_t red;
  std::uint64_t green;
  std::uint64_t blue;
  friend bool operator==(const HistogramEntry&, const HistogramEntry&) = default;
};

struct Histogram {
  unsigned level = 0;                   // bits dropped per channel
  std::vector<HistogramEntry> entries;  // sorted by key
  bool transparent = false;             // some pixel is below the alpha threshold
};

// k-means' comparison of a colour with every mean has an AVX2 copy (SSE2 has
// no four-lane 32-bit multiply). The copies give the same palette;
// buildQualityPalette runs the fastest the processor can, and
// buildPaletteWith the one given (one that canRun), for tests.
Result<QualityPalette, EncodeError> buildPaletteWith(CodeCopy copy, std::span<const RgbaFrame> frames,
                                                     const QualityPaletteOptions& options, Parts parts,
                                                     FinishControl* control = nullptr);

// Step 1 alone, for tests and benchmarks; `cellLimit` replaces
// kHistogramCells (at least kCoarseCells).
Result<Histogram, EncodeError> buildHistogram(std::span<const RgbaFrame> frames, std::uint8_t alphaThreshold,
                                              Parts parts, std::size_t cellLimit = kHistogramCells,
                                              FinishControl* control = nullptr);

}  // namespace quality
}  // namespace velmora

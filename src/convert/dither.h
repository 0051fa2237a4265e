// Dithered index images: every pixel of every frame to a palette index.
//
// Ordered: an 8 x 8 Bayer threshold picks, per pixel, between the colour's
// nearest entry and the entry on the far side of the colour from it, in the
// proportion of the colour's position between the two. A colour that is in
// the palette stays exact, and the choice depends only on the colour and the
// pixel position, so a pixel that did not change keeps its index from frame
// to frame. The proportion plays the role of a strength: it follows the
// palette's spacing wherever the colour is, no constant to tune.
//
// The choice depends only on the colour and the threshold, so it is worked
// out once per colour (a colour cache holds the nearest entry, the far one
// and the threshold where one gives way to the other).
//
// Floyd-Steinberg: error diffusion (7, 3, 5, 1 sixteenths) in serpentine
// rows, left to right on even rows, in integer sixteenths of a level; a
// transparent pixel takes no error and passes none on. The error is kept
// whole (up to half a range beyond the ends), so a flat colour keeps its mean.
// The three channels go as one vector of four (16-bit lanes of an SSE2
// register where there is one, the same integers).
//
// The ordered dither runs over pieces of pixel positions on the pool, each
// through every frame in order (a pixel unchanged since the frame before
// keeps its index, so only the first frame and the changes are worked out);
// Floyd-Steinberg hands frames to the threads, each frame diffused on its
// own. All arithmetic is integer, so the images are the same for every cut
// and on every processor.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/failure.h"
#include "base/finish_control.h"
#include "base/result.h"
#include "base/thread_pool.h"
#include "convert/convert.h"
#include "convert/palette_search.h"

namespace velmora {

enum class DitherMode : std::uint8_t { Ordered, FloydSteinberg };

struct DitherOptions {
  DitherMode mode = DitherMode::Ordered;
  std::uint8_t alphaThreshold = 1;  // alpha below it is transparent; 1: only alpha 0
  // Given to transparent pixels; absent, they are mapped by their colour.
  std::optional<std::uint8_t> transparentIndex;
};

// Into `images`, one per frame of that frame's pixel count (makeIndexImages
// makes them), rows of the frame's width. `rgb` is the palette `search` was
// made from. Fails with ArgumentTooSmall when the images do not match the
// frames, ZeroWidthWithPixels for a frame 0 pixels wide that has pixels,
// OutOfMemory when a row of errors or a colour cache cannot be had. A
// control, when given, is asked every few thousand pixels whether to stop
// (then: Stopped) and told of each frame done (Indexing), from the threads at
// work.
Result<void, EncodeError> ditherInto(std::span<const RgbaFrame> frames, std::span<std::vector<std::uint8_t>> images,
                                     std::span<const std::uint8_t> rgb, const PaletteSearch& search,
                                     const DitherOptions& options, Parts parts = Parts::ofPool(),
                                     FinishControl* control = nullptr);

// How the dither does its work; every way gives the same images. It finds
// a colour's nearest entry by the search's fine lists or by its coarse ones
// (nearestByCoarse): Cheaper takes the coarse ones for few pixels
// (PaletteSearch::coarsePays). Floyd-Steinberg's arithmetic goes as one vector
// of the four channels where SSE2 is there (every x86-64 processor), one
// channel at a time elsewhere or when `vectorLanes` is false. ditherInto
// takes the defaults; the others are for tests.
enum class NearestWay : std::uint8_t { Cheaper, Lists, Coarse };

struct DitherWay {
  NearestWay nearest = NearestWay::Cheaper;
  bool vectorLanes = true;
};

Result<void, EncodeError> ditherIntoBy(DitherWay way, std::span<const RgbaFrame> frames,
                                       std::span<std::vector<std::uint8_t>> images, std::span<const std::uint8_t> rgb,
                                       const PaletteSearch& search, const DitherOptions& options,
                                       Parts parts = Parts::ofPool(), FinishControl* control = nullptr);

// makeIndexImages, then ditherInto; OutOfMemory also when an image cannot be
// had.
Result<std::vector<std::vector<std::uint8_t>>, EncodeError> ditherFrames(std::span<const RgbaFrame> frames,
                                                                         std::span<const std::uint8_t> rgb,
                                                                         const PaletteSearch& search,
                                                                         const DitherOptions& options,
                                                                         Parts parts = Parts::ofPool(),
                                                                         FinishControl* control = nullptr);

}  // namespace velmora

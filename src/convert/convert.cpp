#include "convert/convert.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include "base/allocate.h"
#include "base/thread_pool.h"
#include "convert/index_assignment.h"
#include "convert/dither.h"
#include "convert/neuquant.h"
#include "convert/palette_reduce.h"
#include "convert/palette_search.h"
#include "convert/quality_quantizer.h"
#include "convert/sampling.h"

namespace velmora {

struct PaletteMapping::State {
  std::uint8_t transparentBelow = 1;
  bool exact = false;
  DitherKind dither = DitherKind::None;
  // The default quantiser without dither maps by its own search, then through
  // the reduction to `colors`, if any.
  std::unique_ptr<NeuQuant> neuquant;
  std::vector<std::uint8_t> neuquantPalette;        // its entries before any reduction
  std::optional<std::uint8_t> neuquantTransparent;  // exact: the transparent pixels' own entry
  std::optional<std::array<std::uint8_t, 256>> reduction;
  // Otherwise: the nearest entry of the final palette, dithered when asked.
  std::vector<std::uint8_t> palette;
  std::optional<std::uint8_t> transparentIndex;
  std::optional<PaletteSearch> search;  // absent for a palette of the transparent entry alone
  // The assignment of the frames mapped so far: its caches carry each
  // piece's colours from one map to the next.
  std::optional<IndexAssignment> assignment;
};

PaletteMapping::PaletteMapping() noexcept = default;
PaletteMapping::~PaletteMapping() = default;
PaletteMapping::PaletteMapping(PaletteMapping&&) noexcept = default;
PaletteMapping& PaletteMapping::operator=(PaletteMapping&&) noexcept = default;

namespace {

constexpr std::size_t kBytesPerPixel = 4;

Unexpected<EncodeError> outOfMemory() {
  return fail(EncodeError::of(EncodeErrorKind::OutOfMemory));
}

// Whether any pixel of any frame has an alpha below `limit`.
bool anyAlphaBelow(std::span<const RgbaFrame> frames, std::uint8_t limit, Parts parts) {
  std::atomic<bool> found = false;
  ThreadPool::shared().forEachRange(frames.size(), parts.count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t f = begin; f < end && !found.load(std::memory_order_relaxed); ++f) {
      const std::uint8_t* pixel = frames[f].pixels;
      for (std::size_t j = 0; j < frames[f].pixelCount; ++j, pixel += kBytesPerPixel) {
        if (pixel[3] < limit) {
          found = true;
          break;
        }
      }
    }
  });
  return found;
}

// The palette entry nearest to (r, g, b) other than `excluded`; the first of equals.
std::uint8_t nearestOtherEntry(std::span<const std::uint8_t> palette, std::uint8_t excluded,
                               std::uint8_t r, std::uint8_t g, std::uint8_t b) noexcept {
  unsigned best = UINT_MAX;
  std::uint8_t bestIndex = excluded == 0 ? 1 : 0;
  for (std::size_t i = 0; i + 2 < palette.size() && i / 3 < 256; i += 3) {
    const auto index = static_cast<std::uint8_t>(i / 3);
    if (index == excluded) continue;
    const auto distance = static_cast<unsigned>(std::abs(palette[i] - r) + std::abs(palette[i + 1] - g) +
                                                std::abs(palette[i + 2] - b));
    if (distance < best) {
      best = distance;
      bestIndex = index;
    }
  }
  return bestIndex;
}

// The size of the reusable index images: the canvas, unless no frame is as
// long. A longer frame (its buffer holds more than the canvas) grows the
// image it is given.
std::size_t reusableImagePixels(std::span<const RgbaFrame> frames) noexcept {
  std::size_t largest = 0;
  for (const RgbaFrame& frame : frames) largest = std::max(largest, frame.pixelCount);
  const std::uint64_t canvas = std::uint64_t{frames[0].width} * frames[0].height;
  return static_cast<std::size_t>(std::min<std::uint64_t>(canvas, largest));
}

// Half the parts, an odd count rounded up: the frames of one run when the
// images suffice, one run compressed while the next is indexed.
std::size_t halfOfParts(Parts parts) noexcept { return (parts.count + 1) / 2; }

// Index images held at once while frames are handed to a taker: at most a
// tenth of the input's bytes, an even count of at most two runs of half the
// parts (one compressed while the other is indexed), at least two (a frame
// and the one before it), and no more than the frames.
std::size_t imagesHeldAtOnce(std::span<const RgbaFrame> frames, Parts parts) noexcept {
  constexpr std::uint64_t kShareOfInput = 10;
  std::uint64_t input = 0;
  for (const RgbaFrame& frame : frames) input += std::uint64_t{frame.pixelCount} * kBytesPerPixel;
  const std::uint64_t fit = input / kShareOfInput / std::max<std::size_t>(reusableImagePixels(frames), 1);
  const std::uint64_t run = std::clamp<std::uint64_t>(fit / 2, 1, halfOfParts(parts));
  return static_cast<std::size_t>(std::min<std::uint64_t>(2 * run, frames.size()));
}

// Images for imagesHeldAtOnce frames, sized on the pool: the first touch of
// their pages is spread over the threads.
Result<IndexImages, EncodeError> makeReusableImages(std::span<const RgbaFrame> frames, Parts parts) {
  const std::size_t pixels = reusableImagePixels(frames);
  IndexImages images;
  // Room for every frame's image to come back, so returning one never allocates.
  if (!tryAllocate([&] {
        images.reserve(frames.size());
        images.resize(imagesHeldAtOnce(frames, parts));
      })) {
    return outOfMemory();
  }
  std::atomic<bool> failed = false;
  ThreadPool::shared().forEachRange(images.size(), parts.count, [&](std::size_t begin, std::size_t end) {
    if (!tryAllocate([&] {
          for (std::size_t i = begin; i < end; ++i) images[i].resize(pixels);
        })) {
      failed = true;
    }
  });
  if (failed) return outOfMemory();
  return images;
}

// Frames are indexed in runs of about this many pixels and at least
// kWatchedRunFrames frames, each run while the watcher looks at the one
// before: shorter runs cost the pool more joins than the overlap saves.
constexpr std::uint64_t kWatchedRunPixels = std::uint64_t{1} << 22;
constexpr std::size_t kWatchedRunFrames = 4;

// Indexes the frames in runs into `images` (made for every frame), telling
// the watcher of each run while the next is indexed.
template <class Lookup>
Result<std::optional<std::uint8_t>, EncodeError> indexForWatcher(std::span<const RgbaFrame> frames,
                                                                 IndexImages& images, Lookup& lookup,
                                                                 IndexedFrameWatcher& watcher, Parts parts,
                                                                 FinishControl* control) {
  VELMORA_TRY_ASSIGN(assignment, IndexAssignment::create(frames, parts));
  const std::size_t count = frames.size();
  const std::uint64_t canvas = std::max<std::uint64_t>(std::uint64_t{frames[0].width} * frames[0].height, 1);
  const std::size_t run = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(kWatchedRunPixels / canvas, kWatchedRunFrames, std::max<std::size_t>(count, 1)));
  std::size_t told = 0;     // the watcher was told of frames [0, told)
  std::size_t indexed = 0;  // frames [0, indexed) are indexed
  while (told < count) {
    if (control != nullptr && control->stopRequested()) return fail(EncodeError::of(EncodeErrorKind::Stopped));
    const std::size_t end = std::min(count, indexed + run);
    auto tell = [&] {
      if (indexed > told) watcher.indexed(images, indexed);
    };
    auto indexRun = [&] {
      if (end > indexed) assignment.index(frames, images, indexed, end, lookup);
    };
    if (parts.serial()) {
      tell();
      indexRun();
    } else {
      ThreadPool::shared().join(tell, indexRun);
    }
    if (assignment.failed()) return outOfMemory();
    told = indexed;
    indexed = end;
    // A transparent pixel met: the frames told of showed what they hold only
    // without it; the watcher is told no more.
    VELMORA_TRY_ASSIGN(transparent, assignment.transparentIndex());
    if (transparent) {
      if (indexed < count) assignment.index(frames, images, indexed, count, lookup);
      if (assignment.failed()) return outOfMemory();
      break;
    }
    if (control != nullptr) control->progress(FinishPhase::Indexing, indexed, count);
  }
  return assignment.transparentIndex();
}

// Indexes the frames in runs and hands each run's images to the taker, while
// the next run is indexed when the images suffice for that; a taken image's
// memory serves a later frame. When the taker finds the first frame not worth
// taking, or a frame's own form larger, the frames from then on keep their
// images, all indexed at once. `reusable` comes from makeReusableImages.
template <class Lookup>
Result<std::optional<std::uint8_t>, EncodeError> indexForTaker(std::span<const RgbaFrame> frames,
                                                               IndexImages& images, IndexImages& reusable,
                                                               Lookup& lookup, IndexImageTaker& taker,
                                                               Parts parts, FinishControl* control) {
  VELMORA_TRY_ASSIGN(assignment, IndexAssignment::create(frames, parts));
  const std::size_t count = frames.size();
  // With images for two runs of half the parts, one run is indexed while the
  // one before it is handed over. With fewer, the images are what
  // holds the compressions back: each run takes all of them but the frame
  // before it, and is handed over on its own.
  const std::size_t held = std::max<std::size_t>(reusable.size(), 1);
  const bool overlap = held >= 2 * halfOfParts(parts);
  const std::size_t runLength = overlap ? (held + 1) / 2 : std::max<std::size_t>(held - 1, 1);
  constexpr std::size_t kNone = SIZE_MAX;
  std::size_t keptFrame = kNone;  // taken, but the frame before the run to be indexed
  std::vector<std::uint8_t> taken;
  if (!tryAllocate([&] {
        images.resize(count);
        taken.resize(count);
      })) {
    return outOfMemory();
  }
  const auto release = [&](std::size_t frame) { reusable.push_back(std::move(images[frame])); };
  std::size_t indexed = 0;  // frames [0, indexed) are indexed
  std::size_t offered = 0;  // frames [0, offered) were offered to the taker
  bool taking = true;
  while (indexed < count || (taking && offered < count)) {
    if (control != nullptr && control->stopRequested()) return fail(EncodeError::of(EncodeErrorKind::Stopped));
    const std::size_t ready = taking ? indexed - offered : 0;
    std::size_t next = count - indexed;
    if (taking) next = !overlap && ready > 0 ? 0 : std::min(next, runLength);
    const std::size_t end = indexed + next;
    for (std::size_t f = indexed; f < end; ++f) {
      if (!reusable.empty()) {
        images[f] = std::move(reusable.back());
        reusable.pop_back();
      }
      if (!tryAllocate([&] { images[f].resize(frames[f].pixelCount); })) return outOfMemory();
    }

    std::atomic<std::size_t> nextOffer{0};
    const std::size_t slots = std::min(parts.count, ready);
    auto offer = [&] {
      ThreadPool::shared().forEachRange(slots, slots, [&](std::size_t slot, std::size_t) {
        for (std::size_t k; (k = nextOffer.fetch_add(1, std::memory_order_relaxed)) < ready;) {
          const std::size_t frame = offered + k;
          taken[frame] = taker.take(frame, images[frame], slot);
        }
      });
    };
    auto indexRun = [&] { assignment.index(frames, images, indexed, end, lookup); };
    if (ready > 0 && next > 0 && !parts.serial()) {
      ThreadPool::shared().join(offer, indexRun);
    } else {
      if (ready > 0) offer();
      if (next > 0) indexRun();
    }
    if (assignment.failed()) return outOfMemory();

    // Taken images go back, but for the frame before the next run, which is
    // indexed later.
    if (keptFrame != kNone && next > 0) {
      release(keptFrame);
      keptFrame = kNone;
    }
    for (std::size_t frame = offered; frame < offered + ready; ++frame) {
      if (!taken[frame]) continue;
      if (frame + 1 == end && next == 0 && end < count) {
        keptFrame = frame;
      } else {
        release(frame);
      }
    }
    offered += ready;
    indexed = end;
    if (control != nullptr) control->progress(FinishPhase::Indexing, indexed, count);
    if (offered == 0 && taking) taking = taker.worthTaking(images[0]);
    if (taking && !taker.wantsMore()) {
      taking = false;
      offered = count;
    }
  }
  return assignment.transparentIndex();
}

// A palette of the transparent entry alone, which no search answers: no
// pixel was opaque.
bool onlyTransparent(std::span<const std::uint8_t> rgb, std::optional<std::uint8_t> transparent) noexcept {
  return transparent && rgb.size() / 3 == 1;
}

// assignIndicesInto, with `kept` when given: the assignment of frames
// indexed before with the same lookup, used again while it cuts these alike.
template <class Lookup>
Result<std::optional<std::uint8_t>, EncodeError> assignIndicesKept(std::span<const RgbaFrame> frames,
                                                                   std::span<std::vector<std::uint8_t>> images,
                                                                   Lookup&& lookup, Parts parts,
                                                                   std::optional<IndexAssignment>* kept) {
  if (kept == nullptr) return assignIndicesInto(frames, images, lookup, parts);
  if (*kept && (*kept)->cutsAlike(frames, parts)) {
    (*kept)->restart();
  } else {
    VELMORA_TRY_ASSIGN(made, IndexAssignment::create(frames, parts));
    kept->emplace(std::move(made));
  }
  (*kept)->index(frames, images, 0, frames.size(), lookup);
  return (*kept)->transparentIndex();
}

// mapToPalette with the palette's search made; `kept` as for assignIndicesKept.
Result<void, EncodeError> mapWithSearch(std::span<const RgbaFrame> frames, std::span<std::vector<std::uint8_t>> images,
                                        std::span<const std::uint8_t> rgb, const PaletteSearch& search,
                                        std::optional<std::uint8_t> transparent, std::uint8_t transparentBelow,
                                        DitherKind dither, Parts parts, FinishControl* control,
                                        std::optional<IndexAssignment>* kept = nullptr) {
  if (dither != DitherKind::None) {
    DitherOptions options;
    options.mode = dither == DitherKind::Ordered ? DitherMode::Ordered : DitherMode::FloydSteinberg;
    options.alphaThreshold = transparentBelow;
    options.transparentIndex = transparent;
    return ditherInto(frames, images, rgb, search, options, parts, control);
  }
  // A small animation looks up in the coarse lists, as its dither would.
  const bool coarse = search.coarsePays(pixelTotal(frames));
  VELMORA_TRY(assignIndicesKept(
      frames, images,
      [&](std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) -> std::uint8_t {
        if (a < transparentBelow && transparent) return *transparent;
        return coarse ? search.nearestByCoarse(r, g, b) : search.nearest(r, g, b);
      },
      parts, kept));
  return {};
}

// Every pixel mapped to the quality palette: the nearest entry, or the
// transparent one below the threshold; dithered when asked.
Result<void, EncodeError> mapToPalette(std::span<const RgbaFrame> frames, std::span<std::vector<std::uint8_t>> images,
                                       std::span<const std::uint8_t> rgb, std::optional<std::uint8_t> transparent,
                                       std::uint8_t transparentBelow, DitherKind dither, Parts parts,
                                       FinishControl* control) {
  if (onlyTransparent(rgb, transparent)) {
    for (std::vector<std::uint8_t>& image : images) std::fill(image.begin(), image.end(), *transparent);
    return {};
  }
  VELMORA_TRY_ASSIGN(search, PaletteSearch::create(rgb, transparent));
  return mapWithSearch(frames, images, rgb, search, transparent, transparentBelow, dither, parts, control);
}

Result<std::unique_ptr<PaletteMapping::State>, EncodeError> newMappingState(std::uint8_t transparentBelow, bool exact,
                                                                             DitherKind dither) {
  std::unique_ptr<PaletteMapping::State> state(new (std::nothrow) PaletteMapping::State());
  if (!state) return outOfMemory();
  state->transparentBelow = transparentBelow;
  state->exact = exact;
  state->dither = dither;
  return state;
}

// The final palette's search, for mapping by the nearest entry or dithering.
Result<void, EncodeError> keepSearch(PaletteMapping::State& state, std::span<const std::uint8_t> rgb,
                                     std::optional<std::uint8_t> transparent) {
  if (!tryAllocate([&] { state.palette.assign(rgb.begin(), rgb.end()); })) return outOfMemory();
  state.transparentIndex = transparent;
  if (onlyTransparent(rgb, transparent)) return {};
  VELMORA_TRY_ASSIGN(search, PaletteSearch::create(rgb, transparent));
  state.search.emplace(std::move(search));
  return {};
}

// The pixels of each index over the images, counted per range of frames on
// the pool, then summed: the same counts for every cut. Four tables a range,
// so that a run of one index does not wait on its own count.
Result<IndexCounts, EncodeError> countIndices(std::span<const std::vector<std::uint8_t>> images, Parts parts) {
  const std::size_t frameCount = images.size();
  const std::size_t ranges = std::max<std::size_t>(1, std::min(parts.count, frameCount));
  std::vector<std::array<IndexCounts, 4>> rangeCounts;
  if (!tryAllocate([&] { rangeCounts.resize(ranges); })) return outOfMemory();
  ThreadPool::shared().forEachRange(ranges, ranges, [&](std::size_t first, std::size_t last) {
    for (std::size_t range = first; range < last; ++range) {
      std::array<IndexCounts, 4>& own = rangeCounts[range];
      for (std::size_t f = shareEnd(frameCount, range, ranges); f < shareEnd(frameCount, range + 1, ranges); ++f) {
        const std::vector<std::uint8_t>& image = images[f];
        std::size_t j = 0;
        for (; j + 4 <= image.size(); j += 4) {
          for (std::size_t k = 0; k < 4; ++k) ++own[k][image[j + k]];
        }
        for (; j < image.size(); ++j) ++own[0][image[j]];
      }
    }
  });
  IndexCounts counts{};
  for (const std::array<IndexCounts, 4>& own : rangeCounts) {
    for (const IndexCounts& table : own) {
      for (std::size_t i = 0; i < counts.size(); ++i) counts[i] += table[i];
    }
  }
  return counts;
}

// The NeuQuant palette brought down to `colors` entries by how many pixels
// use each; the images follow, mapped or dithered again. `mapOut`, when
// given, receives the old index to new index map.
Result<void, EncodeError> reduceNeuQuantPalette(std::span<const RgbaFrame> frames, ConvertedAnimation& animation,
                                                unsigned colors, std::uint8_t transparentBelow, DitherKind dither,
                                                Parts parts, FinishControl* control,
                                                std::array<std::uint8_t, 256>* mapOut) {
  VELMORA_TRY_ASSIGN(counts, countIndices(animation.images, parts));
  VELMORA_TRY_ASSIGN(reduced, reducePalette(animation.palette, counts, animation.transparentIndex, colors));
  animation.palette = std::move(reduced.rgb);
  animation.transparentIndex = reduced.transparentIndex;
  if (mapOut != nullptr) *mapOut = reduced.map;
  if (dither != DitherKind::None) {
    return mapToPalette(frames, animation.images, animation.palette, animation.transparentIndex, transparentBelow,
                        dither, parts, control);
  }
  ThreadPool::shared().forEachRange(animation.images.size(), parts.count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t f = begin; f < end; ++f) {
      for (std::uint8_t& index : animation.images[f]) index = reduced.map[index];
    }
  });
  return {};
}

// The quality quantiser's way: a palette from every pixel, then every pixel
// mapped to it.
Result<ConvertedAnimation, EncodeError> convertWithQualityPalette(std::span<const RgbaFrame> frames,
                                                                  const EncodeSettings& settings, Parts parts,
                                                                  std::uint8_t transparentBelow,
                                                                  FinishControl* control, PaletteMapping* mapping) {
  // A small animation is not worth waking threads for (the parts do not
  // change the bytes).
  constexpr std::size_t kPixelsPerPart = std::size_t{1} << 14;
  parts = Parts::of(std::min(parts.count, pixelTotal(frames) / kPixelsPerPart + 1));
  const auto report = [&](FinishPhase phase, std::size_t done, std::size_t total) {
    if (control != nullptr) control->progress(phase, done, total);
  };
  const auto stopped = [&] { return control != nullptr && control->stopRequested(); };
  QualityPaletteOptions options;
  options.colors = settings.colors;
  options.alphaThreshold = transparentBelow;
  // Drawn over the frame before, a frame of optimize leaves unchanged pixels
  // to the transparent entry; kept with and without it, so both show the same.
  options.transparentWhenReduced = settings.transparency == TransparencyMode::First;
  report(FinishPhase::Sampling, 0, frames.size());
  report(FinishPhase::Training, 0, 1);
  Result<QualityPalette, EncodeError> palette = fail(EncodeError::of(EncodeErrorKind::OutOfMemory));
  Result<IndexImages, EncodeError> images = IndexImages{};
  auto makePalette = [&] { palette = buildQualityPalette(frames, options, parts, control); };
  auto makeImages = [&] { images = makeIndexImages(frames, parts); };
  if (parts.serial()) {
    makePalette();  // too small to wake a thread for the images
    makeImages();
  } else {
    ThreadPool::shared().join(makePalette, makeImages);
  }
  if (!palette) return fail(std::move(palette).error());
  if (!images) return fail(std::move(images).error());
  report(FinishPhase::Training, 1, 1);
  if (stopped()) return fail(EncodeError::of(EncodeErrorKind::Stopped));

  ConvertedAnimation animation;
  animation.transparentIndex = palette.value().transparentIndex;
  animation.palette = std::move(palette.value().rgb);
  report(FinishPhase::Indexing, 0, frames.size());
  VELMORA_TRY(mapToPalette(frames, images.value(), animation.palette, animation.transparentIndex, transparentBelow,
                           settings.dither, parts, control));
  report(FinishPhase::Indexing, frames.size(), frames.size());
  animation.restoreBackground = settings.transparency == TransparencyMode::Exact && animation.transparentIndex;
  animation.images = std::move(images).value();
  animation.width = static_cast<std::uint16_t>(frames[0].width);
  animation.height = static_cast<std::uint16_t>(frames[0].height);
  animation.delay = static_cast<std::uint16_t>(1000 / settings.frameRate);
  animation.repeat = settings.repeat;
  animation.lossy = settings.lossy;
  if (mapping != nullptr) {
    VELMORA_TRY_ASSIGN(state, newMappingState(transparentBelow, settings.transparency == TransparencyMode::Exact,
                                              settings.dither));
    VELMORA_TRY(keepSearch(*state, animation.palette, animation.transparentIndex));
    mapping->state = std::move(state);
  }
  return animation;
}

}  // namespace

Result<PaletteMapping::Mapped, EncodeError> PaletteMapping::map(std::span<const RgbaFrame> frames, Parts parts,
                                                                IndexImages storage) {
  if (!state) return fail(EncodeError::of(EncodeErrorKind::NoFrames));  // no conversion filled it
  State& s = *state;
  VELMORA_TRY_ASSIGN(images, makeIndexImages(frames, parts, std::move(storage)));
  Mapped mapped;
  if (s.neuquant) {
    const NeuQuant& trained = *s.neuquant;
    if (!s.exact) {
      auto lookup = [&trained](std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
        return trained.inxsearch(r, g, b, a);
      };
      VELMORA_TRY_ASSIGN(found, assignIndicesKept(frames, std::span(images), lookup, parts, &s.assignment));
      mapped.transparentIndex = found;
    } else {
      const std::optional<std::uint8_t> own = s.neuquantTransparent;
      const std::span<const std::uint8_t> palette(s.neuquantPalette);
      auto lookup = [&](std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) -> std::uint8_t {
        if (a < s.transparentBelow && own) return *own;
        const std::uint8_t index = trained.inxsearch(r, g, b, 255);
        return index == own ? nearestOtherEntry(palette, *own, r, g, b) : index;
      };
      VELMORA_TRY(assignIndicesKept(frames, std::span(images), lookup, parts, &s.assignment));
      mapped.transparentIndex = own;
    }
    if (s.reduction) {
      const std::array<std::uint8_t, 256>& reduction = *s.reduction;
      ThreadPool::shared().forEachRange(images.size(), parts.count, [&](std::size_t begin, std::size_t end) {
        for (std::size_t f = begin; f < end; ++f) {
          for (std::uint8_t& index : images[f]) index = reduction[index];
        }
      });
      if (mapped.transparentIndex) mapped.transparentIndex = reduction[*mapped.transparentIndex];
    }
  } else if (!s.search) {
    for (std::vector<std::uint8_t>& image : images) std::fill(image.begin(), image.end(), *s.transparentIndex);
    mapped.transparentIndex = s.transparentIndex;
  } else {
    VELMORA_TRY(mapWithSearch(frames, images, s.palette, *s.search, s.transparentIndex, s.transparentBelow, s.dither,
                              parts, nullptr, &s.assignment));
    mapped.transparentIndex = s.transparentIndex;
  }
  mapped.images = std::move(images);
  return mapped;
}

Result<ConvertedAnimation, EncodeError> convertFrames(std::span<const RgbaFrame> frames,
                                                      const EncodeSettings& settings, Parts parts,
                                                      FinishControl* control, IndexImageTaker* taker,
                                                      PaletteMapping* mapping, IndexedFrameWatcher* watcher) {
  const std::uint32_t frameRate = settings.frameRate;
  const std::uint32_t sampleFactor = settings.sampleFactor;
  if (frames.empty()) return fail(EncodeError::of(EncodeErrorKind::NoFrames));
  const std::uint32_t width = frames[0].width;
  const std::uint32_t height = frames[0].height;
  for (const RgbaFrame& frame : frames) {
    if (frame.width != width || frame.height != height) {
      return fail(EncodeError::sizeMismatch({width, height, frame.width, frame.height}));
    }
  }
  // Both are divisors below.
  if (frameRate == 0 || sampleFactor == 0) {
    return fail(EncodeError::of(EncodeErrorKind::ArgumentTooSmall));
  }
  // The sampling rule divides pixel positions by the width.
  if (width == 0 && std::any_of(frames.begin(), frames.end(),
                                [](const RgbaFrame& frame) { return frame.pixelCount != 0; })) {
    return fail(EncodeError::of(EncodeErrorKind::ZeroWidthWithPixels));
  }

  const bool exact = settings.transparency == TransparencyMode::Exact;
  // Exact transparency: below the threshold is transparent; else alpha 0 only.
  const std::uint8_t transparentBelow = exact ? settings.alphaThreshold : 1;
  const auto stopped = [&] { return control != nullptr && control->stopRequested(); };
  const auto report = [&](FinishPhase phase, std::size_t done, std::size_t total) {
    if (control != nullptr) control->progress(phase, done, total);
  };
  const auto stop = [] { return fail(EncodeError::of(EncodeErrorKind::Stopped)); };

  if (stopped()) return stop();
  if (settings.quantizer == QuantizerKind::Quality) {
    return convertWithQualityPalette(frames, settings, parts, transparentBelow, control, mapping);
  }
  report(FinishPhase::Sampling, 0, frames.size());
  VELMORA_TRY_ASSIGN(samples, collectSamples(frames, width, sampleFactor, parts, transparentBelow));
  report(FinishPhase::Sampling, frames.size(), frames.size());
  if (stopped()) return stop();

  std::unique_ptr<NeuQuant> quantiser(new (std::nothrow) NeuQuant());
  if (!quantiser) return outOfMemory();
  const auto train = [&] {
    quantiser->learn(samples.view());
    samples = {};  // not needed past training
    quantiser->inxbuild();
  };
  // Frames are handed to the taker as they are indexed only when their
  // indices are final: no palette reduction or dithering follows.
  const bool forTaker = taker != nullptr && settings.colors >= 256 && settings.dither == DitherKind::None;
  const bool forWatcher =
      watcher != nullptr && !forTaker && settings.colors >= 256 && settings.dither == DitherKind::None;
  // Training is serial; on the pool the index images are made meanwhile, so
  // the first touch of their fresh pages overlaps it.
  Result<IndexImages, EncodeError> images = IndexImages{};
  bool anyTransparent = false;
  auto makeImages = [&] {
    images = forTaker ? makeReusableImages(frames, parts) : makeIndexImages(frames, parts);
    if (exact) anyTransparent = anyAlphaBelow(frames, transparentBelow, parts);
  };
  report(FinishPhase::Training, 0, 1);
  if (parts.serial()) {
    train();
    makeImages();
  } else {
    ThreadPool::shared().join(train, makeImages);
  }
  if (!images) return fail(std::move(images).error());
  report(FinishPhase::Training, 1, 1);
  if (stopped()) return stop();

  ConvertedAnimation animation;
  if (!tryAllocate([&] { animation.palette.resize(NeuQuant::kColourMapBytes); })) {
    return outOfMemory();
  }
  quantiser->colourMap(std::span<std::uint8_t, NeuQuant::kColourMapBytes>(animation.palette.data(),
                                                                         NeuQuant::kColourMapBytes));

  const auto indexEveryFrame = [&](auto& lookup) -> Result<std::optional<std::uint8_t>, EncodeError> {
    if (forTaker) return indexForTaker(frames, animation.images, images.value(), lookup, *taker, parts, control);
    animation.images = std::move(images).value();
    if (forWatcher) {
      return indexForWatcher(frames, animation.images, lookup, *watcher, parts, control);
    }
    return assignIndicesInto(frames, std::span(animation.images), lookup, parts);
  };
  const NeuQuant& trained = *quantiser;
  // What a mapping keeps of the default quantiser: the search and palette as trained.
  const bool keepQuantiser = mapping != nullptr && settings.dither == DitherKind::None;
  std::vector<std::uint8_t> trainedPalette;
  if (keepQuantiser && !tryAllocate([&] { trainedPalette = animation.palette; })) return outOfMemory();
  std::optional<std::uint8_t> exactTransparent;
  report(FinishPhase::Indexing, 0, frames.size());
  if (!exact) {
    auto lookup = [&trained](std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
      return trained.inxsearch(r, g, b, a);
    };
    VELMORA_TRY_ASSIGN(transparentIndex, indexEveryFrame(lookup));
    animation.transparentIndex = transparentIndex;
  } else {
    // The transparent pixels' entry is theirs alone: an opaque colour that
    // finds it takes the nearest other entry.
    const std::optional<std::uint8_t> transparent =
        anyTransparent ? std::optional(trained.inxsearch(0, 0, 0, 0)) : std::nullopt;
    const std::span<const std::uint8_t> palette(animation.palette);
    auto lookup = [&](std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) -> std::uint8_t {
      if (a < transparentBelow) return *transparent;
      const std::uint8_t index = trained.inxsearch(r, g, b, 255);
      return index == transparent ? nearestOtherEntry(palette, *transparent, r, g, b) : index;
    };
    VELMORA_TRY(indexEveryFrame(lookup));
    animation.transparentIndex = transparent;
    exactTransparent = transparent;
    // Each frame is drawn on a cleared canvas, so nothing of the one before shows through.
    animation.restoreBackground = transparent.has_value();
  }
  std::array<std::uint8_t, 256> reduction{};
  const bool reduce = settings.colors < 256 || settings.dither != DitherKind::None;
  if (reduce) {
    VELMORA_TRY(reduceNeuQuantPalette(frames, animation, settings.colors, transparentBelow, settings.dither, parts,
                                      control, &reduction));
  }
  if (mapping != nullptr) {
    VELMORA_TRY_ASSIGN(state, newMappingState(transparentBelow, exact, settings.dither));
    if (keepQuantiser) {
      state->neuquant = std::move(quantiser);
      state->neuquantPalette = std::move(trainedPalette);
      state->neuquantTransparent = exactTransparent;
      if (reduce) state->reduction = reduction;
    } else {
      VELMORA_TRY(keepSearch(*state, animation.palette, animation.transparentIndex));
    }
    mapping->state = std::move(state);
  }
  report(FinishPhase::Indexing, frames.size(), frames.size());

  // The encoder keeps the canvas within 16 bits.
  animation.width = static_cast<std::uint16_t>(width);
  animation.height = static_cast<std::uint16_t>(height);
  animation.delay = static_cast<std::uint16_t>(1000 / frameRate);
  animation.repeat = settings.repeat;
  animation.lossy = settings.lossy;
  return animation;
}

Result<ColourReduction, EncodeError> ColourReduction::of(ConvertedAnimation base, Parts parts) {
  VELMORA_TRY_ASSIGN(counts, countIndices(base.images, parts));
  ColourReduction reduction;
  reduction.images_ = std::move(base.images);
  reduction.rest_ = std::move(base);
  reduction.counts_ = counts;
  return reduction;
}

Result<ConvertedAnimation, EncodeError> ColourReduction::at(unsigned colors,
                                                            std::vector<std::vector<std::uint8_t>> spare,
                                                            Parts parts) const {
  ConvertedAnimation animation;
  if (!tryAllocate([&] { animation = rest_; }) || !tryAllocate([&] { spare.resize(images_.size()); })) {
    return outOfMemory();
  }
  std::array<std::uint8_t, 256> map{};
  for (std::size_t i = 0; i < map.size(); ++i) map[i] = static_cast<std::uint8_t>(i);
  if (colors < 256) {
    VELMORA_TRY_ASSIGN(reduced, reducePalette(rest_.palette, counts_, rest_.transparentIndex, colors));
    map = reduced.map;
    animation.palette = std::move(reduced.rgb);
    animation.transparentIndex = reduced.transparentIndex;
  }
  // One pass over each image: read from the base, written mapped.
  std::atomic<bool> failed{false};
  ThreadPool::shared().forEachRange(images_.size(), parts.count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t f = begin; f < end; ++f) {
      const std::vector<std::uint8_t>& from = images_[f];
      std::vector<std::uint8_t>& to = spare[f];
      if (!tryAllocate([&] { to.resize(from.size()); })) {
        failed.store(true, std::memory_order_relaxed);
        continue;
      }
      for (std::size_t j = 0; j < from.size(); ++j) to[j] = map[from[j]];
    }
  });
  if (failed.load(std::memory_order_relaxed)) return outOfMemory();
  animation.images = std::move(spare);
  return animation;
}

}  // namespace velmora

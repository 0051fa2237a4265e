#include "convert/convert.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include "base/allocate.h"
#include "base/thread_pool.h"
#include "convert/index_assignment.h"
#include "convert/neuquant.h"
#include "convert/sampling.h"

namespace velmora {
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

}  // namespace

Result<ConvertedAnimation, EncodeError> convertFrames(std::span<const RgbaFrame> frames,
                                                      const EncodeSettings& settings, Parts parts,
                                                      FinishControl* control) {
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
  // Training is serial; on the pool the index images are made meanwhile, so
  // the first touch of their fresh pages overlaps it.
  Result<IndexImages, EncodeError> images = IndexImages{};
  bool anyTransparent = false;
  auto makeImages = [&] {
    images = makeIndexImages(frames, parts);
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

  const NeuQuant& trained = *quantiser;
  const std::span<std::vector<std::uint8_t>> imageSpan(images.value());
  report(FinishPhase::Indexing, 0, frames.size());
  if (!exact) {
    VELMORA_TRY_ASSIGN(
        transparentIndex,
        assignIndicesInto(
            frames, imageSpan,
            [&trained](std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
              return trained.inxsearch(r, g, b, a);
            },
            parts));
    animation.transparentIndex = transparentIndex;
  } else {
    // The transparent pixels' entry is theirs alone: an opaque colour that
    // finds it takes the nearest other entry.
    const std::optional<std::uint8_t> transparent =
        anyTransparent ? std::optional(trained.inxsearch(0, 0, 0, 0)) : std::nullopt;
    const std::span<const std::uint8_t> palette(animation.palette);
    VELMORA_TRY(assignIndicesInto(
        frames, imageSpan,
        [&](std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) -> std::uint8_t {
          if (a < transparentBelow) return *transparent;
          const std::uint8_t index = trained.inxsearch(r, g, b, 255);
          return index == transparent ? nearestOtherEntry(palette, *transparent, r, g, b) : index;
        },
        parts));
    animation.transparentIndex = transparent;
    // Each frame is drawn on a cleared canvas, so nothing of the one before shows through.
    animation.restoreBackground = transparent.has_value();
  }
  report(FinishPhase::Indexing, frames.size(), frames.size());

  animation.images = std::move(images).value();
  // The encoder keeps the canvas within 16 bits.
  animation.width = static_cast<std::uint16_t>(width);
  animation.height = static_cast<std::uint16_t>(height);
  animation.delay = static_cast<std::uint16_t>(1000 / frameRate);
  animation.repeat = settings.repeat;
  return animation;
}

}  // namespace velmora

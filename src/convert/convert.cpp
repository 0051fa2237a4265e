#include "convert/convert.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

#include "base/thread_pool.h"
#include "convert/index_assignment.h"
#include "convert/neuquant.h"
#include "convert/sampling.h"

namespace velmora {
namespace {

Unexpected<EncodeError> outOfMemory() {
  return fail(EncodeError::of(EncodeErrorKind::OutOfMemory));
}

}  // namespace

Result<ConvertedAnimation, EncodeError> convertFrames(std::span<const RgbaFrame> frames,
                                                      const EncodeSettings& settings, Parts parts) {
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

  const std::size_t pieces = parts.count;
  auto samples = collectSamples(frames, width, sampleFactor, pieces);
  if (!samples) return fail(std::move(samples).error());

  std::unique_ptr<NeuQuant> quantiser(new (std::nothrow) NeuQuant());
  if (!quantiser) return outOfMemory();
  const auto train = [&] {
    quantiser->learn(samples.value().view());
    samples.value() = {};  // not needed past training
    quantiser->inxbuild();
  };
  // Training is serial; meanwhile the pool makes the index images, whose
  // first touch of fresh pages costs about as long.
  std::vector<std::vector<std::uint8_t>> images;
  bool imagesMade = true;
  if (pieces > 1) {
    ThreadPool::shared().join(train, [&] { imagesMade = allocateImages(frames, images, pieces); });
  } else {
    train();
  }
  if (!imagesMade) return outOfMemory();

  const NeuQuant& trained = *quantiser;
  auto indexed = assignIndices(
      frames,
      [&trained](std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
        return trained.inxsearch(r, g, b, a);
      },
      pieces, std::move(images));
  if (!indexed) return fail(std::move(indexed).error());

  ConvertedAnimation animation;
  try {
    animation.palette.resize(NeuQuant::kColourMapBytes);
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
  quantiser->colourMap(std::span<std::uint8_t, NeuQuant::kColourMapBytes>(animation.palette.data(),
                                                                         NeuQuant::kColourMapBytes));
  animation.transparentIndex = indexed.value().transparentIndex;
  animation.images = std::move(indexed.value().images);
  // The encoder keeps the canvas within 16 bits.
  animation.width = static_cast<std::uint16_t>(width);
  animation.height = static_cast<std::uint16_t>(height);
  animation.delay = static_cast<std::uint16_t>(1000 / frameRate);
  animation.repeat = settings.repeat;
  return animation;
}

}  // namespace velmora

#include "convert/convert.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

#include "base/allocate.h"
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

  VELMORA_TRY_ASSIGN(samples, collectSamples(frames, width, sampleFactor, parts));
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
  auto makeImages = [&] { images = makeIndexImages(frames, parts); };
  if (parts.serial()) {
    train();
    makeImages();
  } else {
    ThreadPool::shared().join(train, makeImages);
  }
  if (!images) return fail(std::move(images).error());

  const NeuQuant& trained = *quantiser;
  VELMORA_TRY_ASSIGN(
      transparentIndex,
      assignIndicesInto(
          frames, std::span(images.value()),
          [&trained](std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
            return trained.inxsearch(r, g, b, a);
          },
          parts));

  ConvertedAnimation animation;
  if (!tryAllocate([&] { animation.palette.resize(NeuQuant::kColourMapBytes); })) {
    return outOfMemory();
  }
  quantiser->colourMap(std::span<std::uint8_t, NeuQuant::kColourMapBytes>(animation.palette.data(),
                                                                         NeuQuant::kColourMapBytes));
  animation.transparentIndex = transparentIndex;
  animation.images = std::move(images).value();
  // The encoder keeps the canvas within 16 bits.
  animation.width = static_cast<std::uint16_t>(width);
  animation.height = static_cast<std::uint16_t>(height);
  animation.delay = static_cast<std::uint16_t>(1000 / frameRate);
  animation.repeat = settings.repeat;
  return animation;
}

}  // namespace velmora

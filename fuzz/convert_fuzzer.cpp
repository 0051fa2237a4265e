// The conversion: random frames and settings. Every frame gets an index image
// of its own pixel count, equal colours get equal indices, the transparent
// index is the first fully transparent colour's, a run on the calling thread
// alone gives the result of the run on the pool, and the failures come in
// their order. Each frame lives in a buffer of its exact size, so
// AddressSanitizer sees any read beyond it.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "convert/convert.h"

namespace {

using velmora::ConvertedAnimation;
using velmora::EncodeError;
using velmora::EncodeErrorKind;
using velmora::RgbaFrame;

// Turns the fuzzer's bytes into settings and a few small frames, converts them and checks the
// outcome against a simple model. The model first decides which failure, if any, must be reported;
// if there is none, the images, palette and transparent index are checked pixel by pixel and the
// conversion is repeated on one part for comparison. A broken expectation prints its reason and
// aborts, which makes the fuzzer keep the input.
[[noreturn]] void mismatch(const char* what) {
  std::fprintf(stderr, "conversion result is wrong: %s\n", what);
  std::abort();
}

// Unlike assert, this still checks when NDEBUG is defined.
void expect(bool condition, const char* what) {
  if (!condition) mismatch(what);
}

// Copies the four bytes instead of casting the pointer, which would need alignment. The number
// depends on the byte order of the machine, but it is only compared for equality.
std::uint32_t colourAt(const RgbaFrame& frame, std::size_t pixel) {
  std::uint32_t colour;
  std::memcpy(&colour, frame.pixels + 4 * pixel, 4);
  return colour;
}

// The failure the conversion must report, in the order it checks.
std::optional<EncodeError> expectedFailure(const std::vector<RgbaFrame>& frames,
                                           std::uint32_t frameRate, std::uint32_t sampleFactor) {
  // Must come first, as the checks below read frames[0].
  if (frames.empty()) return EncodeError::of(EncodeErrorKind::NoFrames);
  for (const RgbaFrame& frame : frames)
    if (frame.width != frames[0].width || frame.height != frames[0].height)
      return EncodeError::sizeMismatch(
          {frames[0].width, frames[0].height, frame.width, frame.height});
  if (frameRate == 0 || sampleFactor == 0) return EncodeError::of(EncodeErrorKind::ArgumentTooSmall);
  const bool anyPixels =
      std::any_of(frames.begin(), frames.end(), [](const RgbaFrame& f) { return f.pixelCount > 0; });
  // The sizes have been found equal by now, so the first frame's width stands for all. Pixels
  // without width can occur because the pixel count is a field of its own.
  if (frames[0].width == 0 && anyPixels) return EncodeError::of(EncodeErrorKind::ZeroWidthWithPixels);
  return std::nullopt;
}

// Call this only when no failure is expected: it reads the first frame and divides by the frame
// rate.
void checkConverted(const ConvertedAnimation& animation, const std::vector<RgbaFrame>& frames,
                    std::uint32_t frameRate, std::optional<std::uint16_t> repeat) {
  expect(animation.palette.size() == 768, "palette of 256 entries");
  expect(animation.images.size() == frames.size(), "one image per frame");
  expect(animation.width == static_cast<std::uint16_t>(frames[0].width) &&
             animation.height == static_cast<std::uint16_t>(frames[0].height),
         "size of the first frame");
  // Whole-number division: a rate of 30 gives 33, and any rate above 1000 gives 0.
  expect(animation.delay == static_cast<std::uint16_t>(1000 / frameRate), "delay");
  expect(animation.repeat == repeat, "repeat unchanged");

  // Keyed by all four bytes and shared by all frames, so two transparent pixels with different
  // red, green or blue count as different colours.
  std::map<std::uint32_t, std::uint8_t> indexOfColour;
  std::optional<std::uint8_t> firstTransparent;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    expect(animation.images[f].size() == frames[f].pixelCount, "image of the frame's pixel count");
    for (std::size_t p = 0; p < frames[f].pixelCount; ++p) {
      const std::uint32_t colour = colourAt(frames[f], p);
      const std::uint8_t index = animation.images[f][p];
      // For a colour seen before, emplace changes nothing and returns the existing entry, whose
      // index must then match this pixel's.
      const auto [known, inserted] = indexOfColour.emplace(colour, index);
      expect(inserted || known->second == index, "equal colours, equal indices");
      // Set once, at the first pixel in frame order whose alpha byte is 0.
      if (!firstTransparent && frames[f].pixels[4 * p + 3] == 0) firstTransparent = index;
    }
  }
  // Without such a pixel both sides must be empty.
  expect(animation.transparentIndex == firstTransparent, "transparent index");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // One branch stays near useful rates, including the invalid 0 and rates above 1000; the other
  // covers all 16-bit values.
  const auto frameRate = input.ConsumeBool() ? input.ConsumeIntegralInRange<std::uint16_t>(0, 2000)
                                             : input.ConsumeIntegral<std::uint16_t>();
  const auto sampleFactor = input.ConsumeIntegralInRange<std::uint32_t>(0, 12);
  std::optional<std::uint16_t> repeat;
  if (input.ConsumeBool()) repeat = input.ConsumeIntegral<std::uint16_t>();
  // Zero is allowed, to reach empty frames and the zero-width failure.
  const auto width = input.ConsumeIntegralInRange<std::uint32_t>(0, 48);
  const auto height = input.ConsumeIntegralInRange<std::uint32_t>(0, 48);

  // A few colours per animation, so that colours repeat within and across frames.
  std::vector<std::uint32_t> colours(input.ConsumeIntegralInRange<std::size_t>(1, 24));
  for (auto& colour : colours) colour = input.ConsumeIntegral<std::uint32_t>();

  const auto frameCount = input.ConsumeIntegralInRange<std::size_t>(0, 4);
  std::vector<std::unique_ptr<std::uint8_t[]>> storage;
  std::vector<RgbaFrame> frames;
  for (std::size_t f = 0; f < frameCount; ++f) {
    RgbaFrame frame{width, height, nullptr, std::size_t{width} * height};
    const auto shape = input.ConsumeIntegralInRange<int>(0, 15);
    // The height changes but the pixel count does not. There is a mismatch only if another frame
    // keeps the plain height; a lone frame is still valid.
    if (shape == 0) frame.height += 1;  // a size mismatch
    // Separates the pixel count from width times height, which the conversion has to accept.
    if (shape == 1) frame.pixelCount = input.ConsumeIntegralInRange<std::size_t>(0, 3000);
    storage.push_back(std::make_unique<std::uint8_t[]>(4 * frame.pixelCount));
    for (std::size_t p = 0; p < frame.pixelCount; ++p) {
      // Once the input is used up the provider returns the lower bound, so the remaining pixels
      // take the first colour.
      const std::uint32_t colour = colours[input.ConsumeIntegralInRange<std::size_t>(0, colours.size() - 1)];
      std::memcpy(storage.back().get() + 4 * p, &colour, 4);
    }
    // Points to the heap block, which stays where it is when storage grows.
    frame.pixels = storage.back().get();
    frames.push_back(frame);
  }

  velmora::EncodeSettings settings;
  settings.frameRate = frameRate;
  settings.sampleFactor = sampleFactor;
  settings.repeat = repeat;
  auto converted = velmora::convertFrames(frames, settings, velmora::Parts::ofPool());
  const std::optional<EncodeError> failure = expectedFailure(frames, frameRate, sampleFactor);
  if (failure) {
    // Compares the whole error, so a size mismatch must also name the right four numbers.
    expect(!converted.hasValue() && converted.error() == *failure, "expected failure");
    return 0;
  }
  expect(converted.hasValue(), "conversion succeeds");
  checkConverted(converted.value(), frames, frameRate, repeat);

  auto serial = velmora::convertFrames(frames, settings, velmora::Parts::of(1));
  // Size, delay and repeat are left out, since the checks above have already tied them to the
  // input for the first run.
  expect(serial.hasValue() && serial.value().palette == converted.value().palette &&
             serial.value().images == converted.value().images &&
             serial.value().transparentIndex == converted.value().transparentIndex,
         "the same result on the calling thread alone");
  return 0;
}

// Frame conversion: RGBA frames in, one shared 256-colour palette, an optional
// transparent index and one index image per frame out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/failure.h"
#include "base/finish_control.h"
#include "base/result.h"
#include "base/settings.h"
#include "base/thread_pool.h"

namespace velmora {

// One input frame, borrowed from the caller for the length of the call.
// Pixels are row-major 4-byte red, green, blue, alpha; `pixels` may start at
// any address (read it byte-wise or through memcpy, never as uint32_t*).
struct RgbaFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  const std::uint8_t* pixels = nullptr;
  std::size_t pixelCount = 0;
};

struct ConvertedAnimation {
  std::vector<std::uint8_t> palette;  // 256 x (red, green, blue)
  std::optional<std::uint8_t> transparentIndex;
  std::vector<std::vector<std::uint8_t>> images;  // one index per pixel, per frame
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t delay = 0;  // milliseconds
  std::optional<std::uint16_t> repeat;
  // Hundredths of a second per frame; empty: every frame shows for delay / 10.
  std::vector<std::uint16_t> frameDelays;
  // Each frame is disposed to the background (transparent) before the next is
  // drawn, instead of left in place.
  bool restoreBackground = false;
};

// Reads frameRate, sampleFactor, repeat and the transparency of the
// settings; the canvas is that of the first frame. The result is the same for
// every `parts`. A control, when given, is asked between steps whether to stop
// and told of each step's progress.
Result<ConvertedAnimation, EncodeError> convertFrames(std::span<const RgbaFrame> frames,
                                                      const EncodeSettings& settings,
                                                      Parts parts = Parts::ofPool(),
                                                      FinishControl* control = nullptr);

}  // namespace velmora

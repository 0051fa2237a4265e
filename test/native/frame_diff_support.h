// Index-image animations for the frame differ's tests, and what a viewer
// shows after each frame, worked out from the GIF rules on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gif_output/frame_diff.h"

namespace velmora::testing {

using Images = std::vector<std::vector<std::uint8_t>>;

// One index per pixel, -1 where nothing was drawn yet.
using Shown = std::vector<int>;

// Full frames with "do not dispose": a pixel holding the transparent index
// keeps what was shown.
inline std::vector<Shown> shownByFullFrames(const Images& images, std::size_t pixels,
                                            std::optional<std::uint8_t> transparent) {
  std::vector<Shown> result;
  Shown shown(pixels, -1);
  for (const auto& image : images) {
    for (std::size_t p = 0; p < pixels; ++p) {
      if (!(transparent && image[p] == *transparent)) shown[p] = image[p];
    }
    result.push_back(shown);
  }
  return result;
}

// Applies rectangles with their own transparent index and disposal (1: keep,
// 2: clear the rectangle, 3: restore what was there before), one shown
// state per input frame each stands for. Empty when a frame leaves the
// canvas or its indices do not fill its rectangle.
inline std::vector<Shown> shownByOptimizedFrames(const std::vector<OptimizedFrame>& frames, const Images& images,
                                                 std::uint16_t width, std::uint16_t height) {
  std::vector<Shown> result;
  Shown shown(std::size_t{width} * height, -1);
  for (const OptimizedFrame& frame : frames) {
    const FrameArea& a = frame.area;
    const auto indices = indicesOf(frame, images);
    if (a.left + a.width > width || a.top + a.height > height || indices.size() != std::size_t{a.width} * a.height) {
      return {};
    }
    const Shown before = shown;
    for (std::size_t y = 0; y < a.height; ++y) {
      for (std::size_t x = 0; x < a.width; ++x) {
        const std::uint8_t index = indices[y * a.width + x];
        if (frame.transparentIndex && index == *frame.transparentIndex) continue;
        shown[(a.top + y) * width + a.left + x] = index;
      }
    }
    for (std::size_t i = 0; i < frame.shown; ++i) result.push_back(shown);
    if (frame.disposal == 2 || frame.disposal == 3) {
      for (std::size_t y = a.top; y < std::size_t{a.top} + a.height; ++y) {
        for (std::size_t x = a.left; x < std::size_t{a.left} + a.width; ++x) {
          shown[y * width + x] = frame.disposal == 2 ? -1 : before[y * width + x];
        }
      }
    }
  }
  return result;
}

}  // namespace velmora::testing

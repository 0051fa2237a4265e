// Index-image animations for the frame differ's tests, and what a viewer
// shows after each frame, worked out from the GIF rules on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gif_output/frame_diff.h"
#include "gif_test_support.h"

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

// The corpus of animations every frame-differ check runs over.
struct DiffCase {
  std::string name;
  std::uint16_t width;
  std::uint16_t height;
  std::optional<std::uint8_t> transparent;
  Images images;
  unsigned tableEntries = 256;
  std::uint16_t delay = 4;
};

inline FrameDiffInput inputOf(const DiffCase& c) {
  FrameDiffInput input;
  input.images = c.images;
  input.width = c.width;
  input.height = c.height;
  input.transparentIndex = c.transparent;
  input.tableEntries = c.tableEntries;
  input.delay = c.delay;
  return input;
}

// A still background (every index of `modulo`), squares that move, and with a
// transparent index, a band of it that moves too.
inline Images movingScene(std::uint16_t width, std::uint16_t height, std::size_t frames, unsigned modulo,
                   std::optional<std::uint8_t> transparent, std::uint32_t seed) {
  const Bytes background = noise(std::size_t{width} * height, seed, modulo);
  Images images;
  for (std::size_t f = 0; f < frames; ++f) {
    std::vector<std::uint8_t> image = background;
    for (std::size_t y = 0; y < height; ++y) {
      for (std::size_t x = 0; x < width; ++x) {
        if (x >= f * 3 % width && x < f * 3 % width + 4 && y >= f % height && y < f % height + 3) {
          image[y * width + x] = static_cast<std::uint8_t>((f * 7 + 1) % modulo);
        }
        if (transparent && (x + y + f) % 9 < 2) image[y * width + x] = *transparent;
      }
    }
    images.push_back(std::move(image));
  }
  return images;
}

inline std::vector<DiffCase> corpus() {
  std::vector<DiffCase> cases;
  cases.push_back({"odd size, opaque", 33, 17, std::nullopt, movingScene(33, 17, 9, 200, std::nullopt, 1)});
  cases.push_back({"7 x 5 with a transparent index", 7, 5, std::uint8_t{3}, movingScene(7, 5, 12, 6, std::uint8_t{3}, 2)});
  cases.push_back({"1 x 1", 1, 1, std::nullopt, {{4}, {4}, {5}, {5}, {4}}});
  cases.push_back({"one frame", 20, 10, std::uint8_t{0}, movingScene(20, 10, 1, 16, std::uint8_t{0}, 3)});
  {
    // Transparent pixels in frame 0 show nothing until a frame paints them;
    // a later transparent pixel keeps what is shown; raw frames that differ
    // only where they are transparent show the same.
    DiffCase c{"transparency over nothing and over colour", 6, 4, std::uint8_t{9}, {}};
    c.images.push_back({9, 9, 9, 1, 1, 1, 9, 2, 2, 2, 9, 9, 9, 9, 9, 9, 9, 9, 3, 3, 3, 3, 3, 3});
    c.images.push_back({9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
    c.images.push_back({9, 5, 9, 1, 9, 1, 9, 2, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 3, 9, 3, 9, 3, 9});
    c.images.push_back({9, 5, 9, 1, 9, 1, 9, 2, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 3, 9, 3, 9, 3, 9});
    c.images.push_back({9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 7, 9, 9, 9, 9, 9, 9, 9});
    cases.push_back(std::move(c));
  }
  {
    DiffCase c{"static frames between changes", 16, 16, std::nullopt, {}};
    const Images scene = movingScene(16, 16, 3, 50, std::nullopt, 4);
    for (const auto& image : {scene[0], scene[0], scene[0], scene[1], scene[1], scene[2], scene[2], scene[2]}) {
      c.images.push_back(image);
    }
    cases.push_back(std::move(c));
  }
  {
    DiffCase c{"every pixel changes", 24, 13, std::nullopt, {}};
    for (std::uint32_t f = 0; f < 4; ++f) c.images.push_back(noise(24 * 13, 10 + f));
    cases.push_back(std::move(c));
  }
  {
    DiffCase c{"small colour table", 9, 9, std::nullopt, movingScene(9, 9, 8, 4, std::nullopt, 5), 4};
    cases.push_back(std::move(c));
  }
  {
    // Unchanged frames after 40000 hundredths cannot be merged into it.
    DiffCase c{"delays that do not fit 16 bits", 5, 3, std::uint8_t{1},
               {noise(15, 6, 4), noise(15, 6, 4), noise(15, 6, 4)}, 256, 40000};
    cases.push_back(std::move(c));
  }
  {
    DiffCase c{"canvas without pixels", 0, 7, std::nullopt, {{}, {}, {}}};
    cases.push_back(std::move(c));
  }
  return cases;
}

}  // namespace velmora::testing

// RGBA test pictures that own their bytes and lend them as RgbaFrame, with
// the painting the quality tests need.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "convert/convert.h"

namespace velmora::testing {

using Rgba = std::array<std::uint8_t, 4>;

struct Canvas {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bytes;

  Canvas(std::uint32_t w, std::uint32_t h, Rgba fill = {0, 0, 0, 255}) : width(w), height(h) {
    bytes.reserve(std::size_t{w} * h * 4);
    for (std::size_t j = 0; j < std::size_t{w} * h; ++j) bytes.insert(bytes.end(), fill.begin(), fill.end());
  }

  std::uint8_t* at(std::uint32_t x, std::uint32_t y) { return &bytes[(std::size_t{y} * width + x) * 4]; }
  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const { return &bytes[(std::size_t{y} * width + x) * 4]; }
  void set(std::uint32_t x, std::uint32_t y, Rgba c) {
    std::uint8_t* p = at(x, y);
    for (int i = 0; i < 4; ++i) p[i] = c[i];
  }
  void fill(std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h, Rgba c) {
    for (std::uint32_t y = y0; y < y0 + h; ++y)
      for (std::uint32_t x = x0; x < x0 + w; ++x) set(x, y, c);
  }
  RgbaFrame view() const { return {width, height, bytes.data(), bytes.size() / 4}; }
};

// A smooth two-axis gradient of tens of thousands of colours: more than a
// palette holds, so it must be quantised.
inline Canvas gradient(std::uint32_t width, std::uint32_t height) {
  Canvas canvas(width, height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      canvas.set(x, y, {static_cast<std::uint8_t>(20 + x * 200 / width), static_cast<std::uint8_t>(40 + y * 180 / height),
                        static_cast<std::uint8_t>(110 + (x + y) * 70 / (width + height)), 255});
    }
  }
  return canvas;
}

// Opaque pixels of 24 random bits each: nearly as many distinct colours as
// pixels. (One generator step per pixel: the generator's low bits repeat
// soon, so a byte per step would give few colours.)
inline std::vector<std::uint8_t> noisePixels(std::size_t count, std::uint32_t seed) {
  std::uint32_t state = seed;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(4 * count);
  for (std::size_t j = 0; j < count; ++j) {
    state = state * 1664525u + 1013904223u;
    const std::uint32_t v = state >> 8;
    bytes.insert(bytes.end(), {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), 255});
  }
  return bytes;
}

inline std::vector<RgbaFrame> viewsOf(const std::vector<Canvas>& canvases) {
  std::vector<RgbaFrame> views;
  for (const Canvas& c : canvases) views.push_back(c.view());
  return views;
}

}  // namespace velmora::testing

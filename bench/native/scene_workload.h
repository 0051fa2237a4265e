// The `scene` workloads of bench/lib/workloads.js (small, medium, hd), made
// the same way in C++: a static gradient, a strip of fine detail and five
// moving shaded discs. The same operations in the same order on doubles, so
// the RGBA bytes are those the JavaScript makes (Math.round and `| 0` written
// out); every target is built with floating-point contraction off, so no
// fused multiply-add changes a rounding.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <string_view>
#include <vector>

namespace velmora::bench {

struct SceneSize {
  std::string_view name;  // the workload's name, which seeds its generator
  std::uint32_t width;
  std::uint32_t height;
  unsigned frames;
};

inline constexpr SceneSize kSceneSmall{"small", 320, 240, 100};
inline constexpr SceneSize kSceneMedium{"medium", 800, 600, 60};
inline constexpr SceneSize kSceneHd{"hd", 1920, 1080, 20};

namespace scene_detail {

// makeLcg of workloads.js.
class Lcg {
 public:
  explicit Lcg(std::uint32_t seed) : state_(seed) {}
  std::uint32_t next() {
    state_ = state_ * 1664525u + 1013904223u;
    return state_;
  }
  double unit() { return next() / 4294967296.0; }
  double range(double lo, double hi) { return lo + (next() / 4294967296.0) * (hi - lo); }

 private:
  std::uint32_t state_;
};

// clampByte: `v | 0` truncates toward zero.
inline std::uint8_t clampByte(double v) {
  return v < 0 ? 0 : v > 255 ? 255 : static_cast<std::uint8_t>(static_cast<std::int32_t>(v));
}

// Math.round: the nearest integer, halves toward +infinity.
inline double jsRound(double v) {
  const double down = std::floor(v);
  return v - down >= 0.5 ? down + 1 : down;
}

struct Shape {
  double r, x, y, vx, vy;
  double colour[3];
};

}  // namespace scene_detail

// All frames, one after another, 4 bytes per pixel.
inline std::vector<std::uint8_t> sceneFrames(const SceneSize& size) {
  using namespace scene_detail;
  const std::uint32_t width = size.width;
  const std::uint32_t height = size.height;
  const std::size_t frameBytes = std::size_t{width} * height * 4;
  Lcg rng(0x5eed0000u + static_cast<std::uint32_t>(size.name.size()) * 7919u + width);

  std::vector<std::uint8_t> background(frameBytes);
  for (std::uint32_t y = 0; y < height; ++y) {
    const double fy = static_cast<double>(y) / height;
    for (std::uint32_t x = 0; x < width; ++x) {
      const double fx = static_cast<double>(x) / width;
      std::uint8_t* p = &background[(std::size_t{y} * width + x) * 4];
      p[0] = clampByte(30 + 170 * fx + 20 * std::sin(6.0 * fy));
      p[1] = clampByte(50 + 140 * fy + 15 * std::cos(5.0 * fx));
      p[2] = clampByte(200 - 120 * (fx + fy) / 2);
      p[3] = 255;
    }
  }

  // paintDetail, opaque pixels already.
  const auto top = static_cast<std::uint32_t>(std::floor(height * 0.82));
  const auto bottom = static_cast<std::uint32_t>(std::floor(height * 0.92));
  const auto left = static_cast<std::uint32_t>(std::floor(width * 0.05));
  const auto right = static_cast<std::uint32_t>(std::floor(width * 0.6));
  for (std::uint32_t y = top; y < bottom; ++y) {
    for (std::uint32_t x = left; x < right; ++x) {
      const bool rule = x % 3 == 0 || y % 4 == 0;
      const bool speck = rng.unit() < 0.15;
      if (!rule && !speck) continue;
      const auto v = static_cast<std::uint8_t>(speck ? 20 + (rng.next() & 63) : 240);
      std::uint8_t* p = &background[(std::size_t{y} * width + x) * 4];
      p[0] = v;
      p[1] = v;
      p[2] = speck ? 90 : v;
    }
  }

  // makeShapes: the fields drawn in the order of the object literal.
  const double scale = height / 240.0;
  const double baseRadius = std::sqrt((0.011 * width * height) / std::numbers::pi);
  std::vector<Shape> shapes;
  for (int k = 0; k < 5; ++k) {
    Shape s{};
    s.r = baseRadius * rng.range(0.8, 1.2);
    const double speed = rng.range(1.0, 2.0) * scale;
    const double angle = rng.range(0, 2 * std::numbers::pi);
    s.x = rng.range(s.r, width - s.r);
    s.y = rng.range(s.r, height * 0.8 - s.r);
    s.vx = speed * std::cos(angle);
    s.vy = speed * std::sin(angle);
    s.colour[0] = rng.range(60, 255);
    s.colour[1] = rng.range(20, 200);
    s.colour[2] = rng.range(0, 160);
    shapes.push_back(s);
  }

  std::vector<std::uint8_t> frames(frameBytes * size.frames);
  for (unsigned f = 0; f < size.frames; ++f) {
    std::uint8_t* const frame = frames.data() + frameBytes * f;
    std::copy(background.begin(), background.end(), frame);
    for (const Shape& s : shapes) {
      // paintDisc, blended over the frame.
      const double x0 = std::max(0.0, std::floor(s.x - s.r - 1));
      const double x1 = std::min(width - 1.0, std::ceil(s.x + s.r + 1));
      const double y0 = std::max(0.0, std::floor(s.y - s.r - 1));
      const double y1 = std::min(height - 1.0, std::ceil(s.y + s.r + 1));
      for (double y = y0; y <= y1; ++y) {
        const double dy = y + 0.5 - s.y;
        for (double x = x0; x <= x1; ++x) {
          const double dx = x + 0.5 - s.x;
          const double d = std::sqrt(dx * dx + dy * dy);
          const double coverage = std::min(1.0, std::max(0.0, s.r + 0.5 - d));
          if (coverage == 0) continue;
          const double shade = 1.15 - 0.55 * (d / s.r);
          const int shaded[3] = {clampByte(s.colour[0] * shade), clampByte(s.colour[1] * shade),
                                 clampByte(s.colour[2] * shade)};
          std::uint8_t* p = frame + (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 4;
          for (int c = 0; c < 3; ++c) {
            p[c] = static_cast<std::uint8_t>(jsRound(p[c] + (shaded[c] - p[c]) * coverage));
          }
        }
      }
    }
    // advance
    for (Shape& s : shapes) {
      s.x += s.vx;
      s.y += s.vy;
      if (s.x < s.r || s.x > width - s.r) s.vx = -s.vx;
      if (s.y < s.r || s.y > height - s.r) s.vy = -s.vy;
    }
  }
  return frames;
}

}  // namespace velmora::bench

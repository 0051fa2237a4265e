// The quality path step by step: histogram, whole palette, nearest-colour
// mapping, the two dithers and the frame differ, on generated scenes like
// those of the side-by-side benchmark (a gradient, shaded anti-aliased discs
// moving over it, a static strip of one-pixel detail), on the calling thread
// alone and on the pool. The palette benchmark also reports the PSNR of the
// mapped frames, and that of the NeuQuant conversion, as counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/thread_pool.h"
#include "convert/convert.h"
#include "convert/dither.h"
#include "convert/index_assignment.h"
#include "convert/palette_search.h"
#include "convert/quality_quantizer.h"
#include "gif_output/frame_diff.h"

namespace velmora {
namespace {

// Draws reproducible scenes of shaded discs over a gradient and runs the quality conversion's
// stages on them, timing one stage per benchmark. A scene's frames point into its own pixel
// buffers, so both must stay together. Scenes are built once and shared, and whatever a stage
// needs from the stages before it is computed ahead of its timed loop. Benchmark arguments are
// read by position: scene, thread mode and, for dithering, the dither mode. Where image quality is
// reported, it is computed after the loop and does not affect the timing.
struct Scene {
  std::uint32_t width;
  std::uint32_t height;
  std::vector<std::vector<std::uint8_t>> bytes;
  std::vector<RgbaFrame> frames;
  double megapixels = 0;
};

// Clamping comes first because converting a double outside the byte range is undefined. The
// conversion truncates, 254.9 becoming 254, so callers that want the nearest value round before
// the call.
std::uint8_t clampByte(double v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0)); }

Scene makeScene(std::uint32_t width, std::uint32_t height, std::uint32_t frameCount) {
  std::uint32_t state = 7;
  const auto unit = [&] {
    state = state * 1664525u + 1013904223u;
    // Dividing by 2 to the power of 32 gives a value from 0 up to, but not including, 1.
    return state / 4294967296.0;
  };
  std::vector<std::uint8_t> background(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const double fx = double(x) / width;
      const double fy = double(y) / height;
      std::uint8_t* p = &background[(std::size_t{y} * width + x) * 4];
      p[0] = clampByte(30 + 170 * fx + 20 * std::sin(6.0 * fy));
      p[1] = clampByte(50 + 140 * fy + 15 * std::cos(5.0 * fx));
      p[2] = clampByte(200 - 120 * (fx + fy) / 2);
      p[3] = 255;
      // In integer arithmetic, so the bounds are exact: at 800 x 600 the strip covers rows 492 to
      // 551 and columns 40 to 479.
      const bool strip = y >= height * 82 / 100 && y < height * 92 / 100 && x >= width / 20 && x < width * 6 / 10;
      // Every third column and every fourth row turns light grey; the pixels between keep the
      // gradient.
      if (strip && (x % 3 == 0 || y % 4 == 0)) p[0] = p[1] = p[2] = 240;
    }
  }
  struct Disc {
    double r, x, y, vx, vy, red, green, blue;
  };
  std::vector<Disc> discs;
  // The radius of a disc covering 1.1% of the canvas: at 800 x 600 that is 5280 pixels, a radius
  // of about 41. Each disc then varies it by up to a fifth either way.
  const double baseRadius = std::sqrt(0.011 * width * height / 3.14159265358979);
  for (int k = 0; k < 5; ++k) {
    const double r = baseRadius * (0.8 + 0.4 * unit());
    // Scaled by height so that motion looks alike at all sizes: 2.5 to 5 pixels a frame at height
    // 600.
    const double speed = (1 + unit()) * height / 240;
    const double angle = unit() * 6.2831853;
    // Braced initialisers are evaluated left to right, so the draws come in a fixed order. A disc
    // starts wholly inside the canvas and within its upper 80%, though it may travel lower later.
    discs.push_back({r, r + unit() * (width - 2 * r), r + unit() * (height * 0.8 - 2 * r), speed * std::cos(angle),
                     speed * std::sin(angle), 60 + 195 * unit(), 20 + 180 * unit(), 160 * unit()});
  }
  Scene scene{width, height, {}, {}, 0};
  for (std::uint32_t f = 0; f < frameCount; ++f) {
    // Starting again from the background keeps the discs from leaving trails.
    std::vector<std::uint8_t> frame = background;
    // Taken by reference, because each disc's position and direction carry over to the next frame.
    for (Disc& s : discs) {
      // The disc's bounding box with a margin for the soft edge, cut to the canvas so that a disc
      // partly outside writes no pixel beyond it.
      const int x0 = std::max(0, int(s.x - s.r - 1));
      const int x1 = std::min(int(width) - 1, int(s.x + s.r + 1));
      const int y0 = std::max(0, int(s.y - s.r - 1));
      const int y1 = std::min(int(height) - 1, int(s.y + s.r + 1));
      for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
          const double d = std::hypot(x + 0.5 - s.x, y + 0.5 - s.y);
          // The edge fades over one pixel: with radius 41, a pixel centre at distance 40.5 is
          // fully covered, at 41 half and at 41.5 not at all.
          const double coverage = std::clamp(s.r + 0.5 - d, 0.0, 1.0);
          if (coverage == 0) continue;
          // Brightness falls from 1.15 at the centre to 0.6 at the rim.
          const double shade = 1.15 - 0.55 * (d / s.r);
          std::uint8_t* p = &frame[(std::size_t(y) * width + x) * 4];
          // Blends from the pixel already there towards the shaded colour by the coverage: 100
          // towards 200 at one half gives 150. Shading above 1 can exceed 255, which the clamp
          // cuts off.
          p[0] = clampByte(std::round(p[0] + (s.red * shade - p[0]) * coverage));
          p[1] = clampByte(std::round(p[1] + (s.green * shade - p[1]) * coverage));
          p[2] = clampByte(std::round(p[2] + (s.blue * shade - p[2]) * coverage));
        }
      }
      s.x += s.vx;
      s.y += s.vy;
      // The direction flips after the move, so a disc may stand up to one step past the edge for a
      // frame; the next step brings it back.
      if (s.x < s.r || s.x > width - s.r) s.vx = -s.vx;
      if (s.y < s.r || s.y > height - s.r) s.vy = -s.vy;
    }
    scene.bytes.push_back(std::move(frame));
  }
  // Done once all buffers are stored; the pointers remain valid when the scene is moved.
  for (const auto& bytes : scene.bytes) scene.frames.push_back({width, height, bytes.data(), bytes.size() / 4});
  scene.megapixels = double(width) * height * frameCount / 1e6;
  return scene;
}

// The first call builds both scenes, so benchmarks call it before their timed loop.
const Scene& sceneFor(std::int64_t which) {
  static const Scene medium = makeScene(800, 600, 60);
  static const Scene hd = makeScene(1920, 1080, 20);
  return which == 0 ? medium : hd;
}

Parts partsOf(const benchmark::State& state) { return state.range(1) == 0 ? Parts::of(1) : Parts::ofPool(); }

void setThroughput(benchmark::State& state, const Scene& scene) {
  state.counters["Mpx/s"] = benchmark::Counter(scene.megapixels, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(std::to_string(scene.width) + "x" + std::to_string(scene.height) + "x" +
                 std::to_string(scene.frames.size()));
}

// Mean over frames of the PSNR over red, green and blue, 99 dB at most.
double meanPsnr(const Scene& scene, const std::vector<std::vector<std::uint8_t>>& images,
                const std::vector<std::uint8_t>& rgb) {
  double total = 0;
  for (std::size_t f = 0; f < scene.frames.size(); ++f) {
    double squares = 0;
    const std::uint8_t* pixel = scene.frames[f].pixels;
    for (std::size_t j = 0; j < images[f].size(); ++j, pixel += 4) {
      for (int c = 0; c < 3; ++c) {
        // Each index selects three consecutive bytes of the palette. Converting to double first
        // lets the difference be negative.
        const double d = double(pixel[c]) - rgb[3 * std::size_t{images[f][j]} + c];
        squares += d * d;
      }
    }
    const double mse = squares / (3.0 * images[f].size());
    // Identical images have no error and would divide by zero, so they get the cap directly. An
    // error of 5 in every channel gives a mean square of 25 and about 34.2 dB.
    total += mse == 0 ? 99 : std::min(99.0, 10 * std::log10(255.0 * 255.0 / mse));
  }
  return total / scene.frames.size();
}

// The indices mean something only together with this palette, so the two are returned as a pair.
struct Mapped {
  QualityPalette palette;
  std::vector<std::vector<std::uint8_t>> images;
};

// Builds the palette, then maps each pixel to its nearest entry without dithering. It serves as
// set-up and for the quality figure, so it runs outside the timed loops. Alpha is ignored, which
// fits scenes whose pixels are all opaque.
Mapped mapped(const Scene& scene) {
  Mapped result;
  result.palette = buildQualityPalette(scene.frames, {}).value();
  const PaletteSearch search = PaletteSearch::create(result.palette.rgb, result.palette.transparentIndex).value();
  result.images = assignIndices(scene.frames,
                                [&](std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t) {
                                  return search.nearest(r, g, b);
                                },
                                Parts::ofPool())
                      .value()
                      .images;
  return result;
}

void BM_QualityHistogram(benchmark::State& state) {
  const Scene& scene = sceneFor(state.range(0));
  std::size_t entries = 0;
  for (auto _ : state) {
    auto histogram = quality::buildHistogram(scene.frames, 1, partsOf(state));
    // Keeps the count of the last iteration; a failed build gives 0.
    entries = histogram ? histogram.value().entries.size() : 0;
  }
  state.counters["entries"] = double(entries);
  setThroughput(state, scene);
}

void BM_QualityPalette(benchmark::State& state) {
  const Scene& scene = sceneFor(state.range(0));
  for (auto _ : state) {
    auto palette = buildQualityPalette(scene.frames, {}, partsOf(state));
    benchmark::DoNotOptimize(palette.hasValue());
  }
  // The palette is built once more, with its mapping, because the timed loop keeps no result.
  const Mapped quality = mapped(scene);
  state.counters["psnr"] = meanPsnr(scene, quality.images, quality.palette.rgb);
  // The same scene through the default conversion, giving a reference value next to the quality
  // palette's.
  const ConvertedAnimation neuquant = convertFrames(scene.frames, EncodeSettings{}).value();
  state.counters["neuquant_psnr"] = meanPsnr(scene, neuquant.images, neuquant.palette);
  setThroughput(state, scene);
}

void BM_QualityMapping(benchmark::State& state) {
  const Scene& scene = sceneFor(state.range(0));
  const QualityPalette palette = buildQualityPalette(scene.frames, {}).value();
  for (auto _ : state) {
    // Created inside the loop, so the cost of preparing the search is part of the mapping time.
    const PaletteSearch search = PaletteSearch::create(palette.rgb, palette.transparentIndex).value();
    auto indexed = assignIndices(scene.frames,
                                 [&](std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t) {
                                   return search.nearest(r, g, b);
                                 },
                                 partsOf(state));
    benchmark::DoNotOptimize(indexed.hasValue());
  }
  setThroughput(state, scene);
}

void BM_Dither(benchmark::State& state) {
  const Scene& scene = sceneFor(state.range(0));
  const QualityPalette palette = buildQualityPalette(scene.frames, {}).value();
  const PaletteSearch search = PaletteSearch::create(palette.rgb, palette.transparentIndex).value();
  DitherOptions options;
  // The third argument picks the dither, so this benchmark needs registering with three.
  options.mode = state.range(2) == 0 ? DitherMode::Ordered : DitherMode::FloydSteinberg;
  options.transparentIndex = palette.transparentIndex;
  std::vector<std::vector<std::uint8_t>> images;
  for (auto _ : state) {
    auto dithered = ditherFrames(scene.frames, palette.rgb, search, options, partsOf(state));
    // Moved out of the loop so that the images of the last iteration can be rated afterwards.
    images = dithered ? std::move(dithered).value() : std::vector<std::vector<std::uint8_t>>{};
  }
  state.counters["psnr"] = meanPsnr(scene, images, palette.rgb);
  setThroughput(state, scene);
}

void BM_FrameDiff(benchmark::State& state) {
  const Scene& scene = sceneFor(state.range(0));
  const Mapped quality = mapped(scene);
  FrameDiffInput input;
  input.images = quality.images;
  // The differ takes 16-bit sizes; both scenes are far below 65536 either way.
  input.width = static_cast<std::uint16_t>(scene.width);
  input.height = static_cast<std::uint16_t>(scene.height);
  input.transparentIndex = quality.palette.transparentIndex;
  input.delay = 4;
  std::size_t stored = 0;
  for (auto _ : state) {
    auto frames = optimizeFrames(input, partsOf(state));
    // Reset each time, so the counter is the total area of the rectangles kept for one animation.
    // Storing every frame whole would give 28.8 million at 800 x 600 x 60.
    stored = 0;
    if (frames) {
      for (const OptimizedFrame& frame : frames.value()) stored += std::size_t{frame.area.width} * frame.area.height;
    }
  }
  state.counters["stored_px"] = double(stored);
  setThroughput(state, scene);
}

void scenesAndThreads(benchmark::internal::Benchmark* b) {
  for (int which = 0; which < 2; ++which) {
    for (int pool = 0; pool < 2; ++pool) b->Args({which, pool});
  }
}

// Eight runs, with the arguments in the order in which BM_Dither reads them.
void scenesThreadsAndModes(benchmark::internal::Benchmark* b) {
  for (int which = 0; which < 2; ++which) {
    for (int pool = 0; pool < 2; ++pool) {
      for (int mode = 0; mode < 2; ++mode) b->Args({which, pool, mode});
    }
  }
}

// Timed by the wall clock, since the benchmark thread's CPU time would leave out the work of the
// pool.
BENCHMARK(BM_QualityHistogram)->Apply(scenesAndThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QualityPalette)->Apply(scenesAndThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QualityMapping)->Apply(scenesAndThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Dither)->Apply(scenesThreadsAndModes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FrameDiff)->Apply(scenesAndThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velmora

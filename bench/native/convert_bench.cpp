// Conversion throughput, step by step: the sampling pass, the training and
// the index assignment, in megapixels of input per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "convert/neuquant.h"
#include "convert/index_assignment.h"
#include "convert/sampling.h"
#include "base/thread_pool.h"

namespace velmora {
namespace {

// Generates three synthetic animations and times the conversion stages on them, alone and as a
// whole. The first benchmark argument picks the animation; the second, where there is one, picks
// one part or the pool. The animations are built once, on the first request, and then shared
// read-only, so their cost stays outside the timed loops. Stages that need earlier results, such
// as training or index assignment, prepare them before their loop starts. Rates are given per
// pixel of the input animation, whatever share of it a stage really touches.
constexpr std::uint32_t kSampleFactor = 10;

// The frames point into the pixel buffers held in bytes, so the two must live together. Moving an
// Animation keeps those heap blocks in place; a copy's frames would still point at the original's
// buffers.
struct Animation {
  std::uint32_t width;
  std::uint32_t height;
  std::vector<std::vector<std::uint8_t>> bytes;
  std::vector<RgbaFrame> frames;
  double megapixels = 0;
};

// A still gradient under a few moving rectangles whose colours, sizes and
// speeds come from a seeded LCG, so every run sees the same pixels; like the
// side-by-side benchmark, a few percent of the pixels change per frame.
Animation makeAnimation(std::uint32_t width, std::uint32_t height, std::uint32_t frameCount) {
  std::uint32_t state = 42;
  const auto next = [&] {
    state = state * 1664525u + 1013904223u;
    // The low bits of a generator modulo a power of two repeat after short periods, so the lowest
    // eight are dropped and 24 bits remain.
    return state >> 8;
  };
  struct Shape {
    std::uint32_t x, y, w, h, dx, dy;
    std::uint8_t r, g, b;
  };
  std::vector<Shape> shapes;
  for (int s = 0; s < 6; ++s) {
    // Braced initialisers are evaluated left to right, which fixes the order of the draws. Width
    // and height must be at least 24, or the modulo divides by zero. At width 320 a shape is 20 to
    // 32 pixels wide.
    shapes.push_back({next() % width, next() % height, width / 16 + next() % (width / 24),
                      height / 16 + next() % (height / 24), 1 + next() % 7, 1 + next() % 5,
                      static_cast<std::uint8_t>(next()), static_cast<std::uint8_t>(next()),
                      static_cast<std::uint8_t>(next())});
  }
  Animation animation{width, height, {}, {}, 0};
  for (std::uint32_t f = 0; f < frameCount; ++f) {
    std::vector<std::uint8_t> bytes(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        std::uint8_t* p = &bytes[(std::size_t{y} * width + x) * 4];
        // The ramp stops at 254: at width 320 the last column gives 319 * 255 / 320 = 254.
        p[0] = static_cast<std::uint8_t>(x * 255 / width);
        p[1] = static_cast<std::uint8_t>(y * 255 / height);
        p[2] = static_cast<std::uint8_t>((x + y) * 255 / (width + height));
        p[3] = 255;
      }
    }
    for (const Shape& s : shapes) {
      // Small shapes: about 5% of the canvas moves.
      const std::uint32_t x0 = (s.x + f * s.dx) % width;
      // The corner wraps round the canvas, but the loops below clip at its edge. With width 320, x
      // 300 and a step of 7, frame 3 starts at 321 % 320 = 1, while a shape at 310 shows its first
      // 10 columns.
      const std::uint32_t y0 = (s.y + f * s.dy) % height;
      for (std::uint32_t y = y0; y < std::min(height, y0 + s.h); ++y) {
        for (std::uint32_t x = x0; x < std::min(width, x0 + s.w); ++x) {
          std::uint8_t* p = &bytes[(std::size_t{y} * width + x) * 4];
          p[0] = s.r;
          p[1] = s.g;
          p[2] = s.b;
        }
      }
    }
    animation.bytes.push_back(std::move(bytes));
  }
  for (const auto& bytes : animation.bytes) {
    animation.frames.push_back({width, height, bytes.data(), bytes.size() / 4});
  }
  // 320 x 240 x 100 gives 7.68.
  animation.megapixels = static_cast<double>(width) * height * frameCount / 1e6;
  return animation;
}

const Animation& animationFor(int which) {
  // The first call builds all three animations, whichever one is asked for, so callers fetch
  // theirs before the timed loop.
  static const Animation small = makeAnimation(320, 240, 100);
  static const Animation medium = makeAnimation(800, 600, 60);
  static const Animation hd = makeAnimation(1920, 1080, 20);
  return which == 0 ? small : which == 1 ? medium : hd;
}

void setThroughput(benchmark::State& state, const Animation& animation) {
  // The library multiplies this value by the iteration count and divides by the elapsed time, so
  // it must be the megapixels of one iteration.
  state.counters["Mpx/s"] =
      benchmark::Counter(animation.megapixels, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(std::to_string(animation.width) + "x" + std::to_string(animation.height) + "x" +
                 std::to_string(animation.frames.size()));
}

// Argument 1 of a benchmark: 0 runs on the calling thread alone, 1 on the pool.
EncodeSettings settingsOf(std::uint32_t sampleFactor) {
  EncodeSettings settings;
  settings.sampleFactor = sampleFactor;
  return settings;
}

// Reads the second argument, so a benchmark that calls it must be registered with two. BM_Training
// has one and does not call it.
Parts partsOf(const benchmark::State& state) {
  return state.range(1) == 0 ? Parts::of(1) : Parts::ofPool();
}

// Set-up for the later stages: it uses the pool whatever the benchmark's own thread argument says,
// and yields an empty buffer if the collection fails.
SampleBuffer samplesOf(const Animation& animation) {
  auto samples = collectSamples(animation.frames, animation.width, kSampleFactor, Parts::ofPool());
  return samples ? std::move(samples).value() : SampleBuffer{};
}

void BM_Sampling(benchmark::State& state) {
  const Animation& animation = animationFor(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The result is created and released inside the loop, so its memory management counts as part
    // of sampling.
    auto collected = collectSamples(animation.frames, animation.width, kSampleFactor, partsOf(state));
    SampleBuffer samples = collected ? std::move(collected).value() : SampleBuffer{};
    benchmark::DoNotOptimize(samples.bytes.get());
  }
  setThroughput(state, animation);
}

void BM_Training(benchmark::State& state) {
  const Animation& animation = animationFor(static_cast<int>(state.range(0)));
  const SampleBuffer samples = samplesOf(animation);
  for (auto _ : state) {
    // A new quantiser per iteration means no training starts from the state an earlier one left
    // behind; its allocation is timed too.
    auto quantiser = std::make_unique<NeuQuant>();
    quantiser->learn(samples.view());
    quantiser->inxbuild();
    benchmark::DoNotOptimize(quantiser.get());
  }
  // The rate counts the pixels of the whole animation, not the samples learnt from, so it can be
  // compared with the other stages.
  setThroughput(state, animation);
}

void BM_IndexAssignment(benchmark::State& state) {
  const Animation& animation = animationFor(static_cast<int>(state.range(0)));
  const SampleBuffer samples = samplesOf(animation);
  NeuQuant quantiser;
  quantiser.learn(samples.view());
  quantiser.inxbuild();
  // The look-ups are counted in one run outside the timing: a counter shared
  // by the threads would time its own contention.
  std::atomic<std::size_t> lookups = 0;
  (void)assignIndices(
      animation.frames,
      [&](std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
        // Relaxed order is enough, as only the final sum matters.
        lookups.fetch_add(1, std::memory_order_relaxed);
        return quantiser.inxsearch(r, g, b, a);
      },
      partsOf(state));
  const auto lookup = [&quantiser](std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    return quantiser.inxsearch(r, g, b, a);
  };
  for (auto _ : state) {
    auto indexed = assignIndices(animation.frames, lookup, partsOf(state));
    benchmark::DoNotOptimize(indexed.hasValue());
  }
  // A plain value, not a rate: the look-ups of one pass over the animation.
  state.counters["lookups"] = static_cast<double>(lookups.load());
  setThroughput(state, animation);
}

void BM_ConvertFrames(benchmark::State& state) {
  const Animation& animation = animationFor(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto converted = convertFrames(animation.frames, settingsOf(kSampleFactor), partsOf(state));
    benchmark::DoNotOptimize(converted.hasValue());
  }
  setThroughput(state, animation);
}

// Each workload on the calling thread alone and on the pool.
void workloadsAndThreads(benchmark::internal::Benchmark* b) {
  // Six runs: {0, 0}, {0, 1}, {1, 0} and so on up to {2, 1}.
  for (int which = 0; which < 3; ++which) {
    for (int pool = 0; pool < 2; ++pool) b->Args({which, pool});
  }
}

// Wall time is needed here: by default the library takes the CPU time of the benchmark's own
// thread, which misses work done on the pool.
BENCHMARK(BM_Sampling)->Apply(workloadsAndThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Training)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IndexAssignment)->Apply(workloadsAndThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConvertFrames)->Apply(workloadsAndThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();

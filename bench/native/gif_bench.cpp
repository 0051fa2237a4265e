// GIF output throughput, in megapixels of index image per second: the LZW
// compressor alone, and writeGifStream into a real file.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "gif_output/file_sink.h"
#include "gif_output/gif_stream.h"
#include "gif_output/lzw.h"
#include "scene_workload.h"

namespace velmora {
namespace {

// Prepares palette-indexed animations, from rendered scenes or from random indices, and measures
// how fast they become GIF data. The first benchmark argument selects both the animation and its
// label, so the switch and the name table must keep the same order. One benchmark compresses each
// image into a reused memory buffer, one writes whole streams to a temporary file, and one
// compares a counting sink with a file in serial mode. The inputs are kept after first use and
// never changed, so runs can share them.
std::uint32_t lcg(std::uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

// A panning gradient under a moving block, converted as the encoder would.
ConvertedAnimation sceneAnimation(std::uint16_t width, std::uint16_t height, unsigned frameCount) {
  std::vector<std::vector<std::uint8_t>> buffers;
  std::vector<RgbaFrame> frames;
  for (unsigned f = 0; f < frameCount; ++f) {
    std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4);
    for (unsigned y = 0; y < height; ++y) {
      for (unsigned x = 0; x < width; ++x) {
        std::uint8_t* p = &rgba[(std::size_t{y} * width + x) * 4];
        // The block moves right by 7 pixels a frame and wraps; adding width first keeps the
        // unsigned difference from going below zero. At 320 x 240, frame 50 has the offset 350 %
        // 320 = 30, so the block covers columns 30 to 93 and rows 81 to 119.
        const bool block = (x + width - f * 7 % width) % width < width / 5 && y > height / 3 && y < height / 2;
        p[0] = static_cast<std::uint8_t>(block ? 240 : (x + f) % width * 255 / width);
        p[1] = static_cast<std::uint8_t>(block ? 40 : y * 255 / height);
        p[2] = static_cast<std::uint8_t>(block ? 60 : (x + y) * 255 / (width + height));
        p[3] = 255;
      }
    }
    // The pointer is taken before the buffer is moved away. It stays valid because moving a vector
    // hands over its heap block, and buffers keeps that block alive until the conversion is done.
    frames.push_back({width, height, rgba.data(), rgba.size() / 4});
    buffers.push_back(std::move(rgba));
  }
  auto converted = convertFrames(frames, EncodeSettings{});
  return converted ? std::move(converted).value() : ConvertedAnimation{};
}

// Fills the index images directly, without a conversion. Indices spread over all 256 values leave
// few repeated strings for LZW to exploit, the opposite of the smooth scenes.
ConvertedAnimation noiseAnimation(std::uint16_t width, std::uint16_t height, unsigned frameCount) {
  ConvertedAnimation a;
  a.width = width;
  a.height = height;
  // 256 entries of three bytes, all the same grey: the noise is in the indices, and the colours
  // play no part in compressing them.
  a.palette.assign(768, 0x55);
  a.delay = 40;
  std::uint32_t state = 42;
  for (unsigned f = 0; f < frameCount; ++f) {
    std::vector<std::uint8_t> image(std::size_t{width} * height);
    for (auto& index : image) index = static_cast<std::uint8_t>(lcg(state));
    a.images.push_back(std::move(image));
  }
  return a;
}

// The benchmark harness's scene workload, converted as the encoder would
// with the default settings: its gradient changes colour every few pixels, so
// its index images have short runs, unlike those of sceneAnimation.
ConvertedAnimation harnessScene(const bench::SceneSize& size) {
  // Holds the pixels of all frames in one block and must outlive the conversion, since the frames
  // below point into it.
  const std::vector<std::uint8_t> rgba = bench::sceneFrames(size);
  const std::size_t pixels = std::size_t{size.width} * size.height;
  std::vector<RgbaFrame> frames;
  // Frame f starts after f whole frames of four bytes per pixel: at 320 x 240, frame 2 starts at
  // byte 614400.
  for (unsigned f = 0; f < size.frames; ++f) frames.push_back({size.width, size.height, &rgba[pixels * 4 * f], pixels});
  auto converted = convertFrames(frames, EncodeSettings{});
  return converted ? std::move(converted).value() : ConvertedAnimation{};
}

// Each made on first use only: the harness's scenes take seconds to convert.
const ConvertedAnimation& animation(int which) {
  // Each static sits in its own case, so it is initialised when that case first runs and a
  // filtered run skips the scenes it does not use.
  switch (which) {
    case 0: {
      static const ConvertedAnimation small = sceneAnimation(320, 240, 100);
      return small;
    }
    case 1: {
      static const ConvertedAnimation large = sceneAnimation(1920, 1080, 20);
      return large;
    }
    case 2: {
      static const ConvertedAnimation noise = noiseAnimation(1920, 1080, 4);
      return noise;
    }
    case 3: {
      static const ConvertedAnimation small = harnessScene(bench::kSceneSmall);
      return small;
    }
    case 4: {
      static const ConvertedAnimation medium = harnessScene(bench::kSceneMedium);
      return medium;
    }
    default: {
      static const ConvertedAnimation hd = harnessScene(bench::kSceneHd);
      return hd;
    }
  }
}

const char* const kNames[] = {"320x240x100",        "1920x1080x20",        "noise_1920x1080x4",
                              "harness_small_scene", "harness_medium_scene", "harness_hd_scene"};

// Index images hold one byte per pixel, so their sizes add up to the pixel count.
double pixelsOf(const ConvertedAnimation& a) {
  double pixels = 0;
  for (const auto& image : a.images) pixels += static_cast<double>(image.size());
  return pixels;
}

// Call this after the loop, when the iteration count is final. The bytes are those of one pass,
// not of all iterations; as an index takes one byte, bytes_per_px is also the compressed share,
// 0.5 meaning half the size.
void setRates(benchmark::State& state, const ConvertedAnimation& a, std::size_t bytes) {
  state.counters["Mpx/s"] = benchmark::Counter(pixelsOf(a) * 1e-6 * static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate);
  state.counters["bytes_per_px"] = static_cast<double>(bytes) / pixelsOf(a);
  state.SetLabel(kNames[state.range(0)]);
}

void BM_LzwCompress(benchmark::State& state) {
  const ConvertedAnimation& a = animation(static_cast<int>(state.range(0)));
  // Created once and reused for all images, so its set-up is not timed.
  auto compressor = LzwCompressor::create();
  if (!compressor) {
    state.SkipWithError("no memory for the string table");
    return;
  }
  std::vector<std::uint8_t> out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Reset on each iteration, so that the value left at the end describes a single pass.
    bytes = 0;
    for (const auto& image : a.images) {
      // Clearing keeps the capacity, so once the buffer has grown to the largest output, no
      // further growth is timed.
      out.clear();
      if (!compressor.value().compress(image, out)) state.SkipWithError("compression failed");
      bytes += out.size();
      benchmark::DoNotOptimize(out.data());
    }
  }
  setRates(state, a, bytes);
}

void BM_WriteGifFile(benchmark::State& state) {
  const ConvertedAnimation& a = animation(static_cast<int>(state.range(0)));
  // The process id in the name keeps benchmark processes running side by side from writing to the
  // same file.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("velmora-gif-bench-" + std::to_string(getpid()) + ".gif")).string();
  for (auto _ : state) {
    // Opening and closing are inside the loop, so the measured time is that of producing a
    // complete file.
    auto file = OutputFile::open(path);
    if (!file) {
      state.SkipWithError("cannot create the output file");
      // SkipWithError marks the run as failed but does not leave the loop by itself.
      break;
    }
    FileSink sink(file.value().descriptor());
    if (!writeGifStream(sink, a)) state.SkipWithError("writing failed");
    if (!file.value().close()) state.SkipWithError("close failed");
  }
  std::error_code ignored;
  // The size has to be read before the file is removed. The overloads with an error code report a
  // failure instead of throwing.
  const auto size = std::filesystem::file_size(path, ignored);
  std::filesystem::remove(path, ignored);
  setRates(state, a, ignored ? 0 : static_cast<std::size_t>(size));
}

// What the serial writer hands its sink: into a sink that only counts pieces
// and calls (a file sink makes one system call per call, more only for
// frames of over IOV_MAX pieces), against the same into a real file.
class CountingSink final : public OutputSink {
 public:
  Result<void, IoError> writeAll(std::span<const std::uint8_t> piece) override {
    ++calls;
    ++pieces;
    bytes += piece.size();
    return {};
  }
  // One gathered write is one call however many spans it holds: spans of 10, 255 and 1 bytes add 1
  // to calls, 3 to pieces and 266 to bytes.
  Result<void, IoError> writeGathered(std::span<const std::span<const std::uint8_t>> gathered) override {
    ++calls;
    pieces += gathered.size();
    for (const auto piece : gathered) bytes += piece.size();
    return {};
  }
  std::size_t calls = 0;
  std::size_t pieces = 0;
  std::size_t bytes = 0;
};

void BM_WritePieces(benchmark::State& state) {
  const ConvertedAnimation& a = animation(static_cast<int>(state.range(0)));
  const bool toFile = state.range(1) != 0;
  const std::string path =
      (std::filesystem::temp_directory_path() / ("velmora-gif-pieces-" + std::to_string(getpid()) + ".gif")).string();
  std::size_t pieces = 0;
  std::size_t calls = 0;
  for (auto _ : state) {
    if (toFile) {
      auto file = OutputFile::open(path);
      if (!file) {
        state.SkipWithError("cannot create the output file");
        break;
      }
      FileSink sink(file.value().descriptor());
      if (!writeGifStream(sink, a, Parts::of(1))) state.SkipWithError("writing failed");
      (void)file.value().close();
    } else {
      // A new sink for each iteration, so the counts describe one stream rather than growing with
      // the iterations.
      CountingSink sink;
      if (!writeGifStream(sink, a, Parts::of(1))) state.SkipWithError("writing failed");
      pieces = sink.pieces;
      calls = sink.calls;
    }
  }
  std::error_code ignored;
  // With the counting sink there is no file of this name, and remove then simply returns false.
  std::filesystem::remove(path, ignored);
  if (!toFile) {
    state.counters["pieces"] = static_cast<double>(pieces);
    state.counters["calls"] = static_cast<double>(calls);
  }
  state.SetLabel(toFile ? "file, serial" : "counting sink, serial");
}

// Without UseRealTime the rate is per second of the benchmark thread's CPU time, which fits a
// compressor called directly on that thread.
BENCHMARK(BM_LzwCompress)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);
// Six runs: the first three animations, each with the counting sink and with the file. The harness
// scenes are left out.
BENCHMARK(BM_WritePieces)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);
// Wall time, so that waiting for the file system counts too.
BENCHMARK(BM_WriteGifFile)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velmora

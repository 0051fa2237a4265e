// Picture quality of the quality palette with nearest-colour mapping, as the
// mean over frames of the PSNR over red, green and blue: against NeuQuant
// (convertFrames, sample factor 10) on generated content, and against what
// ffmpeg's palettegen + paletteuse (dither=none) reach on ffmpeg's own
// testsrc2 and mandelbrot sources, 640 x 360 x 50 (44.8 dB and 38.5 dB),
// when ffmpeg is installed.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "convert/dither.h"
#include "convert/index_assignment.h"
#include "convert/palette_search.h"
#include "convert/quality_quantizer.h"
#include "gif_test_support.h"
#include "rgba_canvas.h"

namespace velmora {
namespace {

using testing::Canvas;
using Images = std::vector<std::vector<std::uint8_t>>;

// Takes the squared error of each frame over red, green and blue, turns it into decibels and
// averages the decibels, so each frame weighs the same. Alpha is ignored. It needs at least one
// frame, and images[f] must hold one palette index for each pixel of frames[f].
double meanPsnr(const std::vector<RgbaFrame>& frames, const Images& images, const std::vector<std::uint8_t>& rgb) {
  double total = 0;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    double squares = 0;
    for (std::size_t j = 0; j < images[f].size(); ++j) {
      for (int c = 0; c < 3; ++c) {
        const double d = double(frames[f].pixels[4 * j + c]) - rgb[3 * std::size_t{images[f][j]} + c];
        squares += d * d;
      }
    }
    const double mse = squares / (3.0 * double(images[f].size()));
    // Identical pictures have no error and an infinite PSNR, so the value is capped at 99 to keep
    // the mean finite. An error of 65.025 gives 10 * log10(1000) = 30 dB.
    total += mse == 0 ? 99 : std::min(99.0, 10 * std::log10(255.0 * 255.0 / mse));
  }
  return total / double(frames.size());
}

// Mean PSNR in decibels of the same frames under four conversions; the last three share the
// quality palette.
struct Figures {
  double neuquant;
  double quality;
  double ordered;
  double floydSteinberg;
};

// NeuQuant's indices are measured against its own palette. The quality palette is built once and
// its search serves the plain mapping and both ditherings, so those three figures differ only in
// how pixels are mapped.
Figures figuresOf(const std::vector<RgbaFrame>& frames) {
  const ConvertedAnimation neuquant = convertFrames(frames, EncodeSettings{}).value();
  const QualityPalette palette = buildQualityPalette(frames, {}).value();
  // Giving the search the transparent index keeps that black entry from being returned for dark
  // pixels.
  const PaletteSearch search = PaletteSearch::create(palette.rgb, palette.transparentIndex).value();
  const Images mapped = assignIndices(frames,
                                      [&](std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t) {
                                        return search.nearest(r, g, b);
                                      },
                                      Parts::ofPool())
                            .value()
                            .images;
  DitherOptions ordered;
  DitherOptions floydSteinberg;
  floydSteinberg.mode = DitherMode::FloydSteinberg;
  return {meanPsnr(frames, neuquant.images, neuquant.palette), meanPsnr(frames, mapped, palette.rgb),
          meanPsnr(frames, ditherFrames(frames, palette.rgb, search, ordered).value(), palette.rgb),
          meanPsnr(frames, ditherFrames(frames, palette.rgb, search, floydSteinberg).value(), palette.rgb)};
}

void report(const std::string& name, const Figures& f) {
  std::printf("%s: NeuQuant %.2f dB, quality %.2f dB (ordered %.2f, Floyd-Steinberg %.2f)\n", name.c_str(),
              f.neuquant, f.quality, f.ordered, f.floydSteinberg);
}

// Shaded discs that move over a gradient, and a gradient with grain.
TEST(QualityPsnr, BeatsNeuQuantOnGeneratedContent) {
  std::vector<Canvas> discs;
  std::vector<Canvas> grain;
  testing::Lcg lcg(9);
  for (int f = 0; f < 10; ++f) {
    Canvas c = testing::gradient(320, 240);
    for (int k = 0; k < 4; ++k) {
      // The centres and radii keep the discs inside the canvas: at most x = 277 + 32 = 309 of 320
      // and y = 150 + 32 = 182 of 240.
      const int cx = 40 + k * 70 + f * 3, cy = 60 + k * 30, r = 20 + k * 4;
      for (int y = cy - r; y <= cy + r; ++y) {
        for (int x = cx - r; x <= cx + r; ++x) {
          const int d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
          if (d2 > r * r) continue;
          // Falls from 255 at the centre to 135 at the rim, where d2 equals r * r.
          const int shade = 255 - d2 * 120 / (r * r);
          c.set(std::uint32_t(x), std::uint32_t(y),
                {std::uint8_t(shade * (k + 1) / 4), std::uint8_t(shade * (3 - k) / 4), std::uint8_t(80 + k * 40), 255});
        }
      }
    }
    discs.push_back(std::move(c));
    Canvas g = testing::gradient(320, 240);
    for (std::size_t j = 0; j < g.bytes.size(); j += 4) {
      // Adds -8 to 8 to each colour channel and clamps before narrowing, since 250 + 8 would
      // otherwise wrap to 2.
      for (int c = 0; c < 3; ++c) g.bytes[j + c] = std::uint8_t(std::clamp(g.bytes[j + c] + int(lcg.next() % 17) - 8, 0, 255));
    }
    grain.push_back(std::move(g));
  }
  for (const auto& [name, canvases] : {std::pair{"discs", &discs}, std::pair{"grain", &grain}}) {
    const Figures figures = figuresOf(testing::viewsOf(*canvases));
    report(name, figures);
    // 3 dB more means about half the mean squared error, as 10 * log10(2) is 3.01.
    EXPECT_GE(figures.quality, figures.neuquant + 3) << name;
  }
}

// 50 frames of an ffmpeg test source as RGBA, or nothing without ffmpeg.
std::vector<std::uint8_t> ffmpegSource(const std::string& source) {
  if (access("/usr/bin/ffmpeg", X_OK) != 0) return {};
  // Raw RGBA has no header, so the output is exactly 640 * 360 * 4 bytes a frame.
  const std::string command = "/usr/bin/ffmpeg -nostdin -v error -f lavfi -i " + source +
                              "=size=640x360:rate=25 -frames:v 50 -f rawvideo -pix_fmt rgba pipe:1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
  const int status = pclose(pipe);
  // A failed run yields nothing, even if it had already written some frames.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return bytes;
}

TEST(QualityPsnr, ReachesFfmpegPalettesOnItsTestSources) {
  constexpr std::size_t kFrameBytes = 640 * 360 * 4;
  const std::pair<const char*, double> sources[] = {{"testsrc2", 44.8}, {"mandelbrot", 38.5}};
  for (const auto& [source, ffmpegPsnr] : sources) {
    const std::vector<std::uint8_t> bytes = ffmpegSource(source);
    // The skip leaves the whole test, so the second source is not tried either.
    if (bytes.size() != 50 * kFrameBytes) GTEST_SKIP() << "ffmpeg is not installed or failed";
    std::vector<RgbaFrame> frames;
    // The frames point into bytes, which has to stay alive and unchanged until the figures are
    // computed.
    for (std::size_t f = 0; f < 50; ++f) frames.push_back({640, 360, bytes.data() + f * kFrameBytes, 640 * 360});
    const Figures figures = figuresOf(frames);
    report(source, figures);
    EXPECT_GE(figures.quality, ffmpegPsnr) << source;
  }
}

}  // namespace
}  // namespace velmora

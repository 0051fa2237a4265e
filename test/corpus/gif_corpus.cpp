// Writes a fixed corpus of animations as GIF files into the directory given as
// the only argument, through the whole core (copy, conversion, stream, file).
// The x86-64 and the armv7 builds must write the same bytes.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "finish/finish.h"
#include "gif_output/gif_stream.h"

namespace {

using velmora::FinishTask;

// The same numbers with every standard library (unlike std:: distributions).
class Lcg {
 public:
  explicit Lcg(std::uint32_t seed) : state_(seed) {}
  // Unsigned 32-bit arithmetic wraps modulo 2^32 on each platform, which keeps the sequence
  // identical. The top byte is returned because the low bits of such a generator repeat after
  // short periods.
  std::uint8_t next() {
    state_ = state_ * 1664525u + 1013904223u;
    return static_cast<std::uint8_t>(state_ >> 24);
  }

 private:
  std::uint32_t state_;
};

enum class Pattern : std::uint8_t { Gradient, Noise, FewColours, MovingSquare };

// Rows fill this by position, so a new field belongs at the end with a default, or the existing
// rows shift or stop compiling.
struct CorpusCase {
  const char* name;
  std::uint16_t width;
  std::uint16_t height;
  std::size_t frameCount;
  Pattern pattern;
  std::uint16_t frameRate;
  std::uint32_t sampleFactor;
  std::optional<std::uint16_t> repeat;
  std::uint8_t lossy = 0;
  bool optimize = false;
  std::uint64_t maxBytes = 0;
};

// The name becomes the file name, so it has to be unique within the table.
constexpr CorpusCase kCorpus[] = {
    {"gradient-transparent", 64, 48, 6, Pattern::Gradient, 25, 10, std::nullopt},
    {"noise-odd-size", 97, 61, 3, Pattern::Noise, 30, 1, 0},
    {"noise-large", 320, 240, 2, Pattern::Noise, 10, 4, 3},
    {"few-colours", 200, 200, 4, Pattern::FewColours, 12, 2, 7},
    {"one-pixel", 1, 1, 1, Pattern::Noise, 1, 1, std::nullopt},
    {"tall-strip", 1, 300, 5, Pattern::Gradient, 2000, 3, 65535},
    {"gradient-full-sampling", 160, 120, 8, Pattern::Gradient, 50, 1, std::nullopt},
    {"gradient-lossy-optimize", 160, 120, 8, Pattern::Gradient, 25, 10, std::nullopt, 60, true},
    {"noise-lossy", 97, 61, 3, Pattern::Noise, 30, 1, 0, 100},
    {"gradient-budget", 160, 120, 8, Pattern::Gradient, 25, 10, std::nullopt, 0, true, 40000},
    {"gradient-optimize", 160, 120, 8, Pattern::Gradient, 25, 10, std::nullopt, 0, true},
    {"moving-square-optimize", 320, 240, 6, Pattern::MovingSquare, 25, 10, std::nullopt, 0, true},
};

// Only Noise draws from `random`, four values a pixel in row order. The generator is shared by
// reference, so successive frames of a case continue one sequence and differ.
std::vector<std::uint8_t> makeFrame(const CorpusCase& c, std::size_t frame, Lcg& random) {
  // Widening the width first keeps the product out of int, which two large 16-bit sizes could
  // overflow.
  std::vector<std::uint8_t> pixels(std::size_t{c.width} * c.height * 4);
  for (std::size_t y = 0; y < c.height; ++y) {
    for (std::size_t x = 0; x < c.width; ++x) {
      std::uint8_t* pixel = &pixels[(y * c.width + x) * 4];
      switch (c.pattern) {
        case Pattern::Gradient:
          // The cast wraps modulo 256: at width 64, x = 63 in frame 5 gives 251 + 45 = 296, stored
          // as 40.
          pixel[0] = static_cast<std::uint8_t>(x * 255 / c.width + frame * 9);
          pixel[1] = static_cast<std::uint8_t>(y * 255 / c.height);
          pixel[2] = static_cast<std::uint8_t>((x + y) * 3 + frame * 31);
          // The transparent columns, 13 apart, move one pixel left each frame and take precedence
          // over the half-transparent rows.
          pixel[3] = (x + frame) % 13 == 0 ? 0 : (y % 7 == 0 ? 128 : 255);
          break;
        case Pattern::Noise:
          for (int channel = 0; channel < 4; ++channel) pixel[channel] = random.next();
          break;
        case Pattern::FewColours: {
          // Blocks of 25 pixels form diagonal bands that shift with the frame: x = 60, y = 30 in
          // frame 1 gives 2 + 1 + 1 = 4, the transparent band.
          const auto band = static_cast<std::uint8_t>(((x / 25) + (y / 25) + frame) % 5);
          pixel[0] = static_cast<std::uint8_t>(band * 60);
          pixel[1] = static_cast<std::uint8_t>(255 - band * 50);
          pixel[2] = static_cast<std::uint8_t>(band * band * 10);
          pixel[3] = band == 4 ? 0 : 255;
          break;
        }
        // The 24-pixel square moves 17 pixels a frame, so successive positions overlap by 7
        // columns. In frame 5 it covers x 105 to 128, still inside the 320-pixel width.
        case Pattern::MovingSquare: {
          // Opaque: a square moving over a gradient.
          const bool square = x >= 20 + frame * 17 && x < 44 + frame * 17 && y >= 30 && y < 54;
          pixel[0] = static_cast<std::uint8_t>(square ? 240 : x * 255 / c.width);
          pixel[1] = static_cast<std::uint8_t>(square ? 40 : y * 255 / c.height);
          // The mask binds tighter than the conditional, so it limits only the background, to
          // 0..63.
          pixel[2] = static_cast<std::uint8_t>(square ? 20 : (x ^ y) & 0x3F);
          pixel[3] = 255;
          break;
        }
      }
    }
  }
  return pixels;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIRECTORY\n", argv[0]);
    return 2;
  }
  int failures = 0;
  for (const CorpusCase& c : kCorpus) {
    // Seeding anew for each case keeps its pixels independent of the other rows and their order.
    Lcg random(42);
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::size_t f = 0; f < c.frameCount; ++f) frames.push_back(makeFrame(c, f, random));

    FinishTask task;
    task.path = std::string(argv[1]) + "/" + c.name + ".gif";
    task.settings.width = c.width;
    task.settings.height = c.height;
    task.settings.frameRate = c.frameRate;
    task.settings.sampleFactor = c.sampleFactor;
    task.settings.repeat = c.repeat;
    task.settings.lossy = c.lossy;
    task.settings.optimize = c.optimize;
    task.settings.maxBytes = c.maxBytes;
    // The task gets each buffer's pointer and size, so `frames` must stay alive and unchanged
    // until computeFinish returns.
    for (const auto& frame : frames) task.frames.push_back({frame.data(), frame.size()});
    const auto outcome = velmora::computeFinish(task);
    // A failed case is reported and counted but does not stop the rest; any failure makes the exit
    // code 1, while 2 is kept for wrong usage.
    if (!outcome.hasValue()) {
      std::fprintf(stderr, "%s: %s\n", c.name, outcome.error().message.c_str());
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}

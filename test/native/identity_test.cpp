// The parallel pipeline writes the bytes of the serial one: whole files from
// computeFinish, and every piece and failure of the writer over a failing sink.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "convert/index_assignment.h"
#include "base/thread_pool.h"
#include "finish/finish.h"
#include "gif_output/gif_stream.h"
#include "gif_output/memory_sink.h"
#include "failing_allocation.h"
#include "gif_test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;

enum class Content : std::uint8_t { Scene, Transparent, Noise, LateTransparency, LateNoise };

struct CorpusCase {
  const char* name;
  std::uint16_t width;
  std::uint16_t height;
  unsigned frameCount;
  Content content;
  std::optional<unsigned> shortFrame;  // this frame lacks its last row
};

// A still gradient under a moving square; Transparent clears a moving band;
// Noise is LCG bytes (thousands of distinct strings: table resets);
// LateTransparency has its first transparent pixels, black, in the last row of
// the first frame and white ones at the top of every later frame; LateNoise is
// the scene for four frames, then noise.
std::vector<Bytes> framesOf(const CorpusCase& c) {
  testing::Lcg lcg(99);
  std::vector<Bytes> frames;
  for (unsigned f = 0; f < c.frameCount; ++f) {
    Bytes rgba(std::size_t{c.width} * c.height * 4);
    for (unsigned y = 0; y < c.height; ++y) {
      for (unsigned x = 0; x < c.width; ++x) {
        std::uint8_t* p = &rgba[(std::size_t{y} * c.width + x) * 4];
        if (c.content == Content::Noise || (c.content == Content::LateNoise && f >= 4)) {
          const std::uint32_t v = lcg.next();
          p[0] = static_cast<std::uint8_t>(v);
          p[1] = static_cast<std::uint8_t>(v >> 8);
          p[2] = static_cast<std::uint8_t>(v >> 16);
          p[3] = 255;
          continue;
        }
        const bool square = x >= f * 3 % c.width && x < f * 3 % c.width + 9 && y >= 4 && y < 13;
        p[0] = static_cast<std::uint8_t>(square ? 240 : x * 255 / c.width);
        p[1] = static_cast<std::uint8_t>(square ? 30 : y * 255 / c.height);
        p[2] = static_cast<std::uint8_t>(square ? 60 : (x + y) % 97);
        p[3] = c.content == Content::Transparent && (x + f) % 11 < 3 ? 0 : 255;
        if (c.content == Content::LateTransparency) {
          const bool late = f == 0 && y + 1 == c.height && x < 5;
          const bool early = f > 0 && y < 2 && x % 3 == 0;
          if (late || early) {
            const std::uint8_t grey = early ? 255 : 0;
            p[0] = p[1] = p[2] = grey;
            p[3] = 0;
          }
        }
      }
    }
    // Drops the last row; erase, since a shrinking resize trips GCC 12's
    // -Wstringop-overflow in the sanitizer build.
    if (c.shortFrame == f)
      rgba.erase(rgba.end() - static_cast<std::ptrdiff_t>(std::size_t{c.width} * 4), rgba.end());
    frames.push_back(std::move(rgba));
  }
  return frames;
}

const CorpusCase kCorpus[] = {
    {"odd sizes", 37, 23, 9, Content::Scene, std::nullopt},
    {"transparency", 64, 31, 12, Content::Transparent, std::nullopt},
    {"noise across the code limit", 120, 97, 6, Content::Noise, std::nullopt},
    {"many frames", 17, 13, 150, Content::Scene, std::nullopt},
    {"a frame shorter than the canvas", 41, 29, 14, Content::Transparent, 9u},
    {"one frame", 301, 7, 1, Content::Noise, std::nullopt},
    {"transparent first late in the picture", 300, 40, 5, Content::LateTransparency, std::nullopt},
    // Small canvases and noise keep two frames ahead of the writer; this one
    // compresses well enough for the window to widen.
    {"a canvas that widens the window", 512, 256, 16, Content::Scene, std::nullopt},
    {"noise after four drawn frames", 96, 64, 40, Content::LateNoise, std::nullopt},
};

// The frames of a case as the conversion reads them, in place.
std::vector<RgbaFrame> viewsOf(const CorpusCase& c, const std::vector<Bytes>& owned) {
  std::vector<RgbaFrame> frames;
  for (const Bytes& frame : owned) frames.push_back({c.width, c.height, frame.data(), frame.size() / 4});
  return frames;
}

EncodeSettings settingsOf(const CorpusCase& c) {
  EncodeSettings settings;
  settings.width = c.width;
  settings.height = c.height;
  return settings;
}

// Passes every call on to the compressing taker; a test overrides take to
// watch or fail it.
class ForwardingTaker : public IndexImageTaker {
 public:
  explicit ForwardingTaker(CompressedFrames& taker) : taker_(taker) {}
  bool worthTaking(std::span<const std::uint8_t> first) noexcept override { return taker_.worthTaking(first); }
  bool take(std::size_t frame, std::span<const std::uint8_t> image, std::size_t slot) noexcept override {
    return taker_.take(frame, image, slot);
  }
  bool wantsMore() const noexcept override { return taker_.wantsMore(); }

 private:
  CompressedFrames& taker_;
};

// 1: everything on the calling thread; 2: what a pool of one worker uses;
// then more parts than this machine may have threads, and the pool's own.
const Parts kParallelParts[] = {Parts::of(2), Parts::of(5), Parts::of(33), Parts::ofPool()};

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velmora-identity-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The file computeFinish leaves, and whether it succeeded.
  std::pair<Bytes, bool> encode(const CorpusCase& c, const std::vector<Bytes>& frames,
                                Parts parts) {
    FinishTask task;
    task.path = (dir_ / "out.gif").string();
    for (const Bytes& frame : frames) task.frames.push_back({frame.data(), frame.size()});
    task.settings.width = c.width;
    task.settings.height = c.height;
    task.settings.sampleFactor = 2;
    const bool succeeded = computeFinish(task, parts).hasValue();
    std::ifstream in(task.path, std::ios::binary);
    return {Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), succeeded};
  }

  fs::path dir_;
};

TEST_F(IdentityTest, FilesAreTheSameWhateverThePartsOfTheWork) {
  ASSERT_GT(ThreadPool::shared().workerCount() + 1u, 1u) << "needs a pool with a worker";
  for (const CorpusCase& c : kCorpus) {
    const std::vector<Bytes> frames = framesOf(c);
    const auto [serial, serialSucceeded] = encode(c, frames, Parts::of(1));
    EXPECT_EQ(serialSucceeded, !c.shortFrame.has_value()) << c.name;
    ASSERT_GT(serial.size(), 800u) << c.name;
    EXPECT_EQ(serial.back(), 0x3B) << c.name;
    for (const auto parts : kParallelParts) {
      const auto [parallel, succeeded] = encode(c, frames, parts);
      EXPECT_EQ(succeeded, serialSucceeded) << c.name << " parts " << parts.count;
      EXPECT_TRUE(parallel == serial) << c.name << " parts " << parts.count;
    }
  }
}

// Frames compressed while they are converted, so that only some frames' index
// images are held at a time, give the stream of frames compressed as they are
// written: whatever the parts, with either transparency, with a frame shorter
// or longer than the canvas, and when taking stops at frames that do not
// compress.
TEST(IdentityTaker, FramesCompressedWhileConvertingWriteTheSameStream) {
  struct Written {
    Bytes bytes;
    bool succeeded;
  };
  const auto write = [](const ConvertedAnimation& animation, Parts parts,
                        std::span<const std::vector<std::uint8_t>> compressed) {
    MemorySink sink;
    const bool succeeded = writeGifStream(sink, animation, parts, nullptr, {}, compressed).hasValue();
    return Written{std::move(sink.bytes()), succeeded};
  };
  for (const bool longFrame : {false, true}) {
    for (const CorpusCase& c : kCorpus) {
      std::vector<Bytes> owned = framesOf(c);
      // Pixels past the canvas are compressed with the rest.
      if (longFrame) owned.front().resize(owned.front().size() + 4 * 70, 9);
      const std::vector<RgbaFrame> frames = viewsOf(c, owned);
      for (const TransparencyMode mode : {TransparencyMode::First, TransparencyMode::Exact}) {
        EncodeSettings settings = settingsOf(c);
        settings.sampleFactor = 2;
        settings.transparency = mode;
        for (const Parts parts : {Parts::of(1), Parts::of(2), Parts::of(5), Parts::ofPool()}) {
          const std::string label = std::string(c.name) + (longFrame ? ", long first frame" : "") +
                                    (mode == TransparencyMode::Exact ? ", exact" : "") + ", parts " +
                                    std::to_string(parts.count);
          auto whole = convertFrames(frames, settings, parts);
          ASSERT_TRUE(whole.hasValue()) << label;
          const Written expected = write(whole.value(), parts, {});

          CompressedFrames taker;
          ASSERT_TRUE(taker.prepare(frames.size(), std::uint64_t{c.width} * c.height, parts.count));
          auto taken = convertFrames(frames, settings, parts, nullptr, &taker);
          ASSERT_TRUE(taken.hasValue()) << label;
          const Written written = write(taken.value(), parts, taker.frames());
          EXPECT_EQ(written.succeeded, expected.succeeded) << label;
          EXPECT_TRUE(written.bytes == expected.bytes) << label;

          // What each frame is held as: its data or its image, never neither.
          std::size_t held = 0;
          for (std::size_t f = 0; f < frames.size(); ++f) {
            const bool compressed = !taker.frames()[f].empty();
            EXPECT_NE(compressed, taken.value().images[f].size() == frames[f].pixelCount) << label << " frame " << f;
            held += compressed;
          }
          if (c.content == Content::Noise) {
            EXPECT_EQ(held, 0u) << label;
          } else if (c.content == Content::LateNoise) {
            EXPECT_GE(held, 1u) << label;
            EXPECT_LT(held, frames.size() - 4) << label;
          } else if (std::size_t{c.width} * c.height < 1000) {
            // So few pixels that some frames' data outgrow their images.
            EXPECT_GE(held, 1u) << label;
          } else {
            EXPECT_EQ(held, frames.size() - (c.shortFrame ? 1 : 0)) << label;
          }
        }
      }
    }
  }
}

// Frames of noise are judged by the first frame's first rows: none is
// compressed while converting, so none is compressed twice.
TEST(IdentityTaker, NoiseIsNeverOfferedToTheCompressor) {
  class CountingTaker final : public ForwardingTaker {
   public:
    using ForwardingTaker::ForwardingTaker;
    bool take(std::size_t frame, std::span<const std::uint8_t> image, std::size_t slot) noexcept override {
      offered.fetch_add(1, std::memory_order_relaxed);
      return ForwardingTaker::take(frame, image, slot);
    }
    std::atomic<std::size_t> offered{0};
  };
  for (const CorpusCase& c : {kCorpus[2], kCorpus[7]}) {
    const std::vector<Bytes> owned = framesOf(c);
    const std::vector<RgbaFrame> frames = viewsOf(c, owned);
    const EncodeSettings settings = settingsOf(c);
    CompressedFrames compressed;
    ASSERT_TRUE(compressed.prepare(frames.size(), std::uint64_t{c.width} * c.height, Parts::ofPool().count));
    CountingTaker taker(compressed);
    ASSERT_TRUE(convertFrames(frames, settings, Parts::ofPool(), nullptr, &taker).hasValue()) << c.name;
    EXPECT_EQ(taker.offered.load(), c.content == Content::Noise ? 0u : frames.size()) << c.name;
  }
}

// A frame whose compressing runs out of memory is left to the writer, with
// every frame after it: the stream is the same as with memory enough.
TEST(IdentityTaker, AFrameThatCannotBeCompressedIsLeftToTheWriter) {
  // Fails every allocation while it compresses the chosen frame.
  class FailingTaker final : public ForwardingTaker {
   public:
    FailingTaker(CompressedFrames& taker, std::size_t failing) : ForwardingTaker(taker), failing_(failing) {}
    bool take(std::size_t frame, std::span<const std::uint8_t> image, std::size_t slot) noexcept override {
      std::optional<testing::FailingAllocations> failing;
      if (frame == failing_) failing.emplace(1, -1);
      return ForwardingTaker::take(frame, image, slot);
    }

   private:
    std::size_t failing_;
  };
  const CorpusCase c = kCorpus[7];  // compresses well: every frame is taken
  const std::vector<Bytes> owned = framesOf(c);
  const std::vector<RgbaFrame> frames = viewsOf(c, owned);
  const EncodeSettings settings = settingsOf(c);
  const auto whole = convertFrames(frames, settings, Parts::of(1));
  ASSERT_TRUE(whole.hasValue());
  MemorySink expected;
  ASSERT_TRUE(writeGifStream(expected, whole.value(), Parts::of(1)).hasValue());
  for (std::size_t failing = 0; failing < frames.size(); ++failing) {
    CompressedFrames compressed;
    ASSERT_TRUE(compressed.prepare(frames.size(), std::uint64_t{c.width} * c.height, 1));
    FailingTaker taker(compressed, failing);
    // One part: no other thread allocates while the frame is compressed.
    const auto converted = convertFrames(frames, settings, Parts::of(1), nullptr, &taker);
    ASSERT_TRUE(converted.hasValue()) << "frame " << failing;
    for (std::size_t f = 0; f < frames.size(); ++f) {
      EXPECT_EQ(compressed.frames()[f].empty(), f >= failing) << "frame " << f << " of " << failing;
    }
    MemorySink written;
    ASSERT_TRUE(writeGifStream(written, converted.value(), Parts::of(1), nullptr, {}, compressed.frames()).hasValue());
    EXPECT_TRUE(written.bytes() == expected.bytes()) << "failing frame " << failing;
  }
}

// The shortcuts of index assignment (a block or a pixel unchanged since the
// frame before, a run of one colour, the caches) against the look-up of every
// pixel, serial and in pieces.
TEST(IdentityIndices, EveryPixelGetsTheIndexOfItsColour) {
  const auto indexOf = [](std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    return static_cast<std::uint8_t>((r * 7) ^ (g * 13) ^ (b * 3) ^ (a * 29) ^ (r >> 3));
  };
  for (const CorpusCase& c : kCorpus) {
    const std::vector<Bytes> owned = framesOf(c);
    const std::vector<RgbaFrame> frames = viewsOf(c, owned);
    std::optional<std::uint8_t> firstTransparent;
    for (const Bytes& frame : owned) {
      for (std::size_t j = 3; j < frame.size() && !firstTransparent; j += 4) {
        if (frame[j] == 0) firstTransparent = indexOf(frame[j - 3], frame[j - 2], frame[j - 1], 0);
      }
    }
    for (const std::size_t parts : {1u, 2u, 5u, 33u}) {
      const auto indexed = assignIndices(frames, indexOf, Parts::of(parts));
      ASSERT_TRUE(indexed.hasValue()) << c.name << " parts " << parts;
      EXPECT_EQ(indexed.value().transparentIndex, firstTransparent) << c.name << " parts " << parts;
      for (std::size_t f = 0; f < frames.size(); ++f) {
        const Bytes& image = indexed.value().images[f];
        ASSERT_EQ(image.size(), frames[f].pixelCount) << c.name;
        for (std::size_t j = 0; j < image.size(); ++j) {
          const std::uint8_t* p = frames[f].pixels + 4 * j;
          ASSERT_EQ(image[j], indexOf(p[0], p[1], p[2], p[3]))
              << c.name << " parts " << parts << " frame " << f << " pixel " << j;
        }
      }
    }
  }
}

// Failing every piece in turn: the pieces before it, the failure and the
// trailer attempt are those of the serial writer, also while later frames are
// compressed ahead.
TEST(IdentityWriter, EveryFailingPieceLeavesWhatTheSerialWriterLeaves) {
  for (const CorpusCase& c : {kCorpus[1], kCorpus[4]}) {
    ConvertedAnimation animation;
    animation.palette = testing::noise(768, 5);
    animation.transparentIndex = 3;
    animation.width = c.width;
    animation.height = c.height;
    animation.delay = 40;
    for (const Bytes& frame : framesOf(c)) {
      Bytes indices(frame.size() / 4);
      for (std::size_t j = 0; j < indices.size(); ++j) indices[j] = frame[4 * j] ^ frame[4 * j + 1];
      animation.images.push_back(std::move(indices));
    }
    testing::RecordingSink whole;
    (void)writeGifStream(whole, animation, Parts::of(1));
    const IoError failure = IoError::os(28);
    for (std::size_t k = 0; k < whole.calls; ++k) {
      testing::RecordingSink serial(k, failure);
      const auto serialWritten = writeGifStream(serial, animation, Parts::of(1));
      for (const auto parts : kParallelParts) {
        testing::RecordingSink parallel(k, failure);
        const auto written = writeGifStream(parallel, animation, parts);
        ASSERT_EQ(written.hasValue(), serialWritten.hasValue()) << c.name << " " << k;
        if (!written) {
          ASSERT_EQ(written.error(), serialWritten.error()) << c.name << " " << k;
        }
        ASSERT_EQ(parallel.pieces, serial.pieces) << c.name << " piece " << k;
        ASSERT_EQ(parallel.calls, serial.calls) << c.name << " piece " << k;
      }
    }
  }
}

}  // namespace
}  // namespace velmora

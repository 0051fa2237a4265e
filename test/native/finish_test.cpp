// computeFinish on real files in a temporary directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "gif_output/file_sink.h"
#include "finish/finish.h"
#include "gif_output/gif_stream.h"
#include "gif_pil_decoder.h"
#include "gif_test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;

// The tests compare this text exactly, for an empty frame list, a short frame and a failed device
// write alike.
const std::string kEncoderError = "GIF encoder encountered an error";

// Gives each test its own directory, named from the process id and the test name, so test
// processes running at the same time do not share files.
class FinishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velmora-finish-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a directory from a run that ended before TearDown may still be
    // here. Removing a path that does not exist is not an error.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as empty, the same as a file of length zero.
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream is closed at the end of the statement, so the contents are written before
// the function returns.
void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// RGBA frames of a small scene: a gradient, a moving square and, when asked,
// fully transparent pixels.
std::vector<Bytes> scene(unsigned width, unsigned height, unsigned frames, bool transparent) {
  std::vector<Bytes> out;
  for (unsigned f = 0; f < frames; ++f) {
    Bytes rgba(std::size_t{width} * height * 4);
    for (unsigned y = 0; y < height; ++y) {
      for (unsigned x = 0; x < width; ++x) {
        std::uint8_t* p = &rgba[(std::size_t{y} * width + x) * 4];
        // A 4 x 4 square in rows 2 to 5 that moves one column right per frame: columns 0 to 3 in
        // frame 0, 4 to 7 in frame 4.
        const bool square = x >= f && x < f + 4 && y >= 2 && y < 6;
        p[0] = static_cast<std::uint8_t>(square ? 250 : x * 255 / width);
        p[1] = static_cast<std::uint8_t>(square ? 20 : y * 255 / height);
        p[2] = static_cast<std::uint8_t>(square ? 30 : 128);
        // Only alpha changes in column 0. The colour stays, so in frame 0 the square's pixels
        // there are still 250, 20, 30 but fully transparent.
        p[3] = transparent && x == 0 ? 0 : 255;
      }
    }
    out.push_back(std::move(rgba));
  }
  return out;
}

// The task points into `buffers`, which must outlive it.
FinishTask taskFor(const fs::path& path, const std::vector<Bytes>& buffers, std::uint16_t width,
                   std::uint16_t height) {
  FinishTask task;
  task.path = path.string();
  // The length is the buffer's own, not one worked out from width and height, so a test can hand
  // over a buffer that does not match its canvas.
  for (const Bytes& buffer : buffers) task.frames.push_back({buffer.data(), buffer.size()});
  task.settings.width = width;
  task.settings.height = height;
  return task;
}

// The conversion the finish computation runs, done here on the same bytes.
ConvertedAnimation convertedFor(const FinishTask& task) {
  std::vector<RgbaFrame> frames;
  for (const FrameEntry& entry : task.frames)
    frames.push_back({task.settings.width, task.settings.height, entry.data, entry.length / 4});
  auto converted = convertFrames(frames, task.settings);
  EXPECT_TRUE(converted.hasValue());
  return std::move(converted).value();
}

// The expected bytes come from the project's own stream writer. Equality shows that the file holds
// exactly that stream, not that other decoders can read it.
Bytes streamOf(const ConvertedAnimation& animation) {
  testing::RecordingSink sink;
  EXPECT_TRUE(writeGifStream(sink, animation).hasValue());
  return sink.joined();
}

TEST_F(FinishTest, WritesTheConvertedAnimationOverAnExistingFile) {
  const fs::path path = dir_ / "out.gif";
  // Far longer than five frames of 273 pixels can need, so without truncation a tail of x bytes
  // would follow the GIF and break the comparison.
  writeFile(path, std::string(100000, 'x'));
  // Differs from the 0644 a new file gets under the common umask 022, so replacing the file
  // instead of writing into it would show in the mode.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  const auto buffers = scene(21, 13, 5, true);
  FinishTask task = taskFor(path, buffers, 21, 13);
  task.settings.frameRate = 30;
  task.settings.repeat = 4;

  ASSERT_TRUE(computeFinish(task).hasValue());
  const ConvertedAnimation expected = convertedFor(task);
  EXPECT_EQ(readFile(path), streamOf(expected));  // old contents gone
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);

  // The byte and mode checks above have already run, so a skip here drops only the independent
  // decoding.
  const auto decoded = testing::decodeWithPil(path);
  if (!decoded.skipReason.empty()) GTEST_SKIP() << "Pillow check skipped: " << decoded.skipReason;
  ASSERT_TRUE(decoded.gif) << decoded.error;
  EXPECT_EQ(decoded.gif->palette, expected.palette);
  EXPECT_EQ(decoded.gif->loop, 4);
  ASSERT_TRUE(expected.transparentIndex.has_value());
  // Fatal on a mismatch, because the loop below indexes five frames.
  ASSERT_EQ(decoded.gif->frames.size(), 5u);
  for (std::size_t f = 0; f < 5; ++f) {
    EXPECT_TRUE(decoded.gif->frames[f].indices == expected.images[f]) << "frame " << f;
    EXPECT_EQ(decoded.gif->frames[f].transparent, int{*expected.transparentIndex});
    // GIF delays are whole hundredths of a second: 30 frames a second is 3.33 hundredths, stored
    // as 3 and read back as 30 ms.
    EXPECT_EQ(decoded.gif->frames[f].delayMs, 30);
  }
}

TEST_F(FinishTest, FailuresBeforeTheFileIsWritten) {
  const fs::path existing = dir_ / "keep.gif";
  writeFile(existing, "old contents");
  const auto buffers = scene(8, 8, 1, false);
  const std::vector<Bytes> noBuffers;
  // The NUL is added as a counted string, since a literal converted to a string would end at it.
  const std::string nulPath = (dir_ / "a").string() + std::string(1, '\0') + "b.gif";
  const struct {
    const char* name;
    std::string path;
    bool withFrames;
    std::string message;
  } cases[] = {
      {"no frames: the existing file is untouched", existing.string(), false, kEncoderError},
      {"missing directory", (dir_ / "missing" / "out.gif").string(), true,
       failureFromIoError(IoError::os(ENOENT)).message},
      {"NUL byte in the path", nulPath, true, "file name contained an unexpected NUL byte"},
      {"a directory as the path", dir_.string(), true, failureFromIoError(IoError::os(EISDIR)).message},
  };
  for (const auto& c : cases) {
    // Both arms are const vectors that live outside the loop, so the conditional copies nothing. A
    // temporary copy would die with this statement and leave the task's pointers dangling.
    FinishTask task = taskFor(c.path, c.withFrames ? buffers : noBuffers, 8, 8);
    task.path = c.path;
    const auto outcome = computeFinish(task);
    ASSERT_FALSE(outcome.hasValue()) << c.name;
    EXPECT_EQ(outcome.error().status, Status::GenericFailure) << c.name;
    EXPECT_EQ(outcome.error().message, c.message) << c.name;
  }
  EXPECT_EQ(readFile(existing), Bytes(std::begin("old contents"), std::end("old contents") - 1));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  // A path cut off at its NUL byte would have created this file.
  EXPECT_FALSE(fs::exists(dir_ / "a"));
  // The C library's own words for ENOENT, then the number.
  EXPECT_EQ(failureFromIoError(IoError::os(ENOENT)).message,
            std::string(std::strerror(ENOENT)) + " (os error 2)");
}

TEST_F(FinishTest, ShortFrameLeavesEarlierFramesAndTheTrailer) {
  const fs::path path = dir_ / "short.gif";
  auto buffers = scene(10, 6, 3, false);
  // Leaves 236 of 240 bytes, which is 59 of 60 pixels.
  buffers[2].resize(10 * 6 * 4 - 4);  // one pixel short
  const FinishTask task = taskFor(path, buffers, 10, 6);
  const auto outcome = computeFinish(task);
  ASSERT_FALSE(outcome.hasValue());
  EXPECT_EQ(outcome.error().message, kEncoderError);

  // Conversion accepts the short frame, so the failure comes while the stream is written. All
  // three frames are converted and the last image is then dropped, because converting only two
  // could give a different palette.
  ConvertedAnimation earlier = convertedFor(task);
  earlier.images.pop_back();
  EXPECT_EQ(readFile(path), streamOf(earlier));
}

TEST_F(FinishTest, PixelsAreWholeFourByteGroups) {
  const struct {
    std::size_t bufferBytes;
    std::size_t pixels;
  } cases[] = {{10, 2}, {3, 0}, {0, 0}, {8, 2}, {15, 3}};
  // Lengths round down to whole pixels: 10 bytes give 2, 15 give 3, and 3 bytes give none, which
  // still succeeds.
  for (const auto& c : cases) {
    const fs::path path = dir_ / ("bytes-" + std::to_string(c.bufferBytes) + ".gif");
    const std::vector<Bytes> buffers = {testing::noise(c.bufferBytes, 17)};
    // A 1x0 canvas takes any pixel count; the file shows how many were kept.
    const FinishTask task = taskFor(path, buffers, 1, 0);
    ASSERT_TRUE(computeFinish(task).hasValue()) << c.bufferBytes;

    // The pixel count comes from the table. convertedFor would divide by four itself and so could
    // not check the rounding.
    const RgbaFrame frame{1, 0, buffers[0].data(), c.pixels};
    auto converted = convertFrames(std::span(&frame, 1), task.settings);
    ASSERT_TRUE(converted.hasValue());
    EXPECT_EQ(readFile(path), streamOf(converted.value())) << c.bufferBytes;
  }
}

TEST_F(FinishTest, DetachedBufferIsAFrameWithoutPixels) {
  FinishTask task = taskFor(dir_ / "detached.gif", {}, 0, 0);
  task.frames.push_back({nullptr, 0});
  ASSERT_TRUE(computeFinish(task).hasValue());
  const Bytes written = readFile(dir_ / "detached.gif");
  ASSERT_FALSE(written.empty());
  // 0x3B is the GIF trailer, so the stream is finished even though its frame has no pixels.
  EXPECT_EQ(written.back(), 0x3B);
}

// Per image of a GIF: whether its graphic control extension gives a
// transparent index, and its LZW minimum code size.
struct ImageFacts {
  bool transparent = false;
  unsigned minimumCodeSize = 0;
};

std::vector<ImageFacts> imagesOf(const Bytes& gif) {
  std::vector<ImageFacts> images;
  std::size_t at = 13;
  if (gif.at(10) & 0x80) at += 3u * (2u << (gif[10] & 7));
  const auto skipSubBlocks = [&] {
    while (gif.at(at) != 0) at += 1 + gif[at];
    ++at;
  };
  ImageFacts next;
  while (at < gif.size() && gif[at] != 0x3B) {
    if (gif[at] == 0x21) {
      if (gif.at(at + 1) == 0xF9) next.transparent = (gif.at(at + 3) & 1) != 0;
      at += 2;
      skipSubBlocks();
      continue;
    }
    EXPECT_EQ(gif[at], 0x2C);
    const std::uint8_t packed = gif.at(at + 9);
    at += 10;
    if (packed & 0x80) at += 3u * (2u << (packed & 7));
    next.minimumCodeSize = gif.at(at++);
    skipSubBlocks();
    images.push_back(next);
    next = {};
  }
  return images;
}

// With optimize the global table holds only the colours written: black dots
// added on white give a table of two and codes of two bits. The quality
// quantiser keeps a transparent entry when the colours do not fit anyway:
// bars of 32 colours in 16 shifted along in the top rows, still noise of
// them below and a last pixel that changes give every frame after the first
// a transparent index, in a table of 16.
TEST_F(FinishTest, OptimizeWritesOnlyTheColoursUsed) {
  struct Case {
    const char* name;
    QuantizerKind quantizer;
    std::uint16_t colors;
    unsigned colours;  // in the RGBA frames
    unsigned tableEntries;
    unsigned minimumCodeSize;  // of every frame after the first
    bool transparent;          // every frame after the first has a transparent index
  };
  constexpr std::uint16_t kWidth = 64;
  constexpr std::uint16_t kHeight = 32;
  for (const Case c : {Case{"two colours", QuantizerKind::NeuQuant, 256, 2, 2, 2, false},
                       Case{"quality, 32 colours in 16", QuantizerKind::Quality, 16, 32, 16, 4, true}}) {
    std::vector<Bytes> frames;
    for (unsigned f = 0; f < 6; ++f) {
      Bytes rgba(std::size_t{kWidth} * kHeight * 4);
      for (unsigned y = 0; y < kHeight; ++y) {
        for (unsigned x = 0; x < kWidth; ++x) {
          const unsigned noise = (x * 7919u + y * 104729u) % 97u;
          const bool last = x == kWidth - 1 && y == kHeight - 1;
          const unsigned bar = c.colours == 2 ? (x < f * 8 && noise % 5 == 0)
                                              : (y < 4 ? (x + f) / 4 : last ? f : noise) % c.colours;
          std::uint8_t* p = &rgba[(std::size_t{y} * kWidth + x) * 4];
          p[0] = static_cast<std::uint8_t>(bar * 255 / (c.colours - 1));
          p[1] = static_cast<std::uint8_t>(bar % 2 * 200);
          p[2] = static_cast<std::uint8_t>(255 - bar * 16);
          p[3] = 255;
        }
      }
      frames.push_back(std::move(rgba));
    }
    FinishTask task = taskFor(dir_ / "out.gif", frames, kWidth, kHeight);
    task.settings.quantizer = c.quantizer;
    task.settings.colors = c.colors;
    task.settings.optimize = true;
    const auto gif = computeFinishToMemory(task);
    ASSERT_TRUE(gif.hasValue()) << c.name;
    EXPECT_EQ(2u << (gif.value()[10] & 7), c.tableEntries) << c.name;
    const std::vector<ImageFacts> images = imagesOf(gif.value());
    ASSERT_EQ(images.size(), frames.size()) << c.name;
    for (std::size_t i = 1; i < images.size(); ++i) {
      EXPECT_TRUE(images[i].transparent || !c.transparent) << c.name << " " << i;
      EXPECT_EQ(images[i].minimumCodeSize, c.minimumCodeSize) << c.name << " " << i;
    }
  }
}

// Grain over the scene: every pixel a little off, so loss has work to do.
std::vector<Bytes> grainyScene(unsigned width, unsigned height, unsigned frames) {
  std::vector<Bytes> out = scene(width, height, frames, true);
  std::uint32_t seed = 42;
  for (Bytes& frame : out) {
    for (std::size_t i = 0; i < frame.size(); ++i) {
      seed = seed * 1664525u + 1013904223u;
      if (i % 4 != 3) frame[i] = static_cast<std::uint8_t>(std::clamp(frame[i] + int(seed >> 28) - 8, 0, 255));
    }
  }
  return out;
}

// Loss and a byte budget give the same bytes however the work is cut (18
// frames: the budget's levels are searched on a sample of them).
TEST_F(FinishTest, LossAndBudgetAreTheSameForEveryPartCount) {
  const auto buffers = grainyScene(120, 90, 18);
  FinishTask task = taskFor(dir_ / "unused.gif", buffers, 120, 90);
  const auto lossless = computeFinishToMemory(task, Parts::of(1));
  ASSERT_TRUE(lossless.hasValue());
  const struct {
    const char* name;
    std::uint8_t lossy;
    bool optimize;
    std::uint64_t maxBytes;  // a share of the lossless size, in percent
  } cases[] = {
      {"lossy 30", 30, false, 0},
      {"lossy 80 with optimize", 80, true, 0},
      {"a budget of 70%", 0, true, 70},
      {"a budget of 15%, met with fewer colours", 10, false, 15},
  };
  for (const auto& c : cases) {
    task.settings.lossy = c.lossy;
    task.settings.optimize = c.optimize;
    task.settings.maxBytes = c.maxBytes * lossless.value().size() / 100;
    const auto one = computeFinishToMemory(task, Parts::of(1));
    ASSERT_TRUE(one.hasValue()) << c.name;
    EXPECT_LT(one.value().size(), lossless.value().size()) << c.name;
    if (c.maxBytes > 0) {
      EXPECT_LE(one.value().size(), task.settings.maxBytes) << c.name;
    }
    for (const unsigned parts : {3u, 8u}) {
      const auto cut = computeFinishToMemory(task, Parts::of(parts));
      ASSERT_TRUE(cut.hasValue()) << c.name;
      EXPECT_TRUE(cut.value() == one.value()) << c.name << ", " << parts << " parts";
    }
  }
}

// A budget no setting meets: the reason, the smallest size in the message,
// and the file at the path untouched.
TEST_F(FinishTest, ABudgetOutOfReachWritesNothing) {
  const fs::path path = dir_ / "keep.gif";
  writeFile(path, "old contents");
  const auto buffers = grainyScene(64, 48, 3);
  FinishTask task = taskFor(path, buffers, 64, 48);
  task.settings.maxBytes = 100;
  const auto result = computeFinish(task);
  ASSERT_FALSE(result.hasValue());
  EXPECT_EQ(result.error().status, Status::GenericFailure);
  EXPECT_EQ(result.error().reason, FailureReason::TooLarge);
  EXPECT_NE(result.error().message.find("maxBytes 100: the smallest made was "), std::string::npos)
      << result.error().message;
  EXPECT_EQ(readFile(path), Bytes({'o', 'l', 'd', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't', 's'}));
}

TEST(FinishDevice, WriteFailureOfARealDeviceIsTheEncodingFailure) {
  // On Linux this device opens normally, but writes to it fail with ENOSPC. That tests a failure
  // after the open without filling a disk.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full is not writable here";
  const auto buffers = scene(8, 8, 2, false);
  const FinishTask task = taskFor("/dev/full", buffers, 8, 8);
  const auto outcome = computeFinish(task);
  ASSERT_FALSE(outcome.hasValue());
  EXPECT_EQ(outcome.error().status, Status::GenericFailure);
  EXPECT_EQ(outcome.error().message, kEncoderError);

  // Underneath, the sink reports the device's ENOSPC, and an empty piece
  // makes no system call at all.
  auto file = OutputFile::open("/dev/full");
  ASSERT_TRUE(file.hasValue());
  FileSink sink(file.value().descriptor());
  EXPECT_TRUE(sink.writeAll({}).hasValue());
  const Bytes piece = {1, 2, 3};
  const auto written = sink.writeAll(piece);
  ASSERT_FALSE(written.hasValue());
  EXPECT_EQ(written.error(), IoError::os(ENOSPC));
  // The sink keeps the system error, while computeFinish above reports only the general encoder
  // message.
  EXPECT_EQ(sink.firstFailure(), IoError::os(ENOSPC));
  EXPECT_TRUE(file.value().close().hasValue());
}

TEST(FinishDevice, ClosedDescriptorFailsEveryNonEmptyPiece) {
  FileSink sink(-1);
  // A write call on descriptor -1 would fail with EBADF even for zero bytes, so success here means
  // none was made.
  EXPECT_TRUE(sink.writeAll({}).hasValue());
  const Bytes piece = {0x3B};
  const auto written = sink.writeAll(piece);
  ASSERT_FALSE(written.hasValue());
  EXPECT_EQ(written.error(), IoError::os(EBADF));
}

}  // namespace
}  // namespace velmora

// Canvas sizes and frame counts whose byte counts overflow a 32-bit size_t:
// each gives a clean failure or a correct result, never a crash. These run in
// the armv7 build too, where size_t is 32 bits wide.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "finish/finish.h"
#include "gif_output/gif_stream.h"
#include "test_support.h"

namespace velmora {
namespace {

constexpr std::uint32_t kMaxSide = 65535;
constexpr std::size_t kHeaderAndTableBytes = 13 + 768;
constexpr std::size_t kLoopingExtensionBytes = 19;
constexpr std::uint8_t kTrailer = 0x3B;
constexpr std::uint8_t kExtensionIntroducer = 0x21;
constexpr std::uint8_t kImageSeparator = 0x2C;

std::vector<std::uint8_t> readFile(const std::string& path) {
  std::vector<std::uint8_t> bytes;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    int c;
    while ((c = std::fgetc(file)) != EOF) bytes.push_back(static_cast<std::uint8_t>(c));
    std::fclose(file);
  }
  return bytes;
}

std::string tempPath(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/velmora-overflow-" + std::to_string(getpid()) + "-" + name;
}

// Walks the block structure of a GIF file: the number of images, or nothing
// when the blocks do not end exactly with the trailer.
std::optional<std::size_t> countImages(const std::vector<std::uint8_t>& gif) {
  if (gif.size() < 13) return std::nullopt;
  std::size_t at = 13;
  if (gif[10] & 0x80) at += 3 * (std::size_t{2} << (gif[10] & 7));
  const auto skipSubBlocks = [&] {
    while (at < gif.size()) {
      const std::uint8_t length = gif[at++];
      if (length == 0) return true;
      at += length;
    }
    return false;
  };
  std::size_t images = 0;
  while (at < gif.size()) {
    switch (gif[at++]) {
      case kTrailer:
        if (at == gif.size()) return images;
        return std::nullopt;
      case kExtensionIntroducer:
        ++at;  // the label
        if (!skipSubBlocks()) return std::nullopt;
        break;
      case kImageSeparator:
        at += 9 + 1;  // the rest of the descriptor, then the minimum code size
        if (!skipSubBlocks()) return std::nullopt;
        ++images;
        break;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

TEST(SizeOverflow, HugeCanvasWithSmallFramesConverts) {
  // 65535 x 65535 x 4 bytes, and that times the frame count, exceed 32 bits:
  // reservations sized from the canvas must not end the process.
  struct Case {
    std::uint32_t sampleFactor;
    std::size_t frameCount;
  };
  const Case cases[] = {{1, 1}, {1, 3}, {1, 2000}, {65535, 2}, {4294967295u, 1}};
  const std::vector<std::uint8_t> pixels = {10, 20, 30, 255, 10, 20, 30, 0, 1, 2, 3, 255, 9, 9, 9, 9};
  for (const Case& c : cases) {
    SCOPED_TRACE("sampleFactor " + std::to_string(c.sampleFactor) + ", frames " + std::to_string(c.frameCount));
    const std::vector<RgbaFrame> frames(c.frameCount, RgbaFrame{kMaxSide, kMaxSide, pixels.data(), 4});
    auto converted = convertFrames(frames, testing::settingsOf(25, c.sampleFactor));
    ASSERT_TRUE(converted.hasValue());
    const ConvertedAnimation& animation = converted.value();
    EXPECT_EQ(animation.width, kMaxSide);
    EXPECT_EQ(animation.height, kMaxSide);
    EXPECT_EQ(animation.palette.size(), 768u);
    ASSERT_EQ(animation.images.size(), c.frameCount);
    for (const auto& image : animation.images) EXPECT_EQ(image, animation.images[0]);
    EXPECT_EQ(animation.images[0].size(), 4u);
    EXPECT_EQ(animation.transparentIndex, animation.images[0][1]);
  }
}

TEST(SizeOverflow, FinishOnHugeCanvasFailsCleanlyAtTheShortFrame) {
  // The frame is far shorter than the canvas: the writer refuses it after the
  // header, the colour table and the looping extension, then writes the trailer.
  const std::vector<std::uint8_t> pixels(64, 128);
  FinishTask task;
  task.path = tempPath("huge.gif");
  task.settings.width = kMaxSide;
  task.settings.height = kMaxSide;
  task.settings.sampleFactor = 1;
  task.frames.assign(3, FrameEntry{pixels.data(), pixels.size()});

  Result<void, Failure> outcome = computeFinish(task);
  ASSERT_FALSE(outcome.hasValue());
  EXPECT_EQ(outcome.error().status, Status::GenericFailure);
  EXPECT_EQ(outcome.error().message, kEncoderErrorMessage);
  const std::vector<std::uint8_t> file = readFile(task.path);
  std::remove(task.path.c_str());
  ASSERT_EQ(file.size(), kHeaderAndTableBytes + kLoopingExtensionBytes + 1);
  EXPECT_EQ(file[6] | file[7] << 8, 65535);
  EXPECT_EQ(file[8] | file[9] << 8, 65535);
  EXPECT_EQ(countImages(file), 0u);
}

TEST(SizeOverflow, WidestCanvasAndManyFramesWriteWholeFiles) {
  struct Case {
    const char* name;
    std::uint16_t width;
    std::uint16_t height;
    std::size_t frameCount;
  };
  const Case cases[] = {{"widest", 65535, 2, 2}, {"tallest", 1, 65535, 1}, {"many frames", 2, 2, 5000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> pixels(std::size_t{c.width} * c.height * 4);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7 / 5);
    FinishTask task;
    task.path = tempPath(c.name);
    task.settings.width = c.width;
    task.settings.height = c.height;
    task.settings.sampleFactor = 1;
    task.frames.assign(c.frameCount, FrameEntry{pixels.data(), pixels.size()});

    Result<void, Failure> outcome = computeFinish(task);
    const std::vector<std::uint8_t> file = readFile(task.path);
    std::remove(task.path.c_str());
    ASSERT_TRUE(outcome.hasValue()) << outcome.error().message;
    ASSERT_GT(file.size(), kHeaderAndTableBytes);
    EXPECT_EQ(file[6] | file[7] << 8, c.width);
    EXPECT_EQ(file[8] | file[9] << 8, c.height);
    EXPECT_EQ(countImages(file), c.frameCount);
  }
}

}  // namespace
}  // namespace velmora

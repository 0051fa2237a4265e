// Streams written by the writer, read back by Pillow: every index, the
// palette, the delay, the loop count and the transparent index.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unistd.h>

#include "gif_output/gif_stream.h"
#include "gif_pil_decoder.h"
#include "gif_test_support.h"

namespace velmora {
namespace {

using testing::Bytes;

struct Case {
  std::string name;
  ConvertedAnimation animation;
};

// The palette is drawn from `seed` and frame f from `seed + 1 + f`, so each has its own seed and a
// failure repeats exactly. `indexModulo` must not exceed `paletteEntries`, or images would hold
// indices outside the colour table. `repeat` and `transparentIndex` stay unset for the caller to
// fill in.
ConvertedAnimation make(std::uint16_t width, std::uint16_t height, std::size_t paletteEntries,
                        std::size_t frames, unsigned indexModulo, std::uint32_t seed) {
  ConvertedAnimation a;
  a.width = width;
  a.height = height;
  a.palette = testing::noise(paletteEntries * 3, seed);
  for (std::size_t f = 0; f < frames; ++f)
    a.images.push_back(testing::noise(std::size_t{width} * height, seed + 1 + static_cast<std::uint32_t>(f), indexModulo));
  a.delay = 40;
  return a;
}

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back({"odd size 37x23, three frames", make(37, 23, 256, 3, 256, 1)});
  ConvertedAnimation single = make(1, 1, 256, 1, 256, 2);
  single.repeat = 3;
  out.push_back({"1x1", single});
  // Indices run from 0 to 11 here, so the transparent index 7 is one that pixels can really take.
  ConvertedAnimation transparent = make(17, 9, 256, 2, 12, 3);
  transparent.transparentIndex = 7;
  transparent.repeat = 0;
  transparent.delay = 1000;
  out.push_back({"transparent index 7, no looping extension", transparent});
  out.push_back({"noise 300x200 across many table resets", make(300, 200, 256, 2, 256, 4)});
  // Five colours need a table of eight entries, so Pillow may return a longer palette than was
  // given.
  out.push_back({"five colours with fill entries", make(31, 7, 5, 2, 5, 5)});
  // 100 frames of a diagonal gradient that moves one step per frame.
  ConvertedAnimation moving = make(24, 16, 256, 0, 256, 6);
  moving.repeat = 2;
  // Not a multiple of 10: GIF stores hundredths of a second, so 33 ms is written as 3 and reads
  // back as 30 ms.
  moving.delay = 33;
  for (unsigned f = 0; f < 100; ++f) {
    Bytes image(24 * 16);
    // The sum reaches 23 + 15 + 99 = 137, times 3 is 411, which wraps to 155 in a byte. With 256
    // palette entries any wrapped value is still a valid index.
    for (unsigned i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>((i % 24 + i / 24 + f) * 3);
    moving.images.push_back(std::move(image));
  }
  out.push_back({"100 frames", moving});
  return out;
}

TEST(GifDecode, PillowReadsBackWhatWasWritten) {
  // One path serves all cases, each overwriting the last; the process id keeps test processes
  // running side by side apart.
  const auto file = std::filesystem::temp_directory_path() /
                    ("velmora-gif-decode-" + std::to_string(getpid()) + ".gif");
  for (const Case& c : cases()) {
    const ConvertedAnimation& a = c.animation;
    testing::RecordingSink sink;
    ASSERT_TRUE(writeGifStream(sink, a).hasValue()) << c.name;
    const Bytes bytes = sink.joined();
    // The stream is a temporary, destroyed at the end of this statement, so the bytes are flushed
    // and the file closed before Pillow opens it.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));

    const auto outcome = testing::decodeWithPil(file);
    if (!outcome.skipReason.empty()) {
      std::filesystem::remove(file);
      GTEST_SKIP() << outcome.skipReason;
    }
    ASSERT_TRUE(outcome.gif) << c.name << ": Pillow failed:\n" << outcome.error;
    const auto& gif = *outcome.gif;
    EXPECT_EQ(gif.width, a.width) << c.name;
    EXPECT_EQ(gif.height, a.height) << c.name;
    // Must stop the test on failure: the next check takes iterators this far into the decoded
    // palette.
    ASSERT_GE(gif.palette.size(), a.palette.size()) << c.name;
    EXPECT_EQ(Bytes(gif.palette.begin(), gif.palette.begin() + static_cast<std::ptrdiff_t>(a.palette.size())),
              a.palette)
        << c.name;
    // An absent `repeat` is not equal to 0: it is written as loop count 0, which means endless,
    // while `repeat` 0 writes no looping extension and reads back as no loop at all.
    const std::optional<int> loop =
        a.repeat == std::uint16_t{0} ? std::nullopt : std::optional<int>(a.repeat.value_or(0));
    EXPECT_EQ(gif.loop, loop) << c.name;
    ASSERT_EQ(gif.frames.size(), a.images.size()) << c.name;
    for (std::size_t f = 0; f < a.images.size(); ++f) {
      const auto& frame = gif.frames[f];
      EXPECT_EQ(frame.delayMs, a.delay / 10 * 10) << c.name << " frame " << f;
      EXPECT_EQ(frame.transparent, a.transparentIndex ? std::optional<int>(*a.transparentIndex) : std::nullopt)
          << c.name << " frame " << f;
      EXPECT_TRUE(frame.indices == a.images[f]) << c.name << " frame " << f;
    }
  }
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace velmora

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "failing_allocation.h"
#include "gif_output/gif_stream.h"
#include "gif_output/lzw.h"
#include "gif_test_support.h"

namespace velmora {
namespace {

using testing::Bytes;
using testing::hex;
using testing::RecordingSink;

const Bytes kTrailer = {0x3B};

ConvertedAnimation animation(std::uint16_t width, std::uint16_t height, Bytes palette,
                             std::vector<Bytes> images) {
  ConvertedAnimation a;
  a.width = width;
  a.height = height;
  a.palette = std::move(palette);
  a.images = std::move(images);
  a.delay = 40;
  return a;
}

Bytes tenByTen() {
  const char* const rows[] = {
      "01 01 01 01 01 02 02 02 02 02", "01 01 01 01 01 02 02 02 02 02",
      "01 01 01 01 01 02 02 02 02 02", "01 01 01 00 00 00 00 02 02 02",
      "01 01 01 00 00 00 00 02 02 02", "02 02 02 00 00 00 00 01 01 01",
      "02 02 02 00 00 00 00 01 01 01", "02 02 02 02 02 01 01 01 01 01",
      "02 02 02 02 02 01 01 01 01 01", "02 02 02 02 02 01 01 01 01 01",
  };
  Bytes image;
  for (const char* row : rows) {
    const Bytes bytes = hex(row);
    image.insert(image.end(), bytes.begin(), bytes.end());
  }
  return image;
}

std::vector<Bytes> pieces(std::initializer_list<const char*> texts) {
  std::vector<Bytes> out;
  for (const char* text : texts) out.push_back(hex(text));
  return out;
}

TEST(GifStream, WholeStreamsPieceByPiece) {
  const Bytes palette256 = testing::noise(768, 5);

  ConvertedAnimation empty = animation(0, 0, hex("01 02 03 04 05 06"), {{}});

  ConvertedAnimation onePixel = animation(1, 1, hex("0A 0B 0C 0D 0E 0F 10 11 12"), {hex("00")});
  onePixel.repeat = 5;
  onePixel.transparentIndex = 7;
  onePixel.delay = 1000;

  ConvertedAnimation tenSquare = animation(10, 10, hex("00 00 00 FF 00 00 00 FF 00 00 00 FF"),
                                           {tenByTen()});
  tenSquare.repeat = 0;
  tenSquare.delay = 33;

  ConvertedAnimation vga = animation(320, 240, palette256, {});

  std::vector<Bytes> vgaPieces = pieces({"47 49 46 38 39 61 40 01 F0 00 F7 00 00"});
  vgaPieces.push_back(palette256);
  for (const Bytes& piece : pieces({"21", "FF 0B \"NETSCAPE2.0\" 03 01 00 00", "00", "3B"}))
    vgaPieces.push_back(piece);

  const struct {
    const char* name;
    const ConvertedAnimation& animation;
    std::vector<Bytes> expected;
  } cases[] = {
      {"0x0 canvas, empty image, two colours, repeat absent", empty,
       pieces({"47 49 46 38 39 61 00 00 00 00 80 00 00", "01 02 03 04 05 06",
               "21", "FF 0B \"NETSCAPE2.0\" 03 01 00 00", "00",
               "21", "F9 04 04 04 00 00", "00",
               "2C 00 00 00 00 00 00 00 00 00",
               "02", "01", "2C", "00", "3B"})},
      {"1x1, three colours and one fill entry, repeat 5, transparent 7, delay 1000", onePixel,
       pieces({"47 49 46 38 39 61 01 00 01 00 91 00 00", "0A 0B 0C 0D 0E 0F 10 11 12",
               "00 00 00",
               "21", "FF 0B \"NETSCAPE2.0\" 03 01 05 00", "00",
               "21", "F9 04 05 64 00 07", "00",
               "2C 00 00 00 00 01 00 01 00 00",
               "02", "02", "44 01", "00", "3B"})},
      {"10x10 sample, repeat 0 leaves the looping extension out, delay 33", tenSquare,
       pieces({"47 49 46 38 39 61 0A 00 0A 00 91 00 00",
               "00 00 00 FF 00 00 00 FF 00 00 00 FF",
               "21", "F9 04 04 03 00 00", "00",
               "2C 00 00 00 00 0A 00 0A 00 00",
               "02", "16",
               "8C 2D 99 87 2A 1C DC 33 A0 02 75 EC 95 FA A8 DE 60 8C 04 91 4C 01",
               "00", "3B"})},
      {"320x240 with 256 colours: no fill entries", vga, vgaPieces},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    EXPECT_TRUE(writeGifStream(sink, c.animation).hasValue()) << c.name;
    EXPECT_EQ(sink.pieces, c.expected) << c.name;
  }
}

TEST(GifStream, GraphicControlFields) {
  const struct {
    std::uint16_t delay;
    std::optional<std::uint8_t> transparent;
    const char* expected;  // the middle piece of the extension
  } cases[] = {
      {40, std::nullopt, "F9 04 04 04 00 00"},  {33, std::nullopt, "F9 04 04 03 00 00"},
      {1000, std::nullopt, "F9 04 04 64 00 00"}, {9, std::nullopt, "F9 04 04 00 00 00"},
      {0, 0, "F9 04 05 00 00 00"},               {65535, 255, "F9 04 05 99 19 FF"},
      {40, 7, "F9 04 05 04 00 07"},
  };
  for (const auto& c : cases) {
    ConvertedAnimation a = animation(1, 1, Bytes(768), {hex("00")});
    a.repeat = 0;
    a.delay = c.delay;
    a.transparentIndex = c.transparent;
    RecordingSink sink;
    ASSERT_TRUE(writeGifStream(sink, a).hasValue());
    // header, colour table, introducer, then the control fields
    EXPECT_EQ(sink.pieces.at(3), hex(c.expected)) << c.delay;
  }
}

TEST(GifStream, ColourTableSizeFollowsPaletteLength) {
  const struct {
    std::size_t paletteBytes;
    std::uint8_t packed;
    std::size_t written;  // palette bytes in the table piece
    std::size_t fills;
  } cases[] = {
      {0, 0x80, 0, 2},     {3, 0x80, 3, 1},     {6, 0x80, 6, 0},     {8, 0x80, 6, 0},
      {9, 0x91, 9, 1},     {12, 0x91, 12, 0},   {15, 0xA2, 15, 3},   {48, 0xB3, 48, 0},
      {51, 0xC4, 51, 15},  {99, 0xD5, 99, 31},  {195, 0xE6, 195, 63}, {387, 0xF7, 387, 127},
      {768, 0xF7, 768, 0}, {900, 0xF7, 768, 0}, {3 * 70000, 0xF7, 768, 0},
  };
  for (const auto& c : cases) {
    const Bytes palette = testing::noise(c.paletteBytes, 9);
    RecordingSink sink;
    ASSERT_TRUE(writeGifStream(sink, animation(0, 0, palette, {})).hasValue());
    EXPECT_EQ(sink.pieces.at(0).at(10), c.packed) << c.paletteBytes;
    EXPECT_EQ(sink.pieces.at(1), Bytes(palette.begin(), palette.begin() + static_cast<std::ptrdiff_t>(c.written)))
        << c.paletteBytes;
    // Fill entries come one piece each, then the looping extension's introducer.
    for (std::size_t i = 0; i < c.fills; ++i) EXPECT_EQ(sink.pieces.at(2 + i), hex("00 00 00"));
    EXPECT_EQ(sink.pieces.at(2 + c.fills), hex("21")) << c.paletteBytes;
  }
}

// Finds a one-row noise image whose code stream is exactly `streamLength`
// bytes long, so the sub-block cut can be checked at its edges.
Bytes imageWithCodeStreamOf(std::size_t streamLength) {
  auto compressor = LzwCompressor::create();
  for (std::uint32_t seed = 1; seed < 50; ++seed) {
    for (std::size_t pixels = streamLength / 2; pixels < streamLength * 2; ++pixels) {
      const Bytes image = testing::noise(pixels, seed);
      Bytes out;
      if (!compressor.value().compress(image, out)) return {};
      if (out.size() == streamLength + 1) return image;
      if (out.size() > streamLength + 1) break;
    }
  }
  return {};
}

TEST(GifStream, CodeStreamCutIntoSubBlocks) {
  const struct {
    std::size_t streamLength;
    std::vector<std::size_t> blocks;
  } cases[] = {
      {255, {255}}, {256, {255, 1}}, {254, {254}}, {510, {255, 255}}, {600, {255, 255, 90}},
  };
  for (const auto& c : cases) {
    const Bytes image = imageWithCodeStreamOf(c.streamLength);
    ASSERT_FALSE(image.empty()) << "no image found for " << c.streamLength;
    ConvertedAnimation a = animation(static_cast<std::uint16_t>(image.size()), 1, Bytes(768), {image});
    a.repeat = 0;
    RecordingSink sink;
    ASSERT_TRUE(writeGifStream(sink, a).hasValue());
    // header, table, control extension (3), descriptor, then the image data
    std::size_t at = 6;
    EXPECT_EQ(sink.pieces.at(at++), hex("08"));
    Bytes stream;
    for (std::size_t length : c.blocks) {
      EXPECT_EQ(sink.pieces.at(at++), Bytes{static_cast<std::uint8_t>(length)}) << c.streamLength;
      EXPECT_EQ(sink.pieces.at(at).size(), length) << c.streamLength;
      stream.insert(stream.end(), sink.pieces.at(at).begin(), sink.pieces.at(at).end());
      ++at;
    }
    EXPECT_EQ(sink.pieces.at(at++), hex("00")) << c.streamLength;
    EXPECT_EQ(sink.pieces.at(at++), kTrailer) << c.streamLength;
    EXPECT_EQ(at, sink.pieces.size()) << c.streamLength;
    EXPECT_EQ(testing::decodeLzw(8, stream).indices, image) << c.streamLength;
  }
}

TEST(GifStream, ImageSizeAgainstCanvas) {
  const struct {
    std::uint16_t width, height;
    std::size_t imageLength;
    bool accepted;
  } cases[] = {
      {10, 10, 100, true},
      {10, 10, 99, false},
      {10, 10, 150, true},  // longer images are compressed whole
      {0, 7, 0, true},
      {65535, 65535, 1000, false},  // the product does not fit 32 bits
      {65535, 1, 65534, false},
  };
  for (const auto& c : cases) {
    const Bytes image = testing::noise(c.imageLength, 3, 16);
    RecordingSink sink;
    const auto written = writeGifStream(sink, animation(c.width, c.height, Bytes(768), {image}));
    EXPECT_EQ(written.hasValue(), c.accepted) << c.width << "x" << c.height << " " << c.imageLength;
    if (!c.accepted) {
      EXPECT_EQ(written.error(), IoError::of(IoErrorKind::FrameTooSmall));
      // header, table, looping extension (3), trailer: nothing of the frame
      EXPECT_EQ(sink.pieces.size(), 6u);
      continue;
    }
    const Bytes& m = sink.pieces.at(9);
    Bytes stream;
    for (std::size_t at = 11; at + 2 < sink.pieces.size(); at += 2)
      stream.insert(stream.end(), sink.pieces[at].begin(), sink.pieces[at].end());
    EXPECT_EQ(testing::decodeLzw(m.at(0), stream).indices, image);
  }
}

TEST(GifStream, ShortFrameAfterGoodOnes) {
  const ConvertedAnimation a =
      animation(4, 2, Bytes(768), {hex("00 01 02 03 04 05 06 07"), hex("01 01 01 01 01 01 01 01"),
                                   hex("00 01 02")});
  RecordingSink full;
  const ConvertedAnimation good = animation(4, 2, Bytes(768), {a.images[0], a.images[1]});
  ASSERT_TRUE(writeGifStream(full, good).hasValue());

  RecordingSink sink;
  const auto written = writeGifStream(sink, a);
  ASSERT_FALSE(written.hasValue());
  EXPECT_EQ(written.error(), IoError::of(IoErrorKind::FrameTooSmall));
  // The two good frames exactly as a stream of just them, then the trailer.
  EXPECT_EQ(sink.pieces, full.pieces);
}

// The sink fails its k-th write, for every k of a two-frame animation: that
// failure comes back, and only the trailer is written after it.
TEST(GifStream, FailingSinkAtEveryPiece) {
  ConvertedAnimation a = animation(3, 2, testing::noise(30, 1),
                                   {hex("00 01 02 03 04 05"), hex("09 09 09 09 09 01")});
  a.transparentIndex = 2;
  RecordingSink reference;
  ASSERT_TRUE(writeGifStream(reference, a).hasValue());
  const std::size_t total = reference.pieces.size();
  const std::size_t trailer = total - 1;
  ASSERT_EQ(reference.pieces[trailer], kTrailer);

  for (const bool trailerFailsToo : {false, true}) {
    for (std::size_t k = 0; k < total; ++k) {
      const IoError failure = IoError::os(static_cast<int>(1000 + k));
      RecordingSink sink(k, failure, trailerFailsToo);
      const auto written = writeGifStream(sink, a);
      const std::string where = "piece " + std::to_string(k) + (trailerFailsToo ? ", trailer fails" : "");
      if (k == trailer) {
        EXPECT_TRUE(written.hasValue()) << where;  // the trailer's own failure is ignored
        EXPECT_EQ(sink.calls, total) << where;
        continue;
      }
      ASSERT_FALSE(written.hasValue()) << where;
      EXPECT_EQ(written.error(), failure) << where;
      EXPECT_EQ(sink.calls, k + 2) << where;
      std::vector<Bytes> expected(reference.pieces.begin(), reference.pieces.begin() + static_cast<std::ptrdiff_t>(k));
      if (!trailerFailsToo) expected.push_back(kTrailer);
      EXPECT_EQ(sink.pieces, expected) << where;
    }
  }
}

// A frame whose compression runs out of memory: the serial writer writes its
// head and fails; compressing ahead, every count of parts leaves the same
// pieces and failure. A frame that runs out of memory only once, ahead of the
// writer, is compressed again on its own and written.
TEST(GifStream, FrameOutOfMemoryLandsOnItsFrame) {
  // The long frame (a frame longer than the canvas is compressed whole) is
  // the only one whose output buffer, a quarter of it, reaches the limit.
  constexpr std::size_t kLong = std::size_t{4} << 20;
  constexpr std::size_t kLimit = kLong / 8;
  const Parts kAhead[] = {Parts::of(2), Parts::of(5), Parts::of(33)};
  for (const std::size_t k : {0u, 2u, 5u}) {
    std::vector<Bytes> images;
    for (std::uint32_t f = 0; f < 6; ++f) images.push_back(f == k ? Bytes(kLong, 1) : testing::noise(64 * 64, f));
    const ConvertedAnimation a = animation(64, 64, testing::noise(768, 3), images);
    RecordingSink whole;
    ASSERT_TRUE(writeGifStream(whole, a, Parts::of(1)).hasValue());

    RecordingSink serial;
    std::optional<IoError> serialFailure;
    {
      const testing::FailingAllocations failing(kLimit, -1);
      const auto written = writeGifStream(serial, a, Parts::of(1));
      ASSERT_FALSE(written.hasValue()) << "frame " << k;
      serialFailure = written.error();
    }
    EXPECT_EQ(serialFailure, IoError::of(IoErrorKind::OutOfMemory)) << "frame " << k;
    // Everything before frame k, its graphic control extension and
    // descriptor, then the trailer.
    ASSERT_GT(serial.pieces.size(), 5u);
    EXPECT_EQ(serial.pieces[serial.pieces.size() - 2].at(0), 0x2C) << "frame " << k;
    EXPECT_TRUE(std::equal(serial.pieces.begin(), serial.pieces.end() - 1, whole.pieces.begin())) << "frame " << k;

    for (const auto parts : kAhead) {
      RecordingSink always;
      RecordingSink once;
      std::optional<IoError> failure;
      bool onceWritten = false;
      {
        const testing::FailingAllocations failing(kLimit, -1);
        const auto written = writeGifStream(always, a, parts);
        if (!written) failure = written.error();
      }
      {
        const testing::FailingAllocations failing(kLimit, 1);
        onceWritten = writeGifStream(once, a, parts).hasValue();
      }
      EXPECT_EQ(failure, serialFailure) << "frame " << k << ", parts " << parts.count;
      EXPECT_EQ(always.pieces, serial.pieces) << "frame " << k << ", parts " << parts.count;
      EXPECT_TRUE(onceWritten) << "frame " << k << ", parts " << parts.count;
      EXPECT_EQ(once.pieces, whole.pieces) << "frame " << k << ", parts " << parts.count;
    }
  }
}

// Records how the writer groups its pieces: each writeGathered call and each
// lone writeAll, with every piece in order.
class GroupingSink final : public OutputSink {
 public:
  Result<void, IoError> writeAll(std::span<const std::uint8_t> piece) override {
    groups.push_back(0);
    pieces.emplace_back(piece.begin(), piece.end());
    return {};
  }
  Result<void, IoError> writeGathered(std::span<const std::span<const std::uint8_t>> gathered) override {
    groups.push_back(gathered.size());
    for (const auto piece : gathered) pieces.emplace_back(piece.begin(), piece.end());
    return {};
  }
  std::vector<std::size_t> groups;  // 0: a writeAll
  std::vector<Bytes> pieces;
};

// The header goes in one call, each frame in one call of at most 1024 pieces
// (a writev's worth), and the trailer alone through writeAll; the pieces are
// those of the one-piece path.
TEST(GifStream, PiecesGatheredPerFrame) {
  // The noise frame has about 940 sub-blocks: two calls for its pieces.
  ConvertedAnimation a = animation(600, 200, testing::noise(768, 2),
                                   {Bytes(600 * 200, 1), testing::noise(600 * 200, 7), Bytes(600 * 200, 2)});
  RecordingSink reference;
  ASSERT_TRUE(writeGifStream(reference, a, Parts::of(1)).hasValue());
  // Where each frame's graphic control extension starts.
  std::vector<std::size_t> frameStarts;
  for (std::size_t i = 0; i + 1 < reference.pieces.size(); ++i) {
    if (reference.pieces[i] == hex("21") && reference.pieces[i + 1].at(0) == 0xF9) frameStarts.push_back(i);
  }
  ASSERT_EQ(frameStarts.size(), 3u);
  const std::size_t noiseFrame = frameStarts[2] - frameStarts[1];
  ASSERT_GT(noiseFrame, 1024u);
  const std::vector<std::size_t> expected = {
      frameStarts[0],  // header, colour table, looping extension
      frameStarts[1] - frameStarts[0],
      1024,
      noiseFrame - 1024,
      reference.pieces.size() - 1 - frameStarts[2],
      0,  // the trailer
  };

  for (const auto parts : {Parts::of(1), Parts::of(5)}) {
    GroupingSink sink;
    ASSERT_TRUE(writeGifStream(sink, a, parts).hasValue());
    EXPECT_EQ(sink.pieces, reference.pieces) << parts.count;
    EXPECT_EQ(sink.groups, expected) << parts.count;
  }
}

}  // namespace
}  // namespace velmora

// The GIF89a stream: header, one global colour table, the looping extension,
// per frame a graphic control extension, an image descriptor and LZW image
// data, then the trailer. Each block goes to the sink as soon as it is built,
// one writeAll per piece, so a failing sink leaves exactly the pieces before.
#include <algorithm>
#include <array>
#include <bit>
#include <new>
#include <optional>
#include <stdexcept>

#include "gif_output/gif_output.h"
#include "gif_output/lzw.h"

namespace velmora {
namespace {

constexpr std::size_t kHeaderSize = 13;
constexpr std::size_t kMaxPaletteEntries = 256;
constexpr std::size_t kSubBlockMax = 255;
constexpr std::uint8_t kExtensionIntroducer = 0x21;
constexpr std::uint8_t kApplicationLabel = 0xFF;
constexpr std::uint8_t kGraphicControlLabel = 0xF9;
constexpr std::uint8_t kImageSeparator = 0x2C;
constexpr std::uint8_t kBlockTerminator = 0x00;
constexpr std::uint8_t kTrailer = 0x3B;
// Disposal method 1, "do not dispose", in bits 2 to 4.
constexpr std::uint8_t kDoNotDispose = 0x04;
constexpr std::uint8_t kTransparentFlag = 0x01;

constexpr std::uint8_t lowByte(unsigned value) { return static_cast<std::uint8_t>(value & 0xFF); }
constexpr std::uint8_t highByte(unsigned value) { return static_cast<std::uint8_t>(value >> 8); }

class StreamWriter {
 public:
  StreamWriter(OutputSink& sink, const ConvertedAnimation& animation)
      : sink_(sink), animation_(animation) {}

  Result<void, IoError> writeAll() {
    VELMORA_TRY(writeHeaderAndColourTable());
    VELMORA_TRY(writeLoopingExtension());
    for (const auto& image : animation_.images) VELMORA_TRY(writeImage(image));
    return {};
  }

 private:
  Result<void, IoError> put(std::span<const std::uint8_t> piece) { return sink_.writeAll(piece); }
  Result<void, IoError> putByte(std::uint8_t byte) { return put(std::span(&byte, 1)); }

  Result<void, IoError> writeHeaderAndColourTable() {
    const std::size_t entries = std::min(animation_.palette.size() / 3, kMaxPaletteEntries);
    // Size code s: the table holds 2^(s+1) entries, enough for them all.
    const unsigned sizeCode =
        std::bit_width(std::clamp<std::size_t>(entries, 2, 255) - 1) - 1;
    const std::size_t tableEntries = std::size_t{2} << sizeCode;
    const unsigned width = animation_.width;
    const unsigned height = animation_.height;
    const std::array<std::uint8_t, kHeaderSize> header = {
        'G', 'I', 'F', '8', '9', 'a',
        lowByte(width), highByte(width), lowByte(height), highByte(height),
        // Global colour table flag, colour resolution s, not sorted, size s.
        static_cast<std::uint8_t>(0x80 | sizeCode << 4 | sizeCode),
        0,  // background colour index
        0,  // pixel aspect ratio: none given
    };
    VELMORA_TRY(put(header));
    VELMORA_TRY(put(std::span(animation_.palette.data(), entries * 3)));
    static constexpr std::array<std::uint8_t, 3> kFillEntry = {0, 0, 0};
    for (std::size_t i = entries; i < tableEntries; ++i) VELMORA_TRY(put(kFillEntry));
    return {};
  }

  Result<void, IoError> writeLoopingExtension() {
    // Absent repeat loops forever (count 0); repeat 0 means play once.
    const std::optional<std::uint16_t> repeat = animation_.repeat;
    if (repeat == std::uint16_t{0}) return {};
    const unsigned loops = repeat.value_or(0);
    static constexpr std::array<std::uint8_t, 1> kIntroducer = {kExtensionIntroducer};
    const std::array<std::uint8_t, 17> body = {
        kApplicationLabel, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0',
        3, 1, lowByte(loops), highByte(loops),
    };
    VELMORA_TRY(put(kIntroducer));
    VELMORA_TRY(put(body));
    return putByte(kBlockTerminator);
  }

  Result<void, IoError> writeImage(const std::vector<std::uint8_t>& image) {
    // 64-bit: 65535 x 65535 does not fit a 32-bit size_t.
    const std::uint64_t canvasPixels = std::uint64_t{animation_.width} * animation_.height;
    if (image.size() < canvasPixels) return fail(IoError::of(IoErrorKind::FrameTooSmall));

    const std::optional<std::uint8_t> transparent = animation_.transparentIndex;
    const unsigned delay = animation_.delay / 10u;  // hundredths of a second
    static constexpr std::array<std::uint8_t, 1> kIntroducer = {kExtensionIntroducer};
    const std::array<std::uint8_t, 6> control = {
        kGraphicControlLabel, 4,
        static_cast<std::uint8_t>(kDoNotDispose | (transparent ? kTransparentFlag : 0)),
        lowByte(delay), highByte(delay), transparent.value_or(0),
    };
    VELMORA_TRY(put(kIntroducer));
    VELMORA_TRY(put(control));
    VELMORA_TRY(putByte(kBlockTerminator));

    const unsigned width = animation_.width;
    const unsigned height = animation_.height;
    const std::array<std::uint8_t, 10> descriptor = {
        kImageSeparator, 0, 0, 0, 0,
        lowByte(width), highByte(width), lowByte(height), highByte(height),
        0,  // no local colour table, not interlaced
    };
    VELMORA_TRY(put(descriptor));

    VELMORA_TRY(compress(image));
    const std::span<const std::uint8_t> compressed(compressed_);
    VELMORA_TRY(putByte(compressed[0]));  // minimum code size
    const std::span<const std::uint8_t> codes = compressed.subspan(1);
    for (std::size_t offset = 0; offset < codes.size(); offset += kSubBlockMax) {
      const std::size_t length = std::min(kSubBlockMax, codes.size() - offset);
      VELMORA_TRY(putByte(static_cast<std::uint8_t>(length)));
      VELMORA_TRY(put(codes.subspan(offset, length)));
    }
    return putByte(kBlockTerminator);
  }

  // Only one frame's compressed data is held: the buffer is reused.
  Result<void, IoError> compress(std::span<const std::uint8_t> image) {
    compressed_.clear();
    try {
      compressed_.reserve(image.size() / 4);
    } catch (const std::bad_alloc&) {
      return fail(IoError::of(IoErrorKind::OutOfMemory));
    } catch (const std::length_error&) {
      return fail(IoError::of(IoErrorKind::OutOfMemory));
    }
    if (!compressor_) {
      auto created = LzwCompressor::create();
      if (!created) return fail(created.error());
      compressor_.emplace(std::move(created).value());
    }
    return compressor_->compress(image, compressed_);
  }

  OutputSink& sink_;
  const ConvertedAnimation& animation_;
  std::optional<LzwCompressor> compressor_;
  std::vector<std::uint8_t> compressed_;
};

}  // namespace

Result<void, IoError> writeGifStream(OutputSink& sink, const ConvertedAnimation& animation) {
  StreamWriter writer(sink, animation);
  const Result<void, IoError> written = writer.writeAll();
  const std::optional<IoError> failure =
      written ? std::nullopt : std::optional<IoError>(written.error());
  static constexpr std::array<std::uint8_t, 1> kTrailerPiece = {kTrailer};
  // The trailer's own failure neither fails a good stream nor replaces an
  // earlier failure; a sink that must know records it (the file sink does).
  (void)sink.writeAll(kTrailerPiece);
  if (failure) return fail(*failure);
  return {};
}

}  // namespace velmora

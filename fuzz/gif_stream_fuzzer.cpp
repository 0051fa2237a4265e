// The GIF stream writer: a random animation is written to memory and read back
// with giflib (DGifSlurp), an independent decoder; every index, the colour
// table, the delay, the loop count and the transparent index must come back.
// The same animation is then written to a sink that fails one chosen piece,
// and through the file sink over a system that writes short and is
// interrupted, which must leave the same bytes.
#include <fuzzer/FuzzedDataProvider.h>
#include <gif_lib.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "gif_memory_reader.h"
#include "gif_output/file_sink.h"
#include "gif_output/gif_stream.h"

namespace {

using velmora::ConvertedAnimation;
using velmora::IoError;
using velmora::IoErrorKind;
using velmora::Result;

// Bounds the canvas area and so the time one input takes: makeAnimation divides it by the width to
// cap the height. A width of 300 allows at most 32768 / 300 = 109 rows, while a width of 100 still
// allows the full 300.
constexpr std::size_t kMaxCanvasPixels = 1 << 15;
constexpr std::uint8_t kTrailer = 0x3B;

// Aborting is what makes libFuzzer report the input as a crash and save it.
[[noreturn]] void mismatch(const char* what) {
  std::fprintf(stderr, "written GIF disagrees with the animation: %s\n", what);
  std::abort();
}

// Unlike assert, this still checks in a build with NDEBUG.
void expect(bool condition, const char* what) {
  if (!condition) mismatch(what);
}

// Records every piece; fails the piece numbered `failingPiece`, if any.
class RecordingSink final : public velmora::OutputSink {
 public:
  explicit RecordingSink(std::optional<std::size_t> failingPiece) : failingPiece_(failingPiece) {}

  // The failing piece is counted but its bytes are dropped. Later pieces succeed again and are
  // kept twice, in `bytes` and in `piecesAfterFailure`, so the caller can see exactly what the
  // writer still sends after an error.
  Result<void, IoError> writeAll(std::span<const std::uint8_t> piece) override {
    const std::size_t index = pieceCount++;
    if (failingPiece_ && index == *failingPiece_) return velmora::fail(IoError::os(ENOSPC));
    if (failingPiece_ && index > *failingPiece_)
      piecesAfterFailure.emplace_back(piece.begin(), piece.end());
    bytes.insert(bytes.end(), piece.begin(), piece.end());
    return {};
  }

  std::vector<std::uint8_t> bytes;
  // Counts calls, the failed one included. The count of a run without failure is the range from
  // which the failing piece of the next run is chosen.
  std::size_t pieceCount = 0;
  std::vector<std::vector<std::uint8_t>> piecesAfterFailure;

 private:
  std::optional<std::size_t> failingPiece_;
};

std::vector<std::uint8_t> makeImage(FuzzedDataProvider& input, std::size_t canvasPixels) {
  // Up to 8 indices too many are legal: the writer has to ignore those past the canvas, and
  // checkDecoded compares just the canvas.
  std::size_t length = canvasPixels + input.ConsumeIntegralInRange<std::size_t>(0, 8);
  // About one image in 16 gets a length from 0 to the full canvas, which usually makes it too
  // short. An exhausted provider returns the lower bound of a range, so an image begun after the
  // input ran out is empty and counts as short.
  if (input.ConsumeIntegralInRange<int>(0, 15) == 0)
    length = input.ConsumeIntegralInRange<std::size_t>(0, canvasPixels);
  std::vector<std::uint8_t> image(length);
  // Few distinct indices give long runs; all 256 fill the code table quickly.
  const auto largest = input.ConsumeIntegral<std::uint8_t>();
  const auto runLength = input.ConsumeIntegralInRange<std::size_t>(1, 64);
  // Once the input runs out, a fixed scramble of the position keeps the
  // indices varied instead of all 0.
  std::size_t i = 0;
  while (i < length) {
    // The modulus keeps an index in 0..largest; `1u` widens the sum, so 255 gives 256 and not 0.
    // In the scramble, i = 1 with largest = 3 gives 2654435761 >> 7 = 20737779, and that modulo 4
    // is index 3.
    const std::uint8_t index = input.remaining_bytes() > 0
                                   ? static_cast<std::uint8_t>(input.ConsumeIntegral<std::uint8_t>() %
                                                               (largest + 1u))
                                   : static_cast<std::uint8_t>((i * 2654435761u >> 7) % (largest + 1u));
    // Clips the last run: length 100 with runs of 64 fills 0..63 and then 64..99. A run is at
    // least 1 long, so the loop advances.
    const std::size_t end = std::min(length, i + runLength);
    std::fill(image.begin() + static_cast<std::ptrdiff_t>(i), image.begin() + static_cast<std::ptrdiff_t>(end), index);
    i = end;
  }
  return image;
}

ConvertedAnimation makeAnimation(FuzzedDataProvider& input) {
  ConvertedAnimation animation;
  // giflib's DGifSlurp fails, without an error code, on an image of 0 pixels.
  animation.width = input.ConsumeIntegralInRange<std::uint16_t>(1, 300);
  animation.height = input.ConsumeIntegralInRange<std::uint16_t>(
      1, static_cast<std::uint16_t>(std::min<std::size_t>(300, kMaxCanvasPixels / animation.width)));
  animation.delay = input.ConsumeIntegral<std::uint16_t>();
  // An absent count and a count of 0 are different cases: checkDecoded expects a looping extension
  // for the first and none for the second.
  if (input.ConsumeBool()) animation.repeat = input.ConsumeIntegral<std::uint16_t>();
  if (input.ConsumeBool()) animation.transparentIndex = input.ConsumeIntegral<std::uint8_t>();
  const auto entries = input.ConsumeIntegralInRange<std::size_t>(0, 256);
  // One or two stray bytes leave an incomplete last colour, which must not count as an entry;
  // checkDecoded rounds the size down in the same way.
  const auto extraBytes = input.ConsumeIntegralInRange<std::size_t>(0, 2);
  animation.palette = input.ConsumeBytes<std::uint8_t>(entries * 3 + extraBytes);
  // ConsumeBytes returns fewer bytes when the input runs out; the resize restores the chosen size
  // with zeros.
  animation.palette.resize(entries * 3 + extraBytes);
  const auto frameCount = input.ConsumeIntegralInRange<std::size_t>(1, 4);
  const std::size_t canvasPixels = std::size_t{animation.width} * animation.height;
  for (std::size_t f = 0; f < frameCount; ++f) animation.images.push_back(makeImage(input, canvasPixels));
  return animation;
}

// A system whose write and writev take a pseudo-random share of what they are
// asked, or are interrupted, into `file`; it never fails.
struct ShortSystem {
  std::uint32_t state = 0;
  std::vector<std::uint8_t> file;

  std::uint32_t next() {
    state = state * 1664525u + 1013904223u;
    // The low bits of a generator modulo 2^32 repeat quickly, the lowest three after at most 8
    // steps. share() looks at roll % 8, so the low byte is dropped first.
    return state >> 8;
  }
  // Bytes to take of `asked`, or -1 for an interruption; writev may take 0.
  ssize_t share(std::size_t asked, bool vectored) {
    // Of the eight values of roll % 8, 0 interrupts, 3 to 7 take everything, 2 takes a random
    // share, and 1 takes nothing for writev but a random share for write.
    const std::uint32_t roll = next();
    if (roll % 8 == 0) {
      errno = EINTR;
      return -1;
    }
    // The test for 0 also protects the modulus by `asked` below.
    if (asked == 0 || roll % 8 > 2) return static_cast<ssize_t>(asked);
    if (vectored && roll % 8 == 1) return 0;
    // Takes 1 to `asked` bytes: with 5 asked and a next value of 13, 1 + 13 % 5 = 4.
    return static_cast<ssize_t>(1 + next() % asked);
  }
};
// Global because the two functions below have the signatures of write and writev, which leave no
// room for a context pointer. Each input must reset it before use.
ShortSystem shortSystem;

ssize_t shortWrite(int, const void* bytes, std::size_t count) {
  const ssize_t taken = shortSystem.share(count, false);
  if (taken > 0) {
    const auto* begin = static_cast<const std::uint8_t*>(bytes);
    shortSystem.file.insert(shortSystem.file.end(), begin, begin + taken);
  }
  return taken;
}

ssize_t shortWritev(int, const iovec* vectors, int count) {
  std::size_t asked = 0;
  for (int i = 0; i < count; ++i) asked += vectors[i].iov_len;
  const ssize_t taken = shortSystem.share(asked, true);
  // An interruption (-1) must become 0 before the conversion to an unsigned type, or the loop
  // would copy every vector.
  std::size_t left = taken > 0 ? static_cast<std::size_t>(taken) : 0;
  // The share may end inside a vector: lengths 3, 5 and 4 with 6 taken copy 3 bytes, then 3 of the
  // 5, so the sink has to resume in the middle of the second one.
  for (int i = 0; i < count && left > 0; ++i) {
    const std::size_t part = std::min(left, vectors[i].iov_len);
    const auto* begin = static_cast<const std::uint8_t*>(vectors[i].iov_base);
    shortSystem.file.insert(shortSystem.file.end(), begin, begin + part);
    left -= part;
  }
  return taken;
}

// The loop count of the NETSCAPE2.0 block among `blocks`, if there is one.
std::optional<std::uint16_t> loopCount(const ExtensionBlock* blocks, int count) {
  // giflib keeps the sub-block after an application identifier as a separate block that follows
  // it, so blocks are looked at in pairs.
  for (int i = 0; i + 1 < count; ++i) {
    const ExtensionBlock& application = blocks[i];
    const ExtensionBlock& data = blocks[i + 1];
    if (application.Function == APPLICATION_EXT_FUNC_CODE && application.ByteCount == 11 &&
        std::memcmp(application.Bytes, "NETSCAPE2.0", 11) == 0) {
      expect(data.Function == CONTINUE_EXT_FUNC_CODE && data.ByteCount == 3 && data.Bytes[0] == 1,
             "looping sub-block");
      // Low byte first: 0x2C and 0x01 give 44 + 256 = 300.
      return static_cast<std::uint16_t>(data.Bytes[1] | data.Bytes[2] << 8);
    }
  }
  return std::nullopt;
}

// `framesWritten` is the number of images before the first short one; a stream cut there must
// still decode up to that point.
void checkDecoded(const ConvertedAnimation& animation, const std::vector<std::uint8_t>& bytes,
                  std::size_t framesWritten) {
  MemoryReader reader{&bytes};
  int openError = 0;
  GifFileType* gif = DGifOpen(&reader, readMemory, &openError);
  expect(gif != nullptr, "giflib opens the stream");
  const int slurp = DGifSlurp(gif);
  // giflib refuses a stream without images, which a failure at frame 0 leaves.
  expect(slurp == GIF_OK || (framesWritten == 0 && gif->Error == D_GIF_ERR_NO_IMAG_DSCR),
         "giflib reads the whole stream");

  expect(gif->SWidth == animation.width && gif->SHeight == animation.height, "canvas size");
  const std::size_t entries = animation.palette.size() / 3;
  // The table size is a power of two from 2 to 256: 0 entries give 2, 5 give 8. Slots past the
  // palette must be black.
  std::size_t tableEntries = 2;
  while (tableEntries < entries && tableEntries < 256) tableEntries *= 2;
  expect(gif->SColorMap != nullptr && gif->SColorMap->ColorCount == static_cast<int>(tableEntries),
         "colour table size");
  for (std::size_t i = 0; i < tableEntries; ++i) {
    const GifColorType& colour = gif->SColorMap->Colors[i];
    const bool fill = i >= entries;
    expect(colour.Red == (fill ? 0 : animation.palette[3 * i]) &&
               colour.Green == (fill ? 0 : animation.palette[3 * i + 1]) &&
               colour.Blue == (fill ? 0 : animation.palette[3 * i + 2]),
           "colour table entry");
  }

  // SavedImages[0] exists only if the slurp succeeded. The looping extension comes before the
  // first image, so giflib attaches it to that one.
  if (slurp == GIF_OK) {
    expect(gif->ImageCount == static_cast<int>(framesWritten), "image count");
    const std::optional<std::uint16_t> loops =
        loopCount(gif->SavedImages[0].ExtensionBlocks, gif->SavedImages[0].ExtensionBlockCount);
    // No count means looping forever, stored as an extension with count 0; a count of 0 means no
    // extension; any other count is stored as it is.
    const bool looping = animation.repeat.value_or(0) != 0 || !animation.repeat;
    expect(loops.has_value() == looping, "looping extension present");
    if (looping) expect(*loops == animation.repeat.value_or(0), "loop count");
  }

  const std::size_t canvasPixels = std::size_t{animation.width} * animation.height;
  for (int f = 0; f < gif->ImageCount; ++f) {
    const SavedImage& image = gif->SavedImages[f];
    const GifImageDesc& descriptor = image.ImageDesc;
    expect(descriptor.Left == 0 && descriptor.Top == 0 && descriptor.Width == animation.width &&
               descriptor.Height == animation.height && !descriptor.Interlace &&
               descriptor.ColorMap == nullptr,
           "image descriptor");
    // Reading `canvasPixels` indices stays within the source image, since the images before the
    // first short one are at least that long.
    expect(std::memcmp(image.RasterBits, animation.images[static_cast<std::size_t>(f)].data(),
                       canvasPixels) == 0,
           "pixel indices");
    GraphicsControlBlock control{};
    expect(DGifSavedExtensionToGCB(gif, f, &control) == GIF_OK, "graphic control extension");
    expect(control.DisposalMode == DISPOSE_DO_NOT && !control.UserInputFlag, "disposal");
    // The animation's delay is in milliseconds and the GIF's in hundredths of a second, rounded
    // down: 1239 becomes 123.
    expect(control.DelayTime == animation.delay / 10, "delay");
    expect(control.TransparentColor ==
               (animation.transparentIndex ? int{*animation.transparentIndex} : NO_TRANSPARENT_COLOR),
           "transparent index");
  }
  int closeError = 0;
  DGifCloseFile(gif, &closeError);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // Taken before the animation so that a long one cannot use it up. It chooses the failing piece
  // and also seeds ShortSystem.
  const auto failureChoice = input.ConsumeIntegral<std::uint16_t>();
  const ConvertedAnimation animation = makeAnimation(input);

  const std::size_t canvasPixels = std::size_t{animation.width} * animation.height;
  const auto firstShort = std::find_if(animation.images.begin(), animation.images.end(),
                                       [&](const auto& image) { return image.size() < canvasPixels; });
  // With no short image this is the number of images; if the third of four is short, it is 2.
  const auto framesWritten = static_cast<std::size_t>(firstShort - animation.images.begin());

  RecordingSink sink(std::nullopt);
  const Result<void, IoError> written = velmora::writeGifStream(sink, animation);
  expect(written.hasValue() == (firstShort == animation.images.end()), "outcome");
  if (!written.hasValue())
    expect(written.error() == IoError::of(IoErrorKind::FrameTooSmall), "short frame failure");
  // Holds for a short frame too: the writer still closes the stream, which lets giflib read the
  // frames before it. It also ensures at least one piece, so the modulus below is not by 0.
  expect(!sink.bytes.empty() && sink.bytes.back() == kTrailer, "ends with the trailer");
  checkDecoded(animation, sink.bytes, framesWritten);

  // The failing piece; the trailer's own failure is ignored.
  const std::size_t failingPiece = failureChoice % sink.pieceCount;
  RecordingSink failing(failingPiece);
  const Result<void, IoError> failed = velmora::writeGifStream(failing, animation);
  // One call past the failing index means the trailer itself failed; two mean an earlier piece
  // failed and the trailer followed.
  expect(failing.pieceCount == failingPiece + 1 || failing.pieceCount == failingPiece + 2,
         "nothing but the trailer after a failure");
  if (failingPiece + 1 == sink.pieceCount) {
    expect(failed.hasValue() == written.hasValue(), "trailer failure ignored");
  } else {
    // The sink's error is expected even if the animation has a short frame, because the pieces
    // before the trailer are written before that frame is reached.
    expect(!failed.hasValue() && failed.error() == IoError::os(ENOSPC), "sink failure passed on");
    expect(failing.piecesAfterFailure.size() == 1 &&
               failing.piecesAfterFailure[0] == std::vector<std::uint8_t>{kTrailer},
           "trailer after a failure");
  }

  // Clears the bytes of the previous input as well as setting the seed; otherwise the comparison
  // below would see both streams.
  shortSystem = {failureChoice, {}};
  // The descriptor is a dummy: shortWrite and shortWritev ignore it.
  velmora::FileSink file(-1, shortWrite, shortWritev);
  const Result<void, IoError> filed = velmora::writeGifStream(file, animation);
  expect(filed.hasValue() == written.hasValue() && !file.firstFailure(), "file sink outcome");
  // Equal bytes show that the sink retried interruptions and resumed short writes without losing
  // or repeating any, also when a short frame ended the stream early.
  expect(shortSystem.file == sink.bytes, "file sink bytes after short writes");
  return 0;
}

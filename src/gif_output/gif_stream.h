// The GIF89a stream writer over a byte sink.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/failure.h"
#include "base/finish_control.h"
#include "base/result.h"
#include "convert/convert.h"
#include "gif_output/frame_diff.h"
#include "gif_output/lzw.h"

namespace velmora {

// A byte destination. The writer hands it the stream in pieces, those of the
// header and of each frame together.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual Result<void, IoError> writeAll(std::span<const std::uint8_t> piece) = 0;
  // The pieces in order, stopping at the first that fails, as writeAll of each
  // would; that is what this one does. A sink may hand them over at once.
  virtual Result<void, IoError> writeGathered(std::span<const std::span<const std::uint8_t>> pieces);
};

// Frames compressed while they are converted (an IndexImageTaker): each
// frame's image data exactly as the stream holds it (the minimum code size,
// the code stream in sub-blocks, the block terminator), held instead of its
// index image. Frames that do
// not cover the canvas are left to the writer; once a frame's data comes out
// larger than its image, no more are taken, and none when the first frame's
// first rows already come out larger (noise).
class CompressedFrames final : public IndexImageTaker {
 public:
  // False when there is no memory for the lists: convert without a taker then.
  bool prepare(std::size_t frameCount, std::uint64_t canvasPixels, std::size_t slots) noexcept;
  // Judged by the data of the image's first rows.
  bool worthTaking(std::span<const std::uint8_t> firstImage) noexcept override;
  bool take(std::size_t frame, std::span<const std::uint8_t> image, std::size_t slot) noexcept override;
  bool wantsMore() const noexcept override { return wantsMore_.load(std::memory_order_relaxed); }
  // Per frame; empty for a frame not taken.
  std::span<const std::vector<std::uint8_t>> frames() const noexcept { return frames_; }

 private:
  std::vector<std::vector<std::uint8_t>> frames_;
  // Per slot: a compressor and the room it compresses into, kept from frame to frame.
  std::vector<std::optional<LzwCompressor>> compressors_;
  std::vector<std::vector<std::uint8_t>> scratch_;
  std::uint64_t canvasPixels_ = 0;
  std::atomic<bool> wantsMore_ = true;
};

// Writes the whole stream; the trailer byte is the last piece on every path,
// written alone with writeAll. The failure is the writer's own
// (GifWriteFailure). One part compresses each frame on the calling thread
// just before it is written; more compress frames ahead on the shared pool.
// The pieces written, also after a failure, are the same for every count.
// A control, when given, is asked before each frame whether to stop (the
// failure is then Stopped) and told after each frame is written. A plan, when
// given, replaces the animation's full frames by the areas that changed
// (optimizeFrames over the animation's images). Without a plan, a frame's
// non-empty entry of `compressed` (CompressedFrames::frames) is written as
// its image data instead of compressing its image.
Result<void, IoError> writeGifStream(OutputSink& sink, const ConvertedAnimation& animation,
                                     Parts parts = Parts::ofPool(), FinishControl* control = nullptr,
                                     std::span<const OptimizedFrame> plan = {},
                                     std::span<const std::vector<std::uint8_t>> compressed = {});

// The bytes of image data (as writeGifStream lays it out) of each of
// `frames`, frame numbers of the plan or, without one, of the animation's
// images: what a byte budget estimates from. Compressed on the pool; fails
// only for lack of memory.
Result<std::vector<std::uint64_t>, IoError> imageDataSizes(const ConvertedAnimation& animation,
                                                           std::span<const OptimizedFrame> plan,
                                                           std::span<const std::size_t> frames,
                                                           Parts parts = Parts::ofPool());

// The size code s of the colour table the writer gives `entries` colours: it
// holds 2^(s+1) entries, the next power of two, at least 2.
inline unsigned colourTableSizeCode(std::size_t entries) noexcept {
  return std::bit_width(std::clamp<std::size_t>(entries, 2, 255) - 1) - 1;
}
inline unsigned colourTableEntries(std::size_t entries) noexcept { return 2u << colourTableSizeCode(entries); }

// What one call of writeGifPart writes of a stream made in several calls.
struct StreamPart {
  bool header = true;   // the header, the global colour table (the animation's palette), the looping extension
  bool trailer = true;
  // Each frame carries the animation's palette as a local colour table.
  bool localColourTable = false;
};

// writeGifStream of the parts asked for: the header and trailer, or neither,
// and the frames in between.
Result<void, IoError> writeGifPart(OutputSink& sink, const ConvertedAnimation& animation, StreamPart part,
                                   Parts parts = Parts::ofPool(), FinishControl* control = nullptr,
                                   std::span<const OptimizedFrame> plan = {},
                                   std::span<const std::vector<std::uint8_t>> compressed = {});

}  // namespace velmora

// The GIF89a stream: header, one global colour table, the looping extension,
// per frame a graphic control extension, an image descriptor and LZW image
// data, then the trailer. The pieces of the header and those of each frame
// go to the sink together, in stream order, so a file sink can hand them to
// the system in few calls; a failing sink leaves exactly the pieces before
// the one that failed.
//
// Compression is a pure function of the index image, so frames may be
// compressed ahead of the writer on the shared pool, in batches: while this
// thread writes one batch, the pool compresses the next, and the two meet in
// a join. No task waits for another's progress, so a writer holds no worker
// that another finish could use. The writer still takes the frames strictly
// in frame order and reports a frame's failure only when it reaches that
// frame, so every output and every failure is that of the one-frame-at-a-time
// order.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <optional>
#include <vector>

#include "gif_output/gif_stream.h"

#include "base/allocate.h"
#include "base/thread_pool.h"
#include "gif_output/lzw.h"

namespace velmora {
namespace {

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
// Disposal method 2, "restore to the background", which viewers show as transparent.
constexpr std::uint8_t kRestoreBackground = 0x08;
constexpr std::uint8_t kTransparentFlag = 0x01;

constexpr std::array<std::uint8_t, 1> kIntroducerPiece = {kExtensionIntroducer};
constexpr std::array<std::uint8_t, 1> kTerminatorPiece = {kBlockTerminator};
constexpr std::array<std::uint8_t, 3> kFillEntry = {0, 0, 0};
constexpr std::array<std::uint8_t, 1> kTrailerPiece = {kTrailer};

// Pieces handed to the sink in one call at most: what one writev takes on
// Linux (IOV_MAX). A frame with more goes in several calls.
constexpr std::size_t kGatherPieces = 1024;

// What compressing ahead may add to a finish's memory, whatever the frame
// count, in index images: the frames of the batch being written and of the
// one being compressed, each counted as large as the largest so far, and the
// string table of each compressor at work. Before any size is known, and
// whenever the budget is short, a batch is one frame.
constexpr std::size_t kAheadBudgetImages = 16;

// One frame compressed ahead of the writer.
struct CompressedFrame {
  std::vector<std::uint8_t> bytes;  // laid out by cutIntoSubBlocks
  bool outOfMemory = false;
};

// The palette's entries as a colour table holds them.
std::size_t tableEntriesOf(const ConvertedAnimation& animation) noexcept {
  return std::min(animation.palette.size() / 3, kMaxPaletteEntries);
}

constexpr std::uint8_t lowByte(unsigned value) { return static_cast<std::uint8_t>(value & 0xFF); }
constexpr std::uint8_t highByte(unsigned value) { return static_cast<std::uint8_t>(value >> 8); }

// Replaces `out` with the image's compressed data; the compressor is made on
// first use and kept for the next image.
Result<void, IoError> compressWith(std::optional<LzwCompressor>& compressor, std::span<const std::uint8_t> image,
                                   std::vector<std::uint8_t>& out, const LzwOptions& options = {}) {
  out.clear();
  if (!tryAllocate([&] { out.reserve(image.size() / 4); })) return fail(IoError::of(IoErrorKind::OutOfMemory));
  if (!compressor) {
    auto created = LzwCompressor::create();
    if (!created) return fail(created.error());
    compressor.emplace(std::move(created).value());
  }
  return compressor->compress(image, out, options);
}

// Image data as the stream holds it, in place: the minimum code size, the
// code stream in sub-blocks of up to 255 bytes each led by its length, then
// the block terminator. The writer hands the pieces of data so laid out to
// the sink side by side in memory, which a file sink passes to the system
// as one stretch.
Result<void, IoError> cutIntoSubBlocks(std::vector<std::uint8_t>& data) {
  const std::size_t codes = data.size() - 1;
  const std::size_t blocks = codes / kSubBlockMax + (codes % kSubBlockMax != 0 ? 1 : 0);
  if (!tryAllocate([&] { data.resize(data.size() + blocks + 1); })) {
    return fail(IoError::of(IoErrorKind::OutOfMemory));
  }
  // Last block first: each moves up by the length bytes before it and its own.
  std::size_t to = data.size() - 1;
  data[to] = kBlockTerminator;
  for (std::size_t block = blocks; block-- > 0;) {
    const std::size_t from = 1 + block * kSubBlockMax;
    const std::size_t length = std::min(kSubBlockMax, codes - block * kSubBlockMax);
    to -= length;
    std::memmove(data.data() + to, data.data() + from, length);
    data[--to] = static_cast<std::uint8_t>(length);
  }
  return {};
}

// compressWith, then cutIntoSubBlocks.
Result<void, IoError> compressIntoSubBlocks(std::optional<LzwCompressor>& compressor,
                                            std::span<const std::uint8_t> image, std::vector<std::uint8_t>& out,
                                            const LzwOptions& options) {
  VELMORA_TRY(compressWith(compressor, image, out, options));
  return cutIntoSubBlocks(out);
}

// The animation's loss, with the frame's own transparent index and its
// true colours where the animation has them; planned frames also take the
// adaptive clear policy.
LzwOptions lzwOptionsFor(const ConvertedAnimation& animation, std::span<const OptimizedFrame> plan,
                         std::size_t frame) noexcept {
  LzwOptions options;
  options.palette = std::span(animation.palette.data(), tableEntriesOf(animation) * 3);
  options.transparentIndex = plan.empty() ? animation.transparentIndex : plan[frame].transparentIndex;
  options.lossBound = lzwLossBound(animation.lossy);
  options.lossShare = lzwLossShare(animation.lossy);
  options.adaptiveClear = !plan.empty();
  const std::size_t source = plan.empty() ? frame : plan[frame].source;
  if (options.lossBound > 0 && source < animation.sources.size()) {
    const RgbaFrame& truth = animation.sources[source];
    const FrameArea area = plan.empty() ? FrameArea{0, 0, animation.width, animation.height} : plan[frame].area;
    // 64-bit: the area's last pixel lies within the frame's.
    const std::uint64_t end = (std::uint64_t{area.top} + area.height - 1) * truth.width + area.left + area.width;
    if (truth.pixels != nullptr && area.width > 0 && area.height > 0 && end <= truth.pixelCount) {
      options.source = truth.pixels + 4 * (std::size_t{area.top} * truth.width + area.left);
      options.sourceWidth = area.width;
      options.sourceStride = std::size_t{4} * truth.width;
    }
  }
  return options;
}

std::span<const std::uint8_t> imageFor(const ConvertedAnimation& animation, std::span<const OptimizedFrame> plan,
                                       std::size_t frame) noexcept {
  return plan.empty() ? std::span<const std::uint8_t>(animation.images[frame]) : indicesOf(plan[frame], animation.images);
}

class StreamWriter {
 public:
  StreamWriter(OutputSink& sink, const ConvertedAnimation& animation, std::size_t parts,
               FinishControl* finishControl, std::span<const OptimizedFrame> plan,
               std::span<const std::vector<std::uint8_t>> compressed, StreamPart part)
      : sink_(sink), animation_(animation), parts_(parts), finishControl_(finishControl), plan_(plan),
        compressed_(plan.empty() ? compressed : std::span<const std::vector<std::uint8_t>>()), part_(part) {
    const unsigned width = animation_.width;
    const unsigned height = animation_.height;
    const std::optional<std::uint8_t> transparent = animation_.transparentIndex;
    const unsigned delay = animation_.delay / 10u;  // hundredths of a second
    const std::uint8_t disposal = animation_.restoreBackground ? kRestoreBackground : kDoNotDispose;
    control_ = {
        kGraphicControlLabel, 4,
        static_cast<std::uint8_t>(disposal | (transparent ? kTransparentFlag : 0)),
        lowByte(delay), highByte(delay), transparent.value_or(0),
    };
    descriptor_ = {
        kImageSeparator, 0, 0, 0, 0,
        lowByte(width), highByte(width), lowByte(height), highByte(height),
        0,  // no local colour table, not interlaced
    };
    // Local colour table flag and its size code.
    if (part_.localColourTable) {
      descriptor_[9] = static_cast<std::uint8_t>(0x80 | colourTableSizeCode(tableEntriesOf(animation_)));
    }
  }

  // Everything but the trailer; the first failure, if any.
  std::optional<IoError> writeStream() {
    if (part_.header) writeHeader();
    const std::size_t count = frameCount();
    std::size_t next = 0;
    if (!failure_ && parts_ > 1 && count > 1 && !everyFrameCompressed()) next = writeAhead();
    for (; !failure_ && next < count; ++next) writeImage(next);
    return failure_;
  }

 private:
  // Adds a piece to those gathered for the sink; its bytes must stay as they
  // are until handed over.
  void put(std::span<const std::uint8_t> piece) {
    if (gathered_ == kGatherPieces) handOver();
    pieces_[gathered_++] = piece;
  }

  // Hands the gathered pieces to the sink. Once the writer has failed,
  // nothing more reaches the sink.
  void handOver() {
    if (!failure_) {
      const auto written = sink_.writeGathered(std::span(pieces_.data(), gathered_));
      if (!written) failure_ = written.error();
    }
    gathered_ = 0;
  }

  // The header, the global colour table and the looping extension.
  void writeHeader() {
    const std::size_t entries = tableEntriesOf(animation_);
    const unsigned sizeCode = colourTableSizeCode(entries);
    const unsigned width = animation_.width;
    const unsigned height = animation_.height;
    header_ = {
        'G', 'I', 'F', '8', '9', 'a',
        lowByte(width), highByte(width), lowByte(height), highByte(height),
        // Global colour table flag, colour resolution s, not sorted, size s.
        static_cast<std::uint8_t>(0x80 | sizeCode << 4 | sizeCode),
        0,  // background colour index
        0,  // pixel aspect ratio: none given
    };
    put(header_);
    putColourTable();

    // Absent repeat loops forever (count 0); repeat 0 means play once.
    const std::optional<std::uint16_t> repeat = animation_.repeat;
    if (repeat != std::uint16_t{0}) {
      const unsigned loops = repeat.value_or(0);
      looping_ = {
          kApplicationLabel, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0',
          3, 1, lowByte(loops), highByte(loops),
      };
      put(kIntroducerPiece);
      put(looping_);
      put(kTerminatorPiece);
    }
    handOver();
  }

  // The palette, filled up to the table's size.
  void putColourTable() {
    const std::size_t entries = tableEntriesOf(animation_);
    put(std::span(animation_.palette.data(), entries * 3));
    for (std::size_t i = entries; i < colourTableEntries(entries); ++i) put(kFillEntry);
  }

  // The frames written: the animation's, or those of the plan that stores
  // only what changed.
  std::size_t frameCount() const noexcept { return plan_.empty() ? animation_.images.size() : plan_.size(); }

  LzwOptions lzwOptionsOf(std::size_t frame) const noexcept { return lzwOptionsFor(animation_, plan_, frame); }
  std::span<const std::uint8_t> imageOf(std::size_t frame) const noexcept { return imageFor(animation_, plan_, frame); }

  // The image data made while converting, if any.
  std::optional<std::span<const std::uint8_t>> compressedOf(std::size_t frame) const noexcept {
    if (frame >= compressed_.size() || compressed_[frame].empty()) return std::nullopt;
    return std::span<const std::uint8_t>(compressed_[frame]);
  }

  bool everyFrameCompressed() const noexcept {
    for (std::size_t frame = 0; frame < frameCount(); ++frame) {
      if (!compressedOf(frame)) return false;
    }
    return true;
  }

  // A planned frame holds exactly its area's indices; a frame compressed
  // while converting covered the canvas.
  bool coversCanvas(std::size_t frame) const {
    if (!plan_.empty() || compressedOf(frame)) return true;
    // 64-bit: 65535 x 65535 does not fit a 32-bit size_t.
    return animation_.images[frame].size() >= std::uint64_t{animation_.width} * animation_.height;
  }

  // A stop asked for fails the stream before the frame's first piece.
  bool stopRequested() {
    if (finishControl_ == nullptr || !finishControl_->stopRequested()) return false;
    failure_ = IoError::of(IoErrorKind::Stopped);
    return true;
  }

  void frameWritten(std::size_t frame) {
    if (finishControl_ != nullptr && !failure_) {
      const std::size_t done = plan_.empty() ? frame + 1 : plan_[frame].source + plan_[frame].shown;
      finishControl_->progress(FinishPhase::Writing, done, animation_.images.size());
    }
  }

  // The graphic control extension and the image descriptor; only the delay
  // differs from frame to frame, when frames have their own.
  void putImageHead(std::size_t frame) {
    if (!plan_.empty()) {
      const OptimizedFrame& planned = plan_[frame];
      const std::optional<std::uint8_t> transparent = planned.transparentIndex;
      control_[2] = static_cast<std::uint8_t>(planned.disposal << 2 | (transparent ? kTransparentFlag : 0));
      control_[3] = lowByte(planned.delay);
      control_[4] = highByte(planned.delay);
      control_[5] = transparent.value_or(0);
      const FrameArea area = planned.area;
      descriptor_[1] = lowByte(area.left);
      descriptor_[2] = highByte(area.left);
      descriptor_[3] = lowByte(area.top);
      descriptor_[4] = highByte(area.top);
      descriptor_[5] = lowByte(area.width);
      descriptor_[6] = highByte(area.width);
      descriptor_[7] = lowByte(area.height);
      descriptor_[8] = highByte(area.height);
    } else if (frame < animation_.frameDelays.size()) {
      control_[3] = lowByte(animation_.frameDelays[frame]);
      control_[4] = highByte(animation_.frameDelays[frame]);
    }
    put(kIntroducerPiece);
    put(control_);
    put(kTerminatorPiece);
    put(descriptor_);
    if (part_.localColourTable) putColourTable();
  }

  // Image data laid out by cutIntoSubBlocks: its minimum code size, each
  // sub-block's length and bytes, and the terminator, each a piece of its own.
  void putImageData(std::span<const std::uint8_t> data) {
    put(data.first(1));
    std::size_t at = 1;
    for (std::size_t length; (length = data[at]) != 0; at += 1 + length) {
      put(data.subspan(at, 1));
      put(data.subspan(at + 1, length));
    }
    put(data.subspan(at, 1));
  }

  // One frame, compressed on this thread. The compression runs before the
  // head is handed over, but its failure counts only after the head, as in
  // the stream's order.
  void writeImage(std::size_t frame) {
    const std::span<const std::uint8_t> image = imageOf(frame);
    if (stopRequested()) return;
    if (!coversCanvas(frame)) {
      failure_ = IoError::of(IoErrorKind::FrameTooSmall);
      return;
    }
    const std::optional<std::span<const std::uint8_t>> stored = compressedOf(frame);
    const auto compressed =
        stored ? Result<void, IoError>()
               : compressIntoSubBlocks(compressor_, image, compressedBytes_, lzwOptionsOf(frame));
    putImageHead(frame);
    if (compressed) putImageData(stored.value_or(compressedBytes_));
    handOver();
    if (!failure_ && !compressed) failure_ = compressed.error();
    frameWritten(frame);
  }

  // Writes one frame compressed ahead; false when the writer stops here: at
  // a failure (failure_ set), or at a frame that ran out of memory, which the
  // serial writer then takes up again with nothing else held.
  bool writeCompressedFrame(std::size_t index, const CompressedFrame& frame) {
    if (stopRequested()) return false;
    if (!coversCanvas(index)) {
      failure_ = IoError::of(IoErrorKind::FrameTooSmall);
      return false;
    }
    if (frame.outOfMemory) return false;
    putImageHead(index);
    putImageData(compressedOf(index).value_or(frame.bytes));
    handOver();
    frameWritten(index);
    return !failure_;
  }

  // Fork-join batches: in each step this thread writes the batch compressed
  // in the step before while the pool compresses the next one, and the step
  // ends when both are done. The batches shrink to the byte budget when
  // frames compress poorly. Returns the frame to go on with serially: the
  // frame count when all are written, else the frame where the writer
  // stopped (failure_ set when it failed).
  std::size_t writeAhead() {
    const std::size_t count = frameCount();
    // A batch has a frame per part at most, and a compressor for each place;
    // frames are held in two halves, the batch being written and the one
    // being compressed.
    const std::size_t largestBatch = std::min(parts_, count);
    std::vector<CompressedFrame> frames;
    std::vector<std::optional<LzwCompressor>> compressors;
    if (!tryAllocate([&] {
          frames.resize(2 * largestBatch);
          compressors.resize(largestBatch);
        })) {
      return 0;
    }
    std::atomic<bool> stopped{false};
    std::size_t largestFrame = 0;  // compressed bytes of the largest frame so far
    std::size_t readyBegin = 0;    // [readyBegin, readyEnd) compressed, not yet written
    std::size_t readyEnd = 0;
    std::size_t half = 0;  // the half holding the ready batch
    std::size_t resumeAt = count;

    for (;;) {
      const std::size_t batch =
          std::min(count - readyEnd, batchBeside(readyEnd - readyBegin, largestFrame, largestBatch));
      CompressedFrame* const ready = frames.data() + half * largestBatch;
      CompressedFrame* const next = frames.data() + (1 - half) * largestBatch;
      // Whoever is free takes the next frame of the batch: the pool's tasks,
      // and this thread once its writing is done, before it helps with
      // anyone else's work. Frames after a stop are never written.
      std::atomic<std::size_t> taken{0};
      const auto compressTaken = [&] {
        for (std::size_t place; !stopped.load(std::memory_order_relaxed) &&
                                (place = taken.fetch_add(1, std::memory_order_relaxed)) < batch;) {
          compressInto(readyEnd + place, next[place], compressors[place]);
        }
      };
      auto writeReady = [&] {
        for (std::size_t frame = readyBegin; frame < readyEnd; ++frame) {
          if (!writeCompressedFrame(frame, ready[frame - readyBegin])) {
            resumeAt = frame;
            stopped.store(true, std::memory_order_relaxed);
            return;
          }
        }
        compressTaken();
      };
      auto compressNext = [&] {
        ThreadPool::shared().forEachRange(batch, batch, [&](std::size_t, std::size_t) { compressTaken(); });
      };
      if (batch == 0) {
        writeReady();
        return resumeAt;
      }
      ThreadPool::shared().join(writeReady, compressNext);
      if (resumeAt < count) return resumeAt;

      for (std::size_t place = 0; place < batch; ++place)
        largestFrame = std::max(largestFrame, next[place].bytes.size());
      readyBegin = readyEnd;
      readyEnd += batch;
      half = 1 - half;
    }
  }

  // How many frames the next batch may have beside `ready` frames being
  // written, within kAheadBudgetImages canvases of one byte per pixel. With a
  // plan every image is held until the end anyway, beside which two batches
  // of compressed frames are small: a batch is a frame per part.
  std::size_t batchBeside(std::size_t ready, std::size_t largestFrame, std::size_t largestBatch) const noexcept {
    if (!plan_.empty()) return largestBatch;
    if (largestFrame == 0) return 1;
    const std::uint64_t budget = std::uint64_t{animation_.width} * animation_.height * kAheadBudgetImages;
    const std::uint64_t held = std::uint64_t{ready} * largestFrame;
    const std::uint64_t room = budget > held ? budget - held : 0;
    const std::uint64_t frames = room / (std::uint64_t{largestFrame} + LzwCompressor::tableBytes());
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(frames, 1, largestBatch));
  }

  // Frames too small for the canvas are never written, so never compressed.
  void compressInto(std::size_t index, CompressedFrame& frame,
                    std::optional<LzwCompressor>& compressor) const noexcept {
    frame.bytes.clear();
    frame.outOfMemory = false;
    // Every failure of compressing is running out of memory.
    if (coversCanvas(index) && !compressedOf(index)) {
      frame.outOfMemory = !compressIntoSubBlocks(compressor, imageOf(index), frame.bytes, lzwOptionsOf(index));
    }
  }

  OutputSink& sink_;
  const ConvertedAnimation& animation_;
  const std::size_t parts_;
  FinishControl* const finishControl_;
  const std::span<const OptimizedFrame> plan_;
  const std::span<const std::vector<std::uint8_t>> compressed_;
  const StreamPart part_;
  std::optional<LzwCompressor> compressor_;
  std::vector<std::uint8_t> compressedBytes_;
  std::optional<IoError> failure_;  // the first; nothing is written after it

  // The pieces gathered for the sink, and the bytes of the pieces built here.
  std::array<std::span<const std::uint8_t>, kGatherPieces> pieces_;
  std::size_t gathered_ = 0;
  std::array<std::uint8_t, 13> header_{};
  std::array<std::uint8_t, 17> looping_{};
  std::array<std::uint8_t, 6> control_{};
  std::array<std::uint8_t, 10> descriptor_{};
};

}  // namespace

Result<void, IoError> OutputSink::writeGathered(std::span<const std::span<const std::uint8_t>> pieces) {
  for (const std::span<const std::uint8_t> piece : pieces) {
    auto written = writeAll(piece);
    if (!written) return written;
  }
  return {};
}

bool CompressedFrames::prepare(std::size_t frameCount, std::uint64_t canvasPixels, std::size_t slots) noexcept {
  canvasPixels_ = canvasPixels;
  return tryAllocate([&] {
    frames_.resize(frameCount);
    compressors_.resize(slots);
    scratch_.resize(slots);
  });
}

bool CompressedFrames::worthTaking(std::span<const std::uint8_t> firstImage) noexcept {
  constexpr std::size_t kProbePixels = 1 << 16;
  const std::span<const std::uint8_t> probe = firstImage.first(std::min(firstImage.size(), kProbePixels));
  std::optional<LzwCompressor> compressor;
  std::vector<std::uint8_t> data;
  return compressWith(compressor, probe, data) && data.size() <= probe.size();
}

bool CompressedFrames::take(std::size_t frame, std::span<const std::uint8_t> image, std::size_t slot) noexcept {
  // Frames offered after another's data came out larger are not tried.
  if (image.size() < canvasPixels_ || !wantsMore()) return false;
  std::vector<std::uint8_t>& room = scratch_[slot];
  // Judged before the sub-blocks' length bytes are added; the frame's own
  // vector gets room for them at once.
  const bool compressed = compressWith(compressors_[slot], image, room) &&
                          room.size() <= image.size() &&
                          tryAllocate([&] {
                            frames_[frame].reserve(room.size() + room.size() / kSubBlockMax + 2);
                            frames_[frame].assign(room.begin(), room.end());
                          }) &&
                          cutIntoSubBlocks(frames_[frame]);
  if (!compressed) {
    // Larger than the image, or no memory: the rest are compressed as they are written.
    frames_[frame] = {};
    wantsMore_.store(false, std::memory_order_relaxed);
  }
  return compressed;
}

Result<std::vector<std::uint64_t>, IoError> imageDataSizes(const ConvertedAnimation& animation,
                                                           std::span<const OptimizedFrame> plan,
                                                           std::span<const std::size_t> frames, Parts parts) {
  std::vector<std::uint64_t> sizes;
  std::vector<std::uint8_t> failed;
  if (!tryAllocate([&] {
        sizes.resize(frames.size());
        failed.resize(frames.size());
      })) {
    return fail(IoError::of(IoErrorKind::OutOfMemory));
  }
  ThreadPool::shared().forEachRange(frames.size(), parts.count, [&](std::size_t begin, std::size_t end) {
    std::optional<LzwCompressor> compressor;
    std::vector<std::uint8_t> data;
    for (std::size_t i = begin; i < end; ++i) {
      // Every failure of compressing is running out of memory.
      failed[i] = !compressIntoSubBlocks(compressor, imageFor(animation, plan, frames[i]), data,
                                         lzwOptionsFor(animation, plan, frames[i]));
      sizes[i] = data.size();
    }
  });
  if (std::find(failed.begin(), failed.end(), 1) != failed.end()) return fail(IoError::of(IoErrorKind::OutOfMemory));
  return sizes;
}

Result<void, IoError> writeGifStream(OutputSink& sink, const ConvertedAnimation& animation,
                                     Parts parts, FinishControl* control,
                                     std::span<const OptimizedFrame> plan,
                                     std::span<const std::vector<std::uint8_t>> compressed) {
  return writeGifPart(sink, animation, StreamPart{}, parts, control, plan, compressed);
}

Result<void, IoError> writeGifPart(OutputSink& sink, const ConvertedAnimation& animation, StreamPart part,
                                   Parts parts, FinishControl* control, std::span<const OptimizedFrame> plan,
                                   std::span<const std::vector<std::uint8_t>> compressed) {
  StreamWriter writer(sink, animation, parts.count, control, plan, compressed, part);
  const std::optional<IoError> failure = writer.writeStream();
  // The trailer's own failure neither fails a good stream nor replaces an
  // earlier failure; a sink that must know records it (the file sink does).
  if (part.trailer) (void)sink.writeAll(kTrailerPiece);
  if (failure) return fail(*failure);
  return {};
}

}  // namespace velmora

// The GIF89a stream: header, one global colour table, the looping extension,
// per frame a graphic control extension, an image descriptor and LZW image
// data, then the trailer. Each block goes to the sink as soon as it is built,
// one writeAll per piece, so a failing sink leaves exactly the pieces before.
//
// Compression is a pure function of the index image, so frames may be
// compressed ahead of the writer, several at once on the shared pool; the
// writer still takes them strictly in frame order and reports a frame's
// failure only when it reaches that frame, so every output and every failure
// is that of the one-frame-at-a-time order.
#include <algorithm>
#include <array>
#include <bit>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>

#include "gif_output/gif_stream.h"

#include "base/thread_pool.h"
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
// Disposal methods in bits 2 to 4: 1, "do not dispose", and 2, "restore to
// the background", which viewers show as transparent.
constexpr std::uint8_t kDoNotDispose = 0x04;
constexpr std::uint8_t kRestoreBackground = 0x08;
constexpr std::uint8_t kTransparentFlag = 0x01;

// One frame compressed ahead of the writer.
struct CompressedSlot {
  std::vector<std::uint8_t> bytes;  // minimum code size, then the code stream
  bool outOfMemory = false;
};

struct RingSlot {
  CompressedSlot data;
  std::optional<LzwCompressor> compressor;  // created once, reused for every frame
  std::size_t readyFrame = 0;               // frame number + 1 of the data held; 0 for none
};

// Frames compressed ahead, ready or in progress, hold together about this many
// index images' worth of compressed data: a frame that compresses poorly is
// slow to write (one piece per 255 bytes), so more of them ahead buy nothing.
// A frame held also holds the string table of the compressor that made it.
constexpr std::size_t kAheadBudgetImages = 4;
// Frames that may be claimed ahead of the writer before any compressed size is
// known, and at least afterwards: one being written, one being compressed.
constexpr std::size_t kMinimumWindow = 2;

// Under `mutex`: frames are claimed for compression in frame order, at most
// `window` ahead of the writer, each into a slot taken from the free stack
// and given back once its frame is written. The stack is last in, first out,
// so the slots that keep buffers are those a small window keeps using.
struct Ring {
  std::mutex mutex;
  std::condition_variable frameReady;
  std::condition_variable slotFree;
  std::size_t claimed = 0;
  std::size_t written = 0;
  std::size_t window = 0;
  std::size_t largestFrame = 0;  // compressed bytes of the largest frame so far
  std::size_t freeCount = 0;
  bool stop = false;
};

constexpr std::uint8_t lowByte(unsigned value) { return static_cast<std::uint8_t>(value & 0xFF); }
constexpr std::uint8_t highByte(unsigned value) { return static_cast<std::uint8_t>(value >> 8); }

class StreamWriter {
 public:
  StreamWriter(OutputSink& sink, const ConvertedAnimation& animation, std::size_t parts,
               FinishControl* control)
      : sink_(sink), animation_(animation), parts_(parts), control_(control) {}

  Result<void, IoError> writeAll() {
    VELMORA_TRY(writeHeaderAndColourTable());
    VELMORA_TRY(writeLoopingExtension());
    const std::size_t count = animation_.images.size();
    std::size_t next = 0;
    if (parts_ > 1 && count > 1) {
      next = writeAhead();
      if (failure_) return fail(*failure_);
      if (headWritten_) {
        // Compressed ahead, this frame ran out of memory. Its head is
        // written; now that nothing else is held, it is compressed on its own
        // as in the serial order, which decides whether it fails.
        VELMORA_TRY(compress(animation_.images[next]));
        VELMORA_TRY(writeImageData(compressed_));
        frameWritten(next);
        ++next;
      }
    }
    for (; next < count; ++next) VELMORA_TRY(writeImage(next));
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

  bool coversCanvas(const std::vector<std::uint8_t>& image) const {
    // 64-bit: 65535 x 65535 does not fit a 32-bit size_t.
    return image.size() >= std::uint64_t{animation_.width} * animation_.height;
  }

  // A stop asked for, the size check, the graphic control extension and the
  // image descriptor.
  Result<void, IoError> writeImageHead(std::size_t frame) {
    if (control_ != nullptr && control_->stopRequested()) return fail(IoError::of(IoErrorKind::Stopped));
    if (!coversCanvas(animation_.images[frame])) return fail(IoError::of(IoErrorKind::FrameTooSmall));

    const std::optional<std::uint8_t> transparent = animation_.transparentIndex;
    // Hundredths of a second.
    const unsigned delay = frame < animation_.frameDelays.size() ? animation_.frameDelays[frame]
                                                                 : animation_.delay / 10u;
    const std::uint8_t disposal = animation_.restoreBackground ? kRestoreBackground : kDoNotDispose;
    static constexpr std::array<std::uint8_t, 1> kIntroducer = {kExtensionIntroducer};
    const std::array<std::uint8_t, 6> control = {
        kGraphicControlLabel, 4,
        static_cast<std::uint8_t>(disposal | (transparent ? kTransparentFlag : 0)),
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
    return put(descriptor);
  }

  Result<void, IoError> writeImageData(std::span<const std::uint8_t> compressed) {
    VELMORA_TRY(putByte(compressed[0]));  // minimum code size
    const std::span<const std::uint8_t> codes = compressed.subspan(1);
    for (std::size_t offset = 0; offset < codes.size(); offset += kSubBlockMax) {
      const std::size_t length = std::min(kSubBlockMax, codes.size() - offset);
      VELMORA_TRY(putByte(static_cast<std::uint8_t>(length)));
      VELMORA_TRY(put(codes.subspan(offset, length)));
    }
    return putByte(kBlockTerminator);
  }

  Result<void, IoError> writeImage(std::size_t frame) {
    VELMORA_TRY(writeImageHead(frame));
    VELMORA_TRY(compress(animation_.images[frame]));
    VELMORA_TRY(writeImageData(compressed_));
    frameWritten(frame);
    return {};
  }

  void frameWritten(std::size_t frame) {
    if (control_ != nullptr) control_->progress(FinishPhase::Writing, frame + 1, animation_.images.size());
  }

  // Only one frame's compressed data is held: the buffer is reused.
  Result<void, IoError> compress(std::span<const std::uint8_t> image) {
    return compressWith(compressor_, image, compressed_);
  }

  // Replaces `out` with the image's compressed data; the compressor is made on
  // first use and kept for the next image.
  static Result<void, IoError> compressWith(std::optional<LzwCompressor>& compressor,
                                            std::span<const std::uint8_t> image,
                                            std::vector<std::uint8_t>& out) {
    out.clear();
    if (!reserveFor(out, image)) return fail(IoError::of(IoErrorKind::OutOfMemory));
    if (!compressor) {
      auto created = LzwCompressor::create();
      if (!created) return fail(created.error());
      compressor.emplace(std::move(created).value());
    }
    return compressor->compress(image, out);
  }

  static bool reserveFor(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> image) {
    try {
      buffer.reserve(image.size() / 4);
    } catch (const std::bad_alloc&) {
      return false;
    } catch (const std::length_error&) {
      return false;
    }
    return true;
  }

  // A frame whose compression ran out of memory stops after its head, with
  // headWritten_ set. Returns the writer's failure, if any.
  std::optional<IoError> writeCompressedFrame(std::size_t frame, const CompressedSlot& compressed) {
    const auto head = writeImageHead(frame);
    if (!head) return head.error();
    if (compressed.outOfMemory) {
      headWritten_ = true;
      return std::nullopt;
    }
    const auto data = writeImageData(compressed.bytes);
    if (!data) return data.error();
    frameWritten(frame);
    return std::nullopt;
  }

  // A ring of up to `parts` slots: the pool's workers compress frames ahead
  // while this thread writes them strictly in frame order; a slot is taken
  // again once its frame is written, so at most `parts` frames' compressed
  // data are held, and fewer when frames compress poorly (the window shrinks
  // to the byte budget). The writer compresses a frame itself when no one has
  // claimed it yet, so it never waits for a task the pool has not started.
  // Returns the frame to go on with serially: the frame count when all are
  // written, else a frame whose compression ran out of memory (its head
  // written, headWritten_ set), or one where the writer failed (failure_
  // set). Kept out of line: inlined, it drowns g++'s flow analysis of the
  // results around it in false warnings.
  [[gnu::noinline]] std::size_t writeAhead() {
    const std::size_t count = animation_.images.size();
    const std::size_t slotCount = std::min(parts_, count);
    std::unique_ptr<RingSlot[]> slots(new (std::nothrow) RingSlot[slotCount]);
    std::unique_ptr<std::size_t[]> freeSlots(new (std::nothrow) std::size_t[slotCount]);
    std::unique_ptr<std::size_t[]> slotOfFrame(new (std::nothrow) std::size_t[count]);
    if (!slots || !freeSlots || !slotOfFrame) return 0;
    Ring ring;
    for (std::size_t i = 0; i < slotCount; ++i) freeSlots[i] = slotCount - 1 - i;
    ring.freeCount = slotCount;
    ring.window = std::min(slotCount, kMinimumWindow);
    const std::size_t budget = aheadBudget();
    std::size_t resumeAt = count;

    // Under the lock.
    const auto claimSlot = [&](std::size_t frame) -> RingSlot& {
      const std::size_t slot = freeSlots[--ring.freeCount];
      slotOfFrame[frame] = slot;
      ++ring.claimed;
      return slots[slot];
    };

    const auto compressAhead = [&] {
      for (;;) {
        std::size_t frame;
        RingSlot* slot;
        {
          std::unique_lock lock(ring.mutex);
          ring.slotFree.wait(lock, [&] {
            return ring.stop || ring.claimed >= count || ring.claimed < ring.written + ring.window;
          });
          if (ring.stop || ring.claimed >= count) return;
          frame = ring.claimed;
          slot = &claimSlot(frame);
        }
        compressInto(animation_.images[frame], slot->data, slot->compressor);
        bool wider = false;
        {
          const std::lock_guard lock(ring.mutex);
          slot->readyFrame = frame + 1;
          if (slot->data.bytes.size() > ring.largestFrame) ring.largestFrame = slot->data.bytes.size();
          const std::size_t window = std::clamp(budget / (ring.largestFrame + LzwCompressor::tableBytes()),
                                                std::min(slotCount, kMinimumWindow), slotCount);
          wider = window > ring.window;
          ring.window = window;
        }
        ring.frameReady.notify_one();
        if (wider) ring.slotFree.notify_all();
      }
    };

    const auto writeInOrder = [&] {
      for (std::size_t frame = 0; frame < count; ++frame) {
        RingSlot* slot = nullptr;
        {
          std::unique_lock lock(ring.mutex);
          if (ring.claimed == frame) {
            slot = &claimSlot(frame);
          } else {
            RingSlot& claimed = slots[slotOfFrame[frame]];
            ring.frameReady.wait(lock, [&] { return claimed.readyFrame == frame + 1; });
          }
        }
        if (slot) {
          compressInto(animation_.images[frame], slot->data, slot->compressor);
        } else {
          slot = &slots[slotOfFrame[frame]];
        }
        failure_ = writeCompressedFrame(frame, slot->data);
        const bool stopping = headWritten_ || failure_;
        {
          const std::lock_guard lock(ring.mutex);
          freeSlots[ring.freeCount++] = slotOfFrame[frame];
          ring.written = frame + 1;
          ring.stop = stopping;
        }
        if (stopping) {
          ring.slotFree.notify_all();
          resumeAt = frame;
          return;
        }
        ring.slotFree.notify_one();
      }
      ring.slotFree.notify_all();
    };

    // Range 0 runs on this thread: the writer. The others compress.
    ThreadPool::shared().forEachRange(slotCount, slotCount, [&](std::size_t begin, std::size_t end) {
      for (std::size_t task = begin; task < end; ++task) {
        if (task == 0) {
          writeInOrder();
        } else {
          compressAhead();
        }
      }
    });
    return resumeAt;
  }

  // kAheadBudgetImages canvases of one byte per pixel, saturating.
  std::size_t aheadBudget() const noexcept {
    const std::uint64_t canvas = std::uint64_t{animation_.width} * animation_.height;
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(canvas * kAheadBudgetImages, std::numeric_limits<std::size_t>::max()));
  }

  // Frames too small for the canvas are never written, so never compressed.
  void compressInto(const std::vector<std::uint8_t>& image, CompressedSlot& slot,
                    std::optional<LzwCompressor>& compressor) const noexcept {
    slot.bytes.clear();
    slot.outOfMemory = false;
    // Every failure of compressing is running out of memory.
    if (coversCanvas(image)) slot.outOfMemory = !compressWith(compressor, image, slot.bytes);
  }

  OutputSink& sink_;
  const ConvertedAnimation& animation_;
  const std::size_t parts_;
  FinishControl* const control_;
  std::optional<LzwCompressor> compressor_;
  std::vector<std::uint8_t> compressed_;
  std::optional<IoError> failure_;  // the writer's, while compressing ahead
  bool headWritten_ = false;
};

}  // namespace

Result<void, IoError> writeGifStream(OutputSink& sink, const ConvertedAnimation& animation,
                                     Parts parts, FinishControl* control) {
  StreamWriter writer(sink, animation, parts.count, control);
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

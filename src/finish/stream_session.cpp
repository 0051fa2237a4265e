#include "finish/stream_session.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>

#include "base/allocate.h"
#include "gif_output/frame_diff.h"
#include "gif_output/gif_stream.h"
#include "gif_output/memory_sink.h"

namespace velmora {
namespace {

constexpr std::size_t kBytesPerPixel = 4;
// A written frame starts with its graphic control extension: introducer,
// label, block size, packed fields, delay (low, high), transparent index,
// terminator.
constexpr std::size_t kPackedAt = 3;
constexpr std::size_t kDelayAt = 4;
constexpr std::uint8_t kDisposalBits = 0x1C;
constexpr std::uint8_t kRestoreBackground = 0x08;
constexpr std::uint32_t kMaxDelay = 0xFFFF;
// A frame's graphic control extension (8 bytes) and image descriptor (10).
constexpr std::size_t kFrameHeadBytes = 18;

// A frame no longer fits the palette when its mean colour error exceeds
// kCutRatio times the window's plus kCutFloor (squared distance summed over
// red, green and blue): a scene cut. Every kFitStride-th pixel is measured.
constexpr double kCutRatio = 2.0;
constexpr double kCutFloor = 100.0;
constexpr std::size_t kFitStride = 7;

Failure encodeFailure(EncodeError error) { return failureFromEncodeError(error); }
Failure writeFailure(IoError error) { return failureFromEncodeError(EncodeError::gifEncoding(error)); }
Failure outOfMemory() { return encodeFailure(EncodeError::of(EncodeErrorKind::OutOfMemory)); }

// Mean squared distance of the frame's opaque pixels to their entries. The
// sum is kept in integers (exact: at most 3 * 255^2 a pixel, 2^32 pixels),
// so no chain of floating-point additions holds the loop back.
double fitOf(const RgbaFrame& frame, std::span<const std::uint8_t> image, std::span<const std::uint8_t> palette,
             std::optional<std::uint8_t> transparent) noexcept {
  // Entries past the palette are not measured, as the transparent one.
  std::array<bool, 256> measured{};
  for (std::size_t index = 0; index < measured.size(); ++index) {
    measured[index] = index != transparent && index * 3 + 2 < palette.size();
  }
  std::uint64_t sum = 0;
  std::size_t counted = 0;
  const std::size_t pixels = std::min(frame.pixelCount, image.size());
  for (std::size_t p = 0; p < pixels; p += kFitStride) {
    const std::uint8_t index = image[p];
    if (!measured[index]) continue;
    const std::uint8_t* pixel = frame.pixels + p * kBytesPerPixel;
    const int dr = pixel[0] - palette[index * 3];
    const int dg = pixel[1] - palette[index * 3 + 1];
    const int db = pixel[2] - palette[index * 3 + 2];
    sum += static_cast<std::uint32_t>(dr * dr + dg * dg + db * db);
    ++counted;
  }
  return counted > 0 ? static_cast<double>(sum) / static_cast<double>(counted) : 0;
}

// Per frame, on the pool.
Result<std::vector<double>, Failure> fitsOf(std::span<const RgbaFrame> frames,
                                            std::span<const std::vector<std::uint8_t>> images,
                                            std::span<const std::uint8_t> palette,
                                            std::optional<std::uint8_t> transparent, Parts parts) {
  std::vector<double> fits;
  if (!tryAllocate([&] { fits.resize(frames.size()); })) return fail(outOfMemory());
  ThreadPool::shared().forEachRange(frames.size(), parts.count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t f = begin; f < end; ++f) fits[f] = fitOf(frames[f], images[f], palette, transparent);
  });
  return fits;
}

// Blocks of pixels, each without a branch per pixel.
bool anyAlphaBelow(const RgbaFrame& frame, std::uint8_t limit) noexcept {
  constexpr std::size_t kBlock = 1024;
  for (std::size_t begin = 0; begin < frame.pixelCount; begin += kBlock) {
    const std::size_t end = std::min(frame.pixelCount, begin + kBlock);
    std::uint8_t least = 0xFF;
    for (std::size_t p = begin; p < end; ++p) least = std::min(least, frame.pixels[p * kBytesPerPixel + 3]);
    if (least < limit) return true;
  }
  return false;
}

// The first of the frames with an alpha below `limit`, each frame looked at
// on the pool; frames.size() when none has one.
Result<std::size_t, Failure> firstWithAlphaBelow(std::span<const RgbaFrame> frames, std::uint8_t limit, Parts parts) {
  std::vector<std::uint8_t> below;
  if (!tryAllocate([&] { below.resize(frames.size()); })) return fail(outOfMemory());
  ThreadPool::shared().forEachRange(frames.size(), parts.count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t f = begin; f < end; ++f) below[f] = anyAlphaBelow(frames[f], limit) ? 1 : 0;
  });
  return static_cast<std::size_t>(std::find(below.begin(), below.end(), 1) - below.begin());
}

// Asks the caller's control whether to stop, and notes where each written
// frame ends in the sink, so the last one can be held back.
class FrameEnds final : public FinishControl {
 public:
  FrameEnds(FinishControl* outer, const MemorySink& sink) noexcept : outer_(outer), sink_(sink) {}
  bool stopRequested() const noexcept override { return outer_ != nullptr && outer_->stopRequested(); }
  void progress(FinishPhase phase, std::size_t, std::size_t) noexcept override {
    if (phase == FinishPhase::Writing) (void)tryAllocate([&] { ends.push_back(sink_.size()); });
  }
  std::vector<std::size_t> ends;

 private:
  FinishControl* outer_;
  const MemorySink& sink_;
};

std::uint32_t delayOf(std::span<const std::uint8_t> frame) noexcept {
  return frame[kDelayAt] | std::uint32_t{frame[kDelayAt + 1]} << 8;
}

void setDelay(std::vector<std::uint8_t>& frame, std::uint32_t delay) noexcept {
  frame[kDelayAt] = static_cast<std::uint8_t>(delay & 0xFF);
  frame[kDelayAt + 1] = static_cast<std::uint8_t>(delay >> 8);
}

}  // namespace

Result<StreamStep, Failure> StreamSession::write(std::span<const RgbaFrame> frames,
                                                 std::span<const std::uint16_t> delays, FinishControl* control,
                                                 Parts parts) {
  if (delays.size() != frames.size()) return fail(encodeFailure(EncodeError::of(EncodeErrorKind::ArgumentTooSmall)));
  std::optional<Indexed> before = std::move(indexed_);
  indexed_.reset();
  std::vector<std::vector<std::uint8_t>> storage = std::move(spareImages_);
  spareImages_.clear();
  StreamStep step;
  Result<void, Failure> written = {};
  Result<Indexed, Failure> indexed = Indexed{};
  // The halves touch members of their own only (the header says which).
  auto writeBefore = [&] {
    if (!before) return;
    step.written = before->images.size();
    if (!tryAllocate([&] { written = writeIndexed(std::move(*before), step.bytes, control, parts); })) {
      written = fail(outOfMemory());
    }
  };
  auto indexThese = [&] {
    if (frames.empty()) return;
    if (!tryAllocate([&] {
          indexed = wantsWindow_ ? indexWindow(frames, delays, control, parts)
                                 : indexMapped(frames, delays, parts, std::move(storage));
        })) {
      indexed = fail(outOfMemory());
    }
  };
  if (before && !frames.empty() && !parts.serial()) {
    ThreadPool::shared().join(indexThese, writeBefore);
  } else {
    writeBefore();
    indexThese();
  }
  // In the order of the steps: the writing of the one before came first.
  if (!written) return fail(std::move(written).error());
  if (!indexed) return fail(std::move(indexed).error());
  if (frames.empty()) return step;
  step.taken = indexed.value().images.size();
  indexed_ = std::move(indexed).value();
  return step;
}

Result<StreamSession::Indexed, Failure> StreamSession::indexWindow(std::span<const RgbaFrame> frames,
                                                                   std::span<const std::uint16_t> delays,
                                                                   FinishControl* control, Parts parts) {
  PaletteMapping mapping;
  auto converted = convertFrames(frames, settings_, parts, control, nullptr, &mapping);
  if (!converted) return fail(encodeFailure(std::move(converted).error()));
  ConvertedAnimation& animation = converted.value();
  Indexed step;
  step.images = std::move(animation.images);
  animation.images.clear();
  if (!tryAllocate([&] {
        step.delays.assign(delays.begin(), delays.end());
        palette_ = animation.palette;
      })) {
    return fail(outOfMemory());
  }
  transparentIndex_ = animation.transparentIndex;
  if (settings_.streamPalette == StreamPalette::Scene) {
    VELMORA_TRY_ASSIGN(fits, fitsOf(frames, step.images, palette_, transparentIndex_, parts));
    double sum = 0;
    for (const double fit : fits) sum += fit;
    windowFit_ = sum / static_cast<double>(fits.size());
  }
  step.scene = std::move(animation);
  mapping_ = std::move(mapping);
  ++scenes_;
  wantsWindow_ = false;
  return step;
}

Result<StreamSession::Indexed, Failure> StreamSession::indexMapped(
    std::span<const RgbaFrame> frames, std::span<const std::uint16_t> delays, Parts parts,
    std::vector<std::vector<std::uint8_t>> storage) {
  std::size_t count = frames.size();
  bool newPalette = false;
  if (!transparentIndex_) {
    // A palette without a transparent entry cannot show a transparent pixel:
    // a new one is trained from that frame on, in either mode. The default
    // quantiser undithered with 'first' transparency finds its transparent
    // index in that frame instead, and the frames from it on carry it: a
    // step ends before it, so that those before are written without it
    // however the frames are cut into steps.
    const bool exact = settings_.transparency == TransparencyMode::Exact;
    const bool findsTransparent =
        !exact && settings_.quantizer == QuantizerKind::NeuQuant && settings_.dither == DitherKind::None;
    VELMORA_TRY_ASSIGN(first, firstWithAlphaBelow(frames, exact ? settings_.alphaThreshold : 1, parts));
    if (first < count && (first > 0 || !findsTransparent)) {
      newPalette = !findsTransparent;
      count = first;
    }
  }
  Indexed step;
  if (count > 0) {
    auto mapped = mapping_.map(frames.first(count), parts, std::move(storage));
    if (!mapped) return fail(encodeFailure(std::move(mapped).error()));
    step.images = std::move(mapped.value().images);
    if (settings_.streamPalette == StreamPalette::Scene) {
      VELMORA_TRY_ASSIGN(fits, fitsOf(frames.first(count), step.images, palette_, transparentIndex_, parts));
      for (std::size_t f = 0; f < count; ++f) {
        if (fits[f] > kCutRatio * windowFit_ + kCutFloor) {
          newPalette = true;
          count = f;
          break;
        }
      }
      step.images.resize(count);
    }
    if (!transparentIndex_ && count > 0) transparentIndex_ = mapped.value().transparentIndex;
    const std::span<const std::uint16_t> taken = delays.first(count);
    if (!tryAllocate([&] { step.delays.assign(taken.begin(), taken.end()); })) return fail(outOfMemory());
  }
  step.transparentIndex = transparentIndex_;
  wantsWindow_ = newPalette;
  return step;
}

Result<void, Failure> StreamSession::writeIndexed(Indexed step, std::vector<std::uint8_t>& out,
                                                  FinishControl* control, Parts parts) {
  if (!step.scene) {
    if (step.images.empty()) return {};
    scene_.transparentIndex = step.transparentIndex;
    return writeImages(std::move(step.images), step.delays, out, control, parts);
  }
  ConvertedAnimation& animation = *step.scene;
  if (headerOut_) {
    // Frames that clear the canvas after them follow frames that did not: the
    // frame before must clear the whole canvas, so it is written whole.
    if (animation.restoreBackground && !scene_.restoreBackground && pending_) {
      if (!pending_->whole && canvas_) {
        const std::uint32_t delay = delayOf(pending_->bytes);
        scene_.images.clear();
        if (!tryAllocate([&] {
              scene_.images.push_back(std::move(*canvas_));
              scene_.frameDelays.assign(1, static_cast<std::uint16_t>(delay));
            })) {
          return fail(outOfMemory());
        }
        MemorySink sink;
        const auto written = writeGifPart(sink, scene_, StreamPart{false, false, localTables_}, parts, control);
        scene_.images.clear();
        if (!written) return fail(writeFailure(written.error()));
        if (sink.firstFailure()) return fail(writeFailure(*sink.firstFailure()));
        pending_->bytes = std::move(sink.bytes());
        pending_->whole = true;
      }
      pending_->bytes[kPackedAt] = static_cast<std::uint8_t>((pending_->bytes[kPackedAt] & ~kDisposalBits) |
                                                             kRestoreBackground);
    }
    VELMORA_TRY(releasePending(out));
    localTables_ = true;
  }
  scene_ = std::move(animation);
  canvas_.reset();
  return writeImages(std::move(step.images), step.delays, out, control, parts);
}

Result<void, Failure> StreamSession::writeImages(std::vector<std::vector<std::uint8_t>> images,
                                                 std::span<const std::uint16_t> delays,
                                                 std::vector<std::uint8_t>& out, FinishControl* control,
                                                 Parts parts) {
  if (!headerOut_) {
    MemorySink sink;
    scene_.images.clear();
    const auto written = writeGifPart(sink, scene_, StreamPart{true, false, false}, parts, control);
    if (!written) return fail(writeFailure(written.error()));
    if (sink.firstFailure()) return fail(writeFailure(*sink.firstFailure()));
    if (!tryAllocate([&] { out.insert(out.end(), sink.bytes().begin(), sink.bytes().end()); })) {
      return fail(outOfMemory());
    }
    headerOut_ = true;
  }
  if (images.empty()) return {};
  if (usesPlan()) return writeOptimized(std::move(images), delays, out, control, parts);

  if (!tryAllocate([&] { scene_.frameDelays.assign(delays.begin(), delays.end()); })) return fail(outOfMemory());
  // Compressed on the pool first, each frame by whichever thread is free,
  // so the writer's turn is only the copying: the same bytes, as writeGifPart
  // takes them for the frames' own.
  CompressedFrames compressed;
  const std::size_t slots = std::min(parts.count, images.size());
  const std::uint64_t canvas = std::uint64_t{scene_.width} * scene_.height;
  const bool ahead =
      slots > 1 && compressed.prepare(images.size(), canvas, slots) && compressed.worthTaking(images[0]);
  if (ahead) {
    std::atomic<std::size_t> next{0};
    ThreadPool::shared().forEachRange(slots, slots, [&](std::size_t slot, std::size_t) {
      for (std::size_t f; (f = next.fetch_add(1, std::memory_order_relaxed)) < images.size();) {
        (void)compressed.take(f, images[f], slot);  // a frame not taken is compressed as it is written
      }
    });
  }
  scene_.images = std::move(images);
  // The frames are written after the stream's bytes so far, the one held
  // back first: no copy of the step's bytes from a sink of its own.
  VELMORA_TRY(releasePending(out));
  MemorySink sink;
  sink.bytes() = std::move(out);
  const std::size_t stepStart = sink.size();
  if (ahead) {
    // Room for the frames at once: grown piece by piece, the sink would copy
    // itself over and over into fresh pages.
    std::size_t bytes = stepStart;
    for (const std::vector<std::uint8_t>& frame : compressed.frames()) bytes += frame.size() + kFrameHeadBytes;
    if (localTables_) bytes += scene_.images.size() * 3 * colourTableEntries(scene_.palette.size() / 3);
    (void)tryAllocate([&] { sink.bytes().reserve(bytes); });  // without it, the sink grows as it goes
  }
  FrameEnds ends(control, sink);
  const auto written = writeGifPart(sink, scene_, StreamPart{false, false, localTables_}, parts, &ends, {},
                                    ahead ? compressed.frames() : std::span<const std::vector<std::uint8_t>>());
  recycle(scene_.images);
  out = std::move(sink.bytes());
  if (!written) return fail(writeFailure(written.error()));
  if (sink.firstFailure()) return fail(writeFailure(*sink.firstFailure()));
  if (ends.ends.size() != delays.size()) return fail(outOfMemory());
  return holdBackLast(out, stepStart, ends.ends, true);
}

Result<void, Failure> StreamSession::writeOptimized(std::vector<std::vector<std::uint8_t>> images,
                                                    std::span<const std::uint16_t> delays,
                                                    std::vector<std::uint8_t>& out, FinishControl* control,
                                                    Parts parts) {
  // The differ's input: the canvas shown so far, as a frame already written,
  // then the new frames.
  const std::size_t prefix = canvas_ ? 1 : 0;
  std::vector<std::vector<std::uint8_t>> all;
  if (!tryAllocate([&] {
        all.reserve(images.size() + prefix);
        if (prefix) all.push_back(std::move(*canvas_));
        for (std::vector<std::uint8_t>& image : images) all.push_back(std::move(image));
      })) {
    return fail(outOfMemory());
  }
  canvas_.reset();
  FrameDiffInput input;
  input.images = all;
  input.width = scene_.width;
  input.height = scene_.height;
  input.transparentIndex = scene_.transparentIndex;
  input.tableEntries = colourTableEntries(scene_.palette.size() / 3);
  // The real delays, the canvas shown first with the held frame's: the
  // differ merges while their sum fits, in one step or across steps alike.
  std::vector<std::uint16_t> allDelays;
  if (!tryAllocate([&] {
        allDelays.reserve(all.size());
        if (prefix) allDelays.push_back(pending_ ? static_cast<std::uint16_t>(delayOf(pending_->bytes)) : 0);
        allDelays.insert(allDelays.end(), delays.begin(), delays.end());
      })) {
    return fail(outOfMemory());
  }
  input.delays = allDelays;
  auto planned = optimizeFrames(input, parts);
  if (!planned) return fail(writeFailure(planned.error()));
  std::vector<OptimizedFrame>& plan = planned.value();
  for (std::size_t i = 0; i < plan.size(); ++i) {
    std::uint32_t sum = 0;
    for (std::size_t f = plan[i].source; f < plan[i].source + plan[i].shown; ++f) {
      if (f >= prefix) sum += delays[f - prefix];
    }
    if (i == 0 && prefix) {
      VELMORA_TRY(addPendingDelay(sum, scene_.transparentIndex.value_or(all[0].empty() ? 0 : all[0][0]), out));
    } else {
      plan[i].delay = static_cast<std::uint16_t>(sum);
    }
  }

  const std::span<const OptimizedFrame> toWrite = std::span<const OptimizedFrame>(plan).subspan(prefix);
  if (!toWrite.empty()) {
    scene_.images = std::move(all);
    VELMORA_TRY(releasePending(out));
    MemorySink sink;
    sink.bytes() = std::move(out);
    const std::size_t stepStart = sink.size();
    FrameEnds ends(control, sink);
    const auto written =
        writeGifPart(sink, scene_, StreamPart{false, false, localTables_}, parts, &ends, toWrite);
    all = std::move(scene_.images);
    scene_.images.clear();
    out = std::move(sink.bytes());
    if (!written) return fail(writeFailure(written.error()));
    if (sink.firstFailure()) return fail(writeFailure(*sink.firstFailure()));
    if (ends.ends.size() != toWrite.size()) return fail(outOfMemory());
    VELMORA_TRY(holdBackLast(out, stepStart, ends.ends,
                             toWrite.back().area == FrameArea{0, 0, scene_.width, scene_.height}));
  }

  // What is shown once the last frame is drawn: each frame's pixels but its
  // transparent ones over the canvas before.
  std::vector<std::uint8_t>& shown = canvas_.emplace(std::move(all[0]));
  const int transparent = scene_.transparentIndex ? int{*scene_.transparentIndex} : -1;
  const std::size_t pixels = std::size_t{scene_.width} * scene_.height;
  ThreadPool::shared().forEachRange(pixels, parts.count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = 1; k < all.size(); ++k) {
      const std::uint8_t* image = all[k].data();
      for (std::size_t p = begin; p < end; ++p) {
        if (image[p] != transparent) shown[p] = image[p];
      }
    }
  });
  all.erase(all.begin());
  recycle(all);
  return {};
}

// Frames that changed nothing lengthen the frame held back; past the 16 bits
// of a delay, one pixel that stays as it is carries the rest.
Result<void, Failure> StreamSession::addPendingDelay(std::uint32_t hundredths, std::uint8_t firstPixel,
                                                     std::vector<std::uint8_t>& out) {
  while (hundredths > 0 && pending_) {
    const std::uint32_t delay = delayOf(pending_->bytes);
    const std::uint32_t added = std::min(hundredths, kMaxDelay - delay);
    setDelay(pending_->bytes, delay + added);
    hundredths -= added;
    if (hundredths == 0) break;
    OptimizedFrame pixel;
    pixel.area = {0, 0, static_cast<std::uint16_t>(std::min<unsigned>(scene_.width, 1)),
                  static_cast<std::uint16_t>(std::min<unsigned>(scene_.height, 1))};
    if (!tryAllocate([&] { pixel.indices.assign(std::size_t{pixel.area.width} * pixel.area.height, firstPixel); })) {
      return fail(outOfMemory());
    }
    pixel.transparentIndex = scene_.transparentIndex;
    pixel.delay = 0;
    MemorySink sink;
    const auto written = writeGifPart(sink, scene_, StreamPart{false, false, localTables_}, Parts::of(1), nullptr,
                                      std::span<const OptimizedFrame>(&pixel, 1));
    if (!written) return fail(writeFailure(written.error()));
    if (sink.firstFailure()) return fail(writeFailure(*sink.firstFailure()));
    VELMORA_TRY(releasePending(out));
    pending_ = Pending{std::move(sink.bytes()), pixel.area == FrameArea{0, 0, scene_.width, scene_.height}};
  }
  return {};
}

Result<void, Failure> StreamSession::holdBackLast(std::vector<std::uint8_t>& out, std::size_t stepStart,
                                                 std::span<const std::size_t> frameEnds, bool lastWhole) {
  const std::size_t lastStart = frameEnds.size() >= 2 ? frameEnds[frameEnds.size() - 2] : stepStart;
  Pending held;
  held.whole = lastWhole;
  if (!tryAllocate([&] { held.bytes.assign(out.begin() + static_cast<std::ptrdiff_t>(lastStart), out.end()); })) {
    return fail(outOfMemory());
  }
  out.resize(lastStart);
  pending_ = std::move(held);
  return {};
}

void StreamSession::recycle(std::vector<std::vector<std::uint8_t>>& images) noexcept {
  // Without room in the list, the images go.
  (void)tryAllocate([&] { spareImages_.reserve(spareImages_.size() + images.size()); });
  for (std::vector<std::uint8_t>& image : images) {
    if (spareImages_.size() == spareImages_.capacity()) break;
    spareImages_.push_back(std::move(image));
  }
  images.clear();
}

Result<void, Failure> StreamSession::releasePending(std::vector<std::uint8_t>& out) {
  if (!pending_) return {};
  if (out.empty()) {
    out = std::move(pending_->bytes);
  } else if (!tryAllocate([&] { out.insert(out.end(), pending_->bytes.begin(), pending_->bytes.end()); })) {
    return fail(outOfMemory());
  }
  pending_.reset();
  return {};
}

Result<std::vector<std::uint8_t>, Failure> StreamSession::finish(FinishControl* control, Parts parts) {
  std::vector<std::uint8_t> out;
  if (indexed_) {
    VELMORA_TRY_ASSIGN(step, write({}, {}, control, parts));
    out = std::move(step.bytes);
  }
  if (!headerOut_) return fail(encodeFailure(EncodeError::of(EncodeErrorKind::NoFrames)));
  VELMORA_TRY(releasePending(out));
  if (!tryAllocate([&] { out.push_back(0x3B); })) return fail(outOfMemory());  // the trailer
  // What was kept for further steps goes now, not when the session's owner is collected.
  mapping_ = PaletteMapping();
  spareImages_ = {};
  canvas_.reset();
  return out;
}

}  // namespace velmora

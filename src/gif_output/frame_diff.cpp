#include "gif_output/frame_diff.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>

#include "base/allocate.h"
#include "gif_output/lzw.h"

namespace velmora {
namespace {

Unexpected<IoError> outOfMemory() { return fail(IoError::of(IoErrorKind::OutOfMemory)); }

using IndexSet = std::array<std::uint64_t, 4>;

// What one band of rows saw change in one frame: inclusive bounds (empty
// while left > right), the indices the changed pixels took, and after the
// second pass the unchanged pixels of the frame's rectangle in the band.
struct BandRecord {
  std::uint16_t left = std::numeric_limits<std::uint16_t>::max();
  std::uint16_t right = 0;
  std::uint16_t top = std::numeric_limits<std::uint16_t>::max();
  std::uint16_t bottom = 0;
  IndexSet taken{};
  std::size_t unchanged = 0;
};

// A frame after the first that is written: its rectangle, the keep index
// (absent: plain only) and, per pixel of the rectangle, whether it changed
// (rows of whole bytes, so bands never share a byte).
struct Written {
  std::size_t source = 0;
  FrameArea area;
  std::optional<std::uint8_t> keep;
  std::vector<std::uint8_t> changed;
  std::size_t unchanged = 0;
  std::size_t rowBytes() const noexcept { return (std::size_t{area.width} + 7) / 8; }
};

struct Job {
  const FrameDiffInput& input;
  std::size_t bands;
  int transparent;  // the full frames' transparent index, or -1
  std::span<BandRecord> records;  // frame-major: records[frame * bands + band]
  FinishControl* control;

  bool stopped() const noexcept { return control != nullptr && control->stopRequested(); }
};

std::size_t bandStart(const Job& job, std::size_t band) noexcept {
  return shareEnd(job.input.height, band, job.bands);
}

// Replays the shown canvas of one band from frame 0 on. `visit(frame, y,
// row, shown)` is called per frame after the first and row of the band, and
// updates `shown`. False when memory ran out or, asked before each frame,
// the control wants a stop.
template <class Visit>
bool replayBand(const Job& job, std::size_t band, Visit&& visit) noexcept {
  const std::size_t width = job.input.width;
  const std::size_t top = bandStart(job, band);
  const std::size_t bottom = bandStart(job, band + 1);
  std::vector<std::uint8_t> canvas;
  if (!tryAllocate([&] { canvas.resize((bottom - top) * width); })) return false;
  if (!canvas.empty()) std::memcpy(canvas.data(), job.input.images[0].data() + top * width, canvas.size());
  for (std::size_t frame = 1; frame < job.input.images.size(); ++frame) {
    if (job.stopped()) return false;
    const std::uint8_t* image = job.input.images[frame].data();
    for (std::size_t y = top; y < bottom; ++y) visit(frame, y, image + y * width, canvas.data() + (y - top) * width);
  }
  return true;
}

// First pass: where each frame changes what is shown, band by band.
bool findChanges(const Job& job, std::size_t band) noexcept {
  const std::size_t width = job.input.width;
  const int transparent = job.transparent;
  return replayBand(job, band, [&](std::size_t frame, std::size_t y, const std::uint8_t* row, std::uint8_t* shown) {
    if (transparent < 0 && std::memcmp(row, shown, width) == 0) return;
    BandRecord& record = job.records[frame * job.bands + band];
    std::size_t first = width;
    std::size_t last = 0;
    for (std::size_t x = 0; x < width; ++x) {
      const std::uint8_t index = row[x];
      if (index == transparent || index == shown[x]) continue;
      if (first == width) first = x;
      last = x;
      shown[x] = index;
      record.taken[index >> 6] |= std::uint64_t{1} << (index & 63);
    }
    if (first == width) return;
    record.left = std::min(record.left, static_cast<std::uint16_t>(first));
    record.right = std::max(record.right, static_cast<std::uint16_t>(last));
    record.top = std::min(record.top, static_cast<std::uint16_t>(y));
    record.bottom = std::max(record.bottom, static_cast<std::uint16_t>(y));
  });
}

// Second pass: which pixels of each written rectangle change. Frames not
// written change nothing, so only rectangles are replayed.
bool markChanges(const Job& job, std::size_t band, std::span<Written> written,
                 std::span<const std::size_t> writtenOf) noexcept {
  const int transparent = job.transparent;
  return replayBand(job, band, [&](std::size_t frame, std::size_t y, const std::uint8_t* row, std::uint8_t* shown) {
    if (writtenOf[frame] == 0) return;
    Written& w = written[writtenOf[frame] - 1];
    const FrameArea& area = w.area;
    if (y < area.top || y >= std::size_t{area.top} + area.height) return;
    std::uint8_t* mask = w.keep ? w.changed.data() + (y - area.top) * w.rowBytes() : nullptr;
    std::size_t unchanged = 0;
    for (std::size_t i = 0; i < area.width; ++i) {
      const std::size_t x = area.left + i;
      const std::uint8_t index = row[x];
      if (index == transparent || index == shown[x]) {
        ++unchanged;
        continue;
      }
      shown[x] = index;
      if (mask) mask[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    }
    job.records[frame * job.bands + band].unchanged += unchanged;
  });
}

// Compressed bytes of an image, with a compressor made on first use.
Result<std::size_t, IoError> compressedSize(std::optional<LzwCompressor>& compressor,
                                            std::span<const std::uint8_t> image, std::vector<std::uint8_t>& out) {
  if (!compressor) {
    VELMORA_TRY_ASSIGN(created, LzwCompressor::create());
    compressor.emplace(std::move(created));
  }
  out.clear();
  VELMORA_TRY(compressor->compress(image, out));
  return out.size();
}

// Plain or keep for one written frame, whichever compresses smaller.
struct Chooser {
  const FrameDiffInput& input;
  std::optional<LzwCompressor> compressor;
  std::vector<std::uint8_t> plain;
  std::vector<std::uint8_t> keep;
  std::vector<std::uint8_t> compressed;

  Result<void, IoError> choose(const Written& w, OptimizedFrame& out) {
    const FrameArea& area = w.area;
    const std::size_t count = std::size_t{area.width} * area.height;
    if (!tryAllocate([&] { plain.resize(count); })) return outOfMemory();
    const std::uint8_t* image = input.images[w.source].data();
    for (std::size_t y = 0; y < area.height && count > 0; ++y) {
      std::memcpy(plain.data() + y * area.width,
                  image + (std::size_t{area.top} + y) * input.width + area.left, area.width);
    }
    bool useKeep = false;
    if (w.keep && w.unchanged > 0) {
      if (!tryAllocate([&] { keep.resize(count); })) return outOfMemory();
      for (std::size_t y = 0; y < area.height; ++y) {
        const std::uint8_t* mask = w.changed.data() + y * w.rowBytes();
        for (std::size_t x = 0; x < area.width; ++x) {
          const bool changed = (mask[x / 8] >> (x % 8) & 1) != 0;
          keep[y * area.width + x] = changed ? plain[y * area.width + x] : *w.keep;
        }
      }
      // With the animation's transparent index, unchanged pixels may all
      // hold it already.
      if (keep != plain) {
        VELMORA_TRY_ASSIGN(plainSize, compressedSize(compressor, plain, compressed));
        VELMORA_TRY_ASSIGN(keepSize, compressedSize(compressor, keep, compressed));
        useKeep = keepSize < plainSize;
      }
    }
    out.area = area;
    out.source = w.source;
    if (useKeep) {
      out.transparentIndex = w.keep;
      out.indices = std::move(keep);
      keep = {};
    } else {
      out.transparentIndex = input.transparentIndex;
      if (area == FrameArea{0, 0, input.width, input.height}) {
        out.whole = true;
      } else {
        out.indices = std::move(plain);
        plain = {};
      }
    }
    return {};
  }
};

// The lowest index below `limit` not in the set.
std::optional<std::uint8_t> freeIndex(const IndexSet& taken, unsigned limit) noexcept {
  for (unsigned index = 0; index < std::min(limit, 256u); ++index) {
    if ((taken[index >> 6] >> (index & 63) & 1) == 0) return static_cast<std::uint8_t>(index);
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<OptimizedFrame>, IoError> optimizeFrames(const FrameDiffInput& input, Parts parts,
                                                            FinishControl* control) {
  const std::size_t frameCount = input.images.size();
  std::vector<OptimizedFrame> frames;
  if (frameCount == 0) return frames;
  // 64-bit: 65535 x 65535 does not fit a 32-bit size_t, but an image that
  // holds it does.
  const std::uint64_t canvas = std::uint64_t{input.width} * input.height;
  for (const std::vector<std::uint8_t>& image : input.images) {
    if (image.size() < canvas) return fail(IoError::of(IoErrorKind::FrameTooSmall));
  }

  const std::size_t bands = std::max<std::size_t>(
      1, std::min<std::size_t>({parts.count, input.height, ThreadPool::kMaxParts}));
  std::vector<BandRecord> records;
  if (!tryAllocate([&] { records.resize(frameCount * bands); })) return outOfMemory();
  const Job job{input, bands, input.transparentIndex ? int{*input.transparentIndex} : -1, records, control};
  // A band that stopped fails like one out of memory; a stop is told apart here.
  const auto failure = [&] {
    return fail(IoError::of(job.stopped() ? IoErrorKind::Stopped : IoErrorKind::OutOfMemory));
  };
  // A canvas without pixels changes nothing (and its images may have no
  // storage at all).
  const bool pixels = canvas > 0;
  std::atomic<bool> failed = false;
  if (pixels) {
    ThreadPool::shared().forEachRange(bands, bands, [&](std::size_t begin, std::size_t end) {
      for (std::size_t band = begin; band < end; ++band) {
        if (!findChanges(job, band)) failed = true;
      }
    });
  }
  if (failed) return failure();

  // Which frames are written, and the rectangle and keep index of each.
  std::vector<Written> written;
  std::vector<std::size_t> writtenOf;  // per frame: its place in `written` + 1, or 0
  if (!tryAllocate([&] {
        frames.reserve(frameCount);
        written.reserve(frameCount - 1);
        writtenOf.assign(frameCount, 0);
        frames.emplace_back();
      })) {
    return outOfMemory();
  }
  frames[0].area = {0, 0, input.width, input.height};
  frames[0].whole = true;
  frames[0].transparentIndex = input.transparentIndex;
  const auto delayOf = [&](std::size_t frame) { return frame < input.delays.size() ? input.delays[frame] : input.delay; };
  frames[0].delay = delayOf(0);
  bool anyKeep = false;
  for (std::size_t frame = 1; frame < frameCount; ++frame) {
    BandRecord merged;
    for (std::size_t band = 0; band < bands; ++band) {
      const BandRecord& r = records[frame * bands + band];
      if (r.left > r.right) continue;
      merged.left = std::min(merged.left, r.left);
      merged.right = std::max(merged.right, r.right);
      merged.top = std::min(merged.top, r.top);
      merged.bottom = std::max(merged.bottom, r.bottom);
      for (std::size_t word = 0; word < merged.taken.size(); ++word) merged.taken[word] |= r.taken[word];
    }
    Written w;
    w.source = frame;
    if (merged.left <= merged.right) {
      w.area = {merged.left, merged.top, static_cast<std::uint16_t>(merged.right - merged.left + 1),
                static_cast<std::uint16_t>(merged.bottom - merged.top + 1)};
    } else if (frames.back().delay <= 0xFFFF - delayOf(frame)) {
      frames.back().delay = static_cast<std::uint16_t>(frames.back().delay + delayOf(frame));
      ++frames.back().shown;
      continue;
    } else {
      // Nothing changed but the delay is full: one pixel that stays as it is.
      w.area = {0, 0, static_cast<std::uint16_t>(std::min<unsigned>(input.width, 1)),
                static_cast<std::uint16_t>(std::min<unsigned>(input.height, 1))};
    }
    w.keep = input.transparentIndex ? input.transparentIndex : freeIndex(merged.taken, input.tableEntries);
    if (w.keep && !tryAllocate([&] { w.changed.resize(w.rowBytes() * w.area.height); })) return outOfMemory();
    anyKeep = anyKeep || w.keep.has_value();
    written.push_back(std::move(w));
    writtenOf[frame] = written.size();
    frames.emplace_back();
    frames.back().delay = delayOf(frame);
  }

  if (anyKeep && pixels) {
    for (BandRecord& r : records) r.unchanged = 0;
    ThreadPool::shared().forEachRange(bands, bands, [&](std::size_t begin, std::size_t end) {
      for (std::size_t band = begin; band < end; ++band) {
        if (!markChanges(job, band, written, writtenOf)) failed = true;
      }
    });
    if (failed) return failure();
    for (Written& w : written) {
      for (std::size_t band = 0; band < bands; ++band) w.unchanged += records[w.source * bands + band].unchanged;
    }
  }
  records = {};

  std::vector<std::optional<IoError>> failures;
  if (!tryAllocate([&] { failures.resize(written.size()); })) return outOfMemory();
  ThreadPool::shared().forEachRange(written.size(), parts.count, [&](std::size_t begin, std::size_t end) {
    Chooser chooser{input, std::nullopt, {}, {}, {}};
    for (std::size_t i = begin; i < end; ++i) {
      if (job.stopped()) {
        failures[i] = IoError::of(IoErrorKind::Stopped);
        return;
      }
      const auto chosen = chooser.choose(written[i], frames[i + 1]);
      if (!chosen) {
        failures[i] = chosen.error();
        return;
      }
      written[i].changed = {};
    }
  });
  for (const std::optional<IoError>& failure : failures) {
    if (failure) return fail(*failure);
  }
  return frames;
}

}  // namespace velmora

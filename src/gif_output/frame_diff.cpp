#include "gif_output/frame_diff.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

#include "base/allocate.h"
#include "gif_output/gif_stream.h"
#include "gif_output/lzw.h"

namespace velmora {
namespace {

Unexpected<IoError> outOfMemory() { return fail(IoError::of(IoErrorKind::OutOfMemory)); }

using IndexSet = std::array<std::uint64_t, 4>;

// What one band of rows saw change in one frame: inclusive bounds (empty
// while left > right), the indices the changed pixels took and how many
// pixels changed.
struct BandRecord {
  std::uint16_t left = std::numeric_limits<std::uint16_t>::max();
  std::uint16_t right = 0;
  std::uint16_t top = std::numeric_limits<std::uint16_t>::max();
  std::uint16_t bottom = 0;
  IndexSet taken{};
  std::size_t changed = 0;
};

// A frame after the first that is written: its rectangle, the keep index
// (absent: plain only) and, with a transparent index, per pixel of the
// rectangle whether it changed (rows of whole bytes, so bands never share a
// byte). Without one, every pixel of a frame is drawn, so what is shown is
// the frame before and a pixel changed where it differs from that.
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
  // Frame 0's records (which no change fills) take the indices of frame 0.
  bool recordFirst;

  bool stopped() const noexcept { return control != nullptr && control->stopRequested(); }
};

std::size_t bandStart(const Job& job, std::size_t band) noexcept {
  return shareEnd(job.input.height, band, job.bands);
}

// Replays the shown canvas of one band over frames [from, to), from frame 0
// on: `canvas` holds the band as shown after frame `from` - 1, and is set
// from frame 0 when `from` is 0. `visit(frame, y, row, shown, canvas)` is
// called per frame after the first and row of the band, and updates
// `canvas` where it is given: with a transparent index, the canvas replayed
// (`shown` itself); without, none, and `shown` is the frame before. False
// when memory ran out or, asked before each frame, the control wants a stop.
template <class Visit>
bool replayBand(const Job& job, std::size_t band, std::vector<std::uint8_t>& canvas, std::size_t from,
                std::size_t to, Visit&& visit) noexcept {
  const std::size_t width = job.input.width;
  const std::size_t top = bandStart(job, band);
  const std::size_t bottom = bandStart(job, band + 1);
  const bool replayed = job.transparent >= 0;
  if (from == 0) {
    if (replayed && !tryAllocate([&] { canvas.resize((bottom - top) * width); })) return false;
    if (!canvas.empty()) std::memcpy(canvas.data(), job.input.images[0].data() + top * width, canvas.size());
    from = 1;
  }
  for (std::size_t frame = from; frame < to; ++frame) {
    if (job.stopped()) return false;
    const std::uint8_t* image = job.input.images[frame].data();
    const std::uint8_t* before = job.input.images[frame - 1].data();
    for (std::size_t y = top; y < bottom; ++y) {
      std::uint8_t* shown = replayed ? canvas.data() + (y - top) * width : nullptr;
      visit(frame, y, image + y * width, replayed ? shown : before + y * width, shown);
    }
  }
  return true;
}

// First pass: where each of frames [from, to) changes what is shown, band
// by band; `canvas` as for replayBand.
bool findChanges(const Job& job, std::size_t band, std::vector<std::uint8_t>& canvas, std::size_t from,
                 std::size_t to) noexcept {
  const std::size_t width = job.input.width;
  const int transparent = job.transparent;
  if (job.recordFirst && from == 0) {
    IndexSet& taken = job.records[band].taken;
    const std::uint8_t* first = job.input.images[0].data();
    for (std::size_t p = bandStart(job, band) * width; p < bandStart(job, band + 1) * width; ++p) {
      taken[first[p] >> 6] |= std::uint64_t{1} << (first[p] & 63);
    }
  }
  // The indices the changed pixels of a frame's band take, a byte each:
  // stores that depend on nothing, where setting bits would chain each on
  // the last; an unchanged pixel stores to the last byte, which no index
  // reads. Folded into the frame's record when the next frame begins.
  constexpr std::size_t kNoIndex = 256;
  std::array<std::uint8_t, kNoIndex + 1> seen{};
  std::size_t seenFrame = 0;
  const auto fold = [&] {
    if (seenFrame == 0) return;
    IndexSet& taken = job.records[seenFrame * job.bands + band].taken;
    for (unsigned index = 0; index < 256; ++index) taken[index >> 6] |= std::uint64_t{seen[index]} << (index & 63);
    seen.fill(0);
    seenFrame = 0;
  };
  const bool replayed = replayBand(job, band, canvas, from, to, [&](std::size_t frame, std::size_t y,
                                                                    const std::uint8_t* row,
                                                                    const std::uint8_t* shown,
                                                                    std::uint8_t* canvas) {
    if (transparent < 0 && std::memcmp(row, shown, width) == 0) return;
    if (frame != seenFrame) fold();
    seenFrame = frame;
    BandRecord& record = job.records[frame * job.bands + band];
    // Without branches on the pixels, whose changes follow no pattern on
    // content that changes everywhere.
    std::size_t first = width;
    std::size_t last = 0;
    std::size_t changed = 0;
    const auto scan = [&](auto replayedCanvas) {
      for (std::size_t x = 0; x < width; ++x) {
        const std::uint8_t index = row[x];
        const bool differs = index != transparent && index != shown[x];
        changed += differs;
        first = first == width && differs ? x : first;
        last = differs ? x : last;
        seen[differs ? index : kNoIndex] = 1;
        // The canvas is `shown`: an unchanged pixel stays as it is.
        if constexpr (replayedCanvas) canvas[x] = index == transparent ? canvas[x] : index;
      }
    };
    if (canvas) {
      scan(std::true_type{});
    } else {
      scan(std::false_type{});
    }
    if (first == width) return;
    record.changed += changed;
    record.left = std::min(record.left, static_cast<std::uint16_t>(first));
    record.right = std::max(record.right, static_cast<std::uint16_t>(last));
    record.top = std::min(record.top, static_cast<std::uint16_t>(y));
    record.bottom = std::max(record.bottom, static_cast<std::uint16_t>(y));
  });
  fold();
  return replayed;
}

// Second pass, with a transparent index: which pixels of each written
// rectangle change. Frames not written change nothing, so only rectangles
// are replayed.
bool markChanges(const Job& job, std::size_t band, std::span<Written> written,
                 std::span<const std::size_t> writtenOf) noexcept {
  const int transparent = job.transparent;
  std::vector<std::uint8_t> canvas;
  return replayBand(job, band, canvas, 0, job.input.images.size(), [&](std::size_t frame, std::size_t y,
                                                                       const std::uint8_t* row,
                                                                       const std::uint8_t* shown,
                                                                       std::uint8_t* canvas) {
    if (writtenOf[frame] == 0) return;
    Written& w = written[writtenOf[frame] - 1];
    const FrameArea& area = w.area;
    if (y < area.top || y >= std::size_t{area.top} + area.height) return;
    std::uint8_t* mask = w.keep ? w.changed.data() + (y - area.top) * w.rowBytes() : nullptr;
    for (std::size_t i = 0; i < area.width; ++i) {
      const std::size_t x = area.left + i;
      const std::uint8_t index = row[x];
      if (index == transparent || index == shown[x]) continue;
      canvas[x] = index;
      if (mask) mask[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    }
  });
}

// Compressed bytes of an image, with a compressor made on first use.
Result<std::size_t, IoError> compressedSize(std::optional<LzwCompressor>& compressor,
                                            std::span<const std::uint8_t> image, std::vector<std::uint8_t>& out,
                                            const LzwOptions& options = {}) {
  if (!compressor) {
    VELMORA_TRY_ASSIGN(created, LzwCompressor::create());
    compressor.emplace(std::move(created));
  }
  out.clear();
  VELMORA_TRY(compressor->compress(image, out, options));
  return out.size();
}

// The first place in [from, end) whose byte is not `value`, or `end`;
// eight bytes at a time.
std::size_t sameUntil(const std::uint8_t* bytes, std::size_t from, std::size_t end, std::uint8_t value) noexcept {
  const std::uint64_t pattern = std::uint64_t{value} * 0x0101010101010101u;
  std::size_t x = from;
  for (; end - x >= 8; x += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + x, 8);
    if (const std::uint64_t other = word ^ pattern; other != 0) {
      const int bits = std::endian::native == std::endian::little ? std::countr_zero(other) : std::countl_zero(other);
      return x + static_cast<std::size_t>(bits) / 8;
    }
  }
  while (x < end && bytes[x] == value) ++x;
  return x;
}

// The forms a frame is tried in: each the shortest run of unchanged pixels
// that becomes transparent, unless it continues a changed pixel's colour;
// kPlain leaves every pixel its own index. In this order, so that a tie
// keeps the earlier.
constexpr std::size_t kPlain = std::numeric_limits<std::size_t>::max();
constexpr std::array<std::size_t, 3> kMinRuns = {kPlain, 1, 8};

// Rectangles up to this many pixels are tried whole; larger ones on a sample
// of their rows, about an eighth of them (at least this many pixels), in
// blocks of whole rows of at least kTrialBlockPixels, spread evenly, so that
// LZW meets strings as long as in the frame.
constexpr std::size_t kTrialPixels = std::size_t{1} << 13;
constexpr std::size_t kTrialShare = 8;
constexpr std::size_t kTrialBlockPixels = 4096;
// A frame is tried in the keep forms only when at least this share of its
// rectangle's pixels is unchanged.
constexpr std::size_t kKeepShare = 4;
// The LZW's clear policy of a frame (a frozen table or not). Frames under
// kPolicyTrialPixels keep the table frozen: they fill it a few times at
// most. Larger ones are compressed frozen on their middle
// kPolicySamplePixels first. A middle that never fills the table is of few
// codes, and the frame keeps it frozen, unless it then comes out more than
// kPolicyMargin times what its middle foretold (its parts differ, and a
// table built on one may not fit the next): then both are made and the
// smaller kept. Otherwise a plain frame is tried both ways on its middle,
// and a frame in a keep form, which repeats its strings around its changes,
// keeps the table frozen (over every source of the benchmark the trial
// chose as much for them).
constexpr std::size_t kPolicyTrialPixels = std::size_t{1} << 16;
constexpr std::size_t kPolicySamplePixels = std::size_t{1} << 16;
constexpr struct {
  std::uint64_t num;
  std::uint64_t den;
} kPolicyMargin = {3, 2};

// Plain or keep for one written frame, whichever a trial finds smaller.
struct Chooser {
  const FrameDiffInput& input;
  const std::array<std::uint8_t, 256>& newIndex;
  bool identity;
  std::optional<std::uint8_t> transparent;  // the animation's, in the written table
  std::optional<LzwCompressor> compressor;
  std::vector<std::uint8_t> trial;
  std::vector<std::uint8_t> compressed;
  std::vector<std::uint8_t> rowChanged;  // per pixel of a row: 1 where it changed
  std::vector<std::uint8_t> image;       // a frame's indices before it is compressed

  // Rows [begin, end) of the rectangle in the form of `minRun`, appended at
  // `out`; rowChanged holds a row of the rectangle.
  void build(const Written& w, std::size_t begin, std::size_t end, std::size_t minRun, std::uint8_t* out) {
    const FrameArea& area = w.area;
    const std::size_t width = area.width;
    const std::uint8_t* image = input.images[w.source].data();
    // Frame 0 is only ever plain.
    const std::uint8_t* before = w.source > 0 ? input.images[w.source - 1].data() : nullptr;
    const bool masked = !w.changed.empty();
    // A copy on the stack: the stores to `out` cannot alias it, so it is not
    // read again after each one.
    const std::array<std::uint8_t, 256> map = newIndex;
    const auto mapped = [&](const std::uint8_t* from, std::size_t count, std::uint8_t* to) {
      if (identity) {
        std::memcpy(to, from, count);
      } else {
        for (std::size_t i = 0; i < count; ++i) to[i] = map[from[i]];
      }
    };
    for (std::size_t y = begin; y < end; ++y, out += width) {
      const std::size_t offset = (std::size_t{area.top} + y) * input.width + area.left;
      const std::uint8_t* row = image + offset;
      // Every pixel its own colour first; then the unchanged runs that
      // become transparent, which are fewer than the runs.
      mapped(row, width, out);
      if (minRun == kPlain) continue;
      const std::uint8_t* shown = before + offset;
      std::uint8_t* const changed = rowChanged.data();
      if (masked) {
        const std::uint8_t* mask = w.changed.data() + y * w.rowBytes();
        for (std::size_t x = 0; x < width; ++x) changed[x] = mask[x / 8] >> (x % 8) & 1;
      } else {
        for (std::size_t x = 0; x < width; ++x) changed[x] = row[x] != shown[x];
      }
      for (std::size_t x = 0; x < width;) {
        if (changed[x]) {
          x = sameUntil(changed, x, width, 1);
          continue;
        }
        const std::size_t runEnd = sameUntil(changed, x, width, 0);
        // The string the run meets: what was written before it (the row
        // before ends where this one starts). After transparent pixels it
        // stays transparent, and so does a run that ends its row when the
        // next row starts unchanged (its transparent pixels then go on
        // there); a flat run of the colour written before it, or of the
        // changed pixel after it, keeps that colour's string going.
        const auto continues = [&] {
          const int before = x > 0 || y > begin ? out[static_cast<std::ptrdiff_t>(x) - 1] : -1;
          if (before == *w.keep) return false;
          if (runEnd == width && y + 1 < area.height && unchangedFrom(w, y + 1, minRun)) return false;
          const bool beside = before == out[x] || (runEnd < width && row[runEnd] == row[x]);
          return beside && sameUntil(row, x, runEnd, row[x]) == runEnd;
        };
        if (runEnd - x >= minRun && !continues()) std::fill(out + x, out + runEnd, *w.keep);
        x = runEnd;
      }
    }
  }

  // Whether row y of the rectangle starts with at least `count` unchanged pixels.
  bool unchangedFrom(const Written& w, std::size_t y, std::size_t count) const noexcept {
    if (count > w.area.width) return false;
    const std::size_t offset = (std::size_t{w.area.top} + y) * input.width + w.area.left;
    for (std::size_t x = 0; x < count; ++x) {
      const bool changed = !w.changed.empty()
                               ? (w.changed[y * w.rowBytes() + x / 8] >> (x % 8) & 1) != 0
                               : input.images[w.source][offset + x] != input.images[w.source - 1][offset + x];
      if (changed) return false;
    }
    return true;
  }

  // The sample's rows: `blocks` blocks of `blockRows` rows each, spread evenly.
  struct Sample {
    std::size_t blocks;
    std::size_t blockRows;
    std::size_t startOf(std::size_t block, std::size_t height) const noexcept {
      return blocks == 1 ? 0 : block * (height - blockRows) / (blocks - 1);
    }
  };

  static Sample sampleOf(const FrameArea& area) noexcept {
    const std::size_t width = area.width;
    const std::size_t height = area.height;
    const std::size_t count = width * height;
    if (count <= kTrialPixels) return {1, height};
    const std::size_t blockRows = std::min(height, (kTrialBlockPixels + width - 1) / width);
    const std::size_t wanted = std::max(kTrialPixels, count / kTrialShare);
    const std::size_t blocks = (wanted + blockRows * width - 1) / (blockRows * width);
    if (blocks * blockRows >= height) return {1, height};
    return {blocks, blockRows};
  }

  Result<std::size_t, IoError> trialSize(const Written& w, const Sample& sample, std::size_t minRun) {
    const std::size_t width = w.area.width;
    if (!tryAllocate([&] {
          trial.resize(sample.blocks * sample.blockRows * width);
          rowChanged.resize(width);
        })) {
      return outOfMemory();
    }
    for (std::size_t block = 0; block < sample.blocks; ++block) {
      const std::size_t top = sample.startOf(block, w.area.height);
      build(w, top, top + sample.blockRows, minRun, trial.data() + block * sample.blockRows * width);
    }
    return compressedSize(compressor, trial, compressed);
  }

  Result<void, IoError> choose(const Written& w, OptimizedFrame& out) {
    const FrameArea& area = w.area;
    std::size_t minRun = kPlain;
    if (w.keep && w.unchanged > 0) {
      const Sample sample = sampleOf(area);
      std::size_t best = std::numeric_limits<std::size_t>::max();
      for (const std::size_t candidate : kMinRuns) {
        VELMORA_TRY_ASSIGN(size, trialSize(w, sample, candidate));
        if (size < best) {
          best = size;
          minRun = candidate;
        }
      }
    }
    out.area = area;
    out.source = w.source;
    out.transparentIndex = minRun == kPlain ? transparent : w.keep;
    out.whole = minRun == kPlain && area == FrameArea{0, 0, input.width, input.height};
    const std::size_t pixels = std::size_t{area.width} * area.height;
    if (out.whole && (!input.compress || identity)) {
      if (input.compress) return compressFrame(indicesOf(out, input.images), out.data, true);
      return {};
    }
    std::vector<std::uint8_t>& indices = input.compress ? image : out.indices;
    if (!tryAllocate([&] {
          indices.resize(pixels);
          rowChanged.resize(area.width);
        })) {
      return outOfMemory();
    }
    if (pixels > 0) build(w, 0, area.height, minRun, indices.data());
    if (!input.compress) return {};
    return compressFrame(indices, out.data, minRun == kPlain);
  }

  // The frame's data, without loss, under its clear policy (see
  // kPolicyTrialPixels); `plain`: the frame is in the plain form.
  Result<void, IoError> compressFrame(std::span<const std::uint8_t> image, std::vector<std::uint8_t>& data,
                                      bool plain) {
    LzwOptions options;
    options.frozenTable = true;
    if (image.size() >= kPolicyTrialPixels) {
      const std::span<const std::uint8_t> middle =
          image.subspan((image.size() - kPolicySamplePixels) / 2, kPolicySamplePixels);
      VELMORA_TRY_ASSIGN(frozen, compressedSize(compressor, middle, compressed, options));
      if (!compressor->filledTable()) {
        Result<void, IoError> done = compressImageData(compressor, image, data, options);
        // 64-bit: a frame's bytes times its pixels.
        const std::uint64_t foretold = std::uint64_t{frozen} * image.size() / middle.size();
        if (!done || !compressor->filledTable() ||
            std::uint64_t{data.size()} * kPolicyMargin.den <= foretold * kPolicyMargin.num) {
          return done;
        }
        done = compressImageData(compressor, image, compressed);
        if (done && compressed.size() < data.size()) data.swap(compressed);
        return done;
      }
      if (plain) {
        VELMORA_TRY_ASSIGN(emptied, compressedSize(compressor, middle, compressed));
        options.frozenTable = frozen < emptied;
      }
    }
    return compressImageData(compressor, image, data, options);
  }
};

// The lowest index below `limit` not in the set.
std::optional<std::uint8_t> freeIndex(const IndexSet& taken, unsigned limit) noexcept {
  for (unsigned index = 0; index < std::min(limit, 256u); ++index) {
    if ((taken[index >> 6] >> (index & 63) & 1) == 0) return static_cast<std::uint8_t>(index);
  }
  return std::nullopt;
}

void addIndex(IndexSet& set, std::uint8_t index) noexcept { set[index >> 6] |= std::uint64_t{1} << (index & 63); }
bool hasIndex(const IndexSet& set, unsigned index) noexcept { return (set[index >> 6] >> (index & 63) & 1) != 0; }

// The entries a colour table of `colours` colours has.
unsigned tableEntriesFor(std::size_t colours) noexcept {
  return static_cast<unsigned>(std::bit_ceil(std::clamp<std::size_t>(colours, 2, 256)));
}

// The table of the indices whose `frames` (how many frames write them) is
// above 0, most written first, then in the palette's order, one entry per
// colour but the transparent one's own. So a frame that writes only its
// changes takes low indices and gets short codes: its minimum code size
// follows its largest index.
void makeColourTable(const FrameDiffInput& input, const std::array<std::size_t, 256>& frames,
                     ColourTable& table) noexcept {
  const std::size_t paletteEntries = input.palette.size() / 3;
  const auto colourOf = [&](unsigned index) {
    std::array<std::uint8_t, 3> rgb{};
    if (index < paletteEntries) std::memcpy(rgb.data(), input.palette.data() + 3 * index, 3);
    return rgb;
  };
  std::array<std::uint8_t, 256> order;
  for (unsigned index = 0; index < 256; ++index) {
    order[index] = static_cast<std::uint8_t>(index);
    table.newIndex[index] = static_cast<std::uint8_t>(index);
  }
  std::stable_sort(order.begin(), order.end(), [&](std::uint8_t a, std::uint8_t b) { return frames[a] > frames[b]; });
  std::array<std::array<std::uint8_t, 3>, 256> colours;
  std::size_t count = 0;
  table.transparentIndex.reset();
  for (const unsigned index : order) {
    if (frames[index] == 0) break;
    const std::array<std::uint8_t, 3> rgb = colourOf(index);
    const bool transparent = input.transparentIndex == index;
    std::size_t at = count;
    if (!transparent) {
      for (std::size_t k = 0; k < count; ++k) {
        if (colours[k] == rgb && table.transparentIndex != k) {
          at = k;
          break;
        }
      }
    }
    if (at == count) colours[count++] = rgb;
    table.newIndex[index] = static_cast<std::uint8_t>(at);
    if (transparent) table.transparentIndex = static_cast<std::uint8_t>(at);
  }
  table.identity = true;
  for (unsigned index = 0; index < 256; ++index) {
    if (frames[index] > 0 && table.newIndex[index] != index) table.identity = false;
  }
  table.palette.resize(count * 3);  // at most 768 bytes, reserved by the caller
  for (std::size_t k = 0; k < count; ++k) std::memcpy(table.palette.data() + 3 * k, colours[k].data(), 3);
}

}  // namespace

void mapWholeFrames(std::span<std::vector<std::uint8_t>> images, std::span<const OptimizedFrame> plan,
                    const ColourTable& table, Parts parts) {
  if (table.identity) return;
  // A copy of the map on each task's stack: the byte stores cannot alias it,
  // so it is not read again after each one.
  ThreadPool::shared().forEachRange(plan.size(), parts.count, [&](std::size_t begin, std::size_t end) {
    const std::array<std::uint8_t, 256> newIndex = table.newIndex;
    for (std::size_t f = begin; f < end; ++f) {
      if (!plan[f].whole || !plan[f].data.empty()) continue;
      std::uint8_t* const image = images[plan[f].source].data();
      const std::size_t count = std::size_t{plan[f].area.width} * plan[f].area.height;
      for (std::size_t p = 0; p < count; ++p) image[p] = newIndex[image[p]];
    }
  });
}

struct FrameDiffer::State {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::optional<std::uint8_t> transparentIndex;
  std::size_t frameCount = 0;
  bool recordFirst = false;
  Parts parts = Parts::of(1);
  std::size_t bands = 1;
  std::vector<BandRecord> records;
  // Per band, with a transparent index: the band as shown after the last frame added.
  std::vector<std::vector<std::uint8_t>> canvases;
  std::size_t added = 0;
  std::optional<IoError> failure;  // the first; no frame is added after it
};

FrameDiffer::FrameDiffer(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
FrameDiffer::FrameDiffer(FrameDiffer&&) noexcept = default;
FrameDiffer& FrameDiffer::operator=(FrameDiffer&&) noexcept = default;
FrameDiffer::~FrameDiffer() = default;

Result<FrameDiffer, IoError> FrameDiffer::create(std::uint16_t width, std::uint16_t height,
                                                 std::optional<std::uint8_t> transparentIndex,
                                                 std::size_t frameCount, bool colourTable, Parts parts) {
  std::unique_ptr<State> state(new (std::nothrow) State());
  if (!state) return outOfMemory();
  state->width = width;
  state->height = height;
  state->transparentIndex = transparentIndex;
  state->frameCount = frameCount;
  state->recordFirst = colourTable;
  state->parts = parts;
  state->bands = std::max<std::size_t>(1, std::min<std::size_t>({parts.count, height, ThreadPool::kMaxParts}));
  if (!tryAllocate([&] {
        state->records.resize(frameCount * state->bands);
        state->canvases.resize(state->bands);
      })) {
    return outOfMemory();
  }
  return FrameDiffer(std::move(state));
}

std::size_t FrameDiffer::added() const noexcept { return state_->added; }

void FrameDiffer::add(std::span<const std::vector<std::uint8_t>> images, std::size_t end,
                      FinishControl* control) noexcept {
  State& s = *state_;
  end = std::min(end, s.frameCount);
  if (s.failure || end <= s.added) return;
  // 64-bit: 65535 x 65535 does not fit a 32-bit size_t, but an image that
  // holds it does.
  const std::uint64_t canvas = std::uint64_t{s.width} * s.height;
  for (std::size_t frame = s.added; frame < end; ++frame) {
    if (images[frame].size() < canvas) {
      s.failure = IoError::of(IoErrorKind::FrameTooSmall);
      return;
    }
  }
  // A canvas without pixels changes nothing (and its images may have no
  // storage at all).
  if (canvas > 0) {
    FrameDiffInput input;
    input.images = images;
    input.width = s.width;
    input.height = s.height;
    input.transparentIndex = s.transparentIndex;
    const Job job{input, s.bands, s.transparentIndex ? int{*s.transparentIndex} : -1, s.records, control,
                  s.recordFirst};
    std::atomic<bool> failed = false;
    const std::size_t from = s.added;
    ThreadPool::shared().forEachRange(s.bands, s.bands, [&](std::size_t begin, std::size_t last) {
      for (std::size_t band = begin; band < last; ++band) {
        if (!findChanges(job, band, s.canvases[band], from, end)) failed = true;
      }
    });
    // A band that stopped fails like one out of memory; a stop is told apart here.
    if (failed) {
      s.failure = IoError::of(job.stopped() ? IoErrorKind::Stopped : IoErrorKind::OutOfMemory);
      return;
    }
  }
  s.added = end;
}

Result<std::vector<OptimizedFrame>, IoError> optimizeFrames(const FrameDiffInput& input, Parts parts,
                                                            FinishControl* control, ColourTable* table) {
  if (input.images.empty()) return std::vector<OptimizedFrame>();
  VELMORA_TRY_ASSIGN(differ, FrameDiffer::create(input.width, input.height, input.transparentIndex,
                                                 input.images.size(), table != nullptr, parts));
  differ.add(input.images, input.images.size(), control);
  return differ.finish(input, control, table);
}

Result<std::vector<OptimizedFrame>, IoError> FrameDiffer::finish(const FrameDiffInput& input, FinishControl* control,
                                                                 ColourTable* table) {
  State& s = *state_;
  if (s.failure) return fail(*s.failure);
  const std::size_t frameCount = input.images.size();
  std::vector<OptimizedFrame> frames;
  if (frameCount == 0) return frames;
  const std::uint64_t canvas = std::uint64_t{input.width} * input.height;
  const Parts parts = s.parts;
  const std::size_t bands = s.bands;
  std::vector<BandRecord>& records = s.records;
  const Job job{input, bands, input.transparentIndex ? int{*input.transparentIndex} : -1, records, control,
                s.recordFirst};
  const auto failure = [&] {
    return fail(IoError::of(job.stopped() ? IoErrorKind::Stopped : IoErrorKind::OutOfMemory));
  };
  const bool pixels = canvas > 0;
  std::atomic<bool> failed = false;

  // The indices written: frame 0's, the changes', and the transparent one,
  // which keeps what is shown.
  std::array<std::uint8_t, 256> identity;
  for (unsigned index = 0; index < 256; ++index) identity[index] = static_cast<std::uint8_t>(index);
  const std::array<std::uint8_t, 256>& newIndex = table ? table->newIndex : identity;
  std::optional<std::uint8_t> transparent = input.transparentIndex;
  unsigned tableEntries = input.tableEntries;
  std::optional<std::uint8_t> spare;  // one past the table's colours, for a frame without a free index
  if (table && !pixels) {
    // Nothing is written: the palette as it is, as a stream writes it.
    if (!tryAllocate([&] { table->palette.assign(input.palette.begin(), input.palette.end()); })) {
      return outOfMemory();
    }
    table->transparentIndex = input.transparentIndex;
    table->newIndex = identity;
    table->identity = true;
  } else if (table) {
    // Frame 0's records hold its indices; the transparent one every frame may write.
    std::array<std::size_t, 256> written{};
    for (std::size_t frame = 0; frame < frameCount; ++frame) {
      IndexSet taken{};
      for (std::size_t band = 0; band < bands; ++band) {
        for (std::size_t word = 0; word < taken.size(); ++word) taken[word] |= records[frame * bands + band].taken[word];
      }
      for (unsigned index = 0; index < 256; ++index) written[index] += hasIndex(taken, index) ? 1 : 0;
    }
    if (transparent) written[*transparent] = frameCount + 1;
    if (!tryAllocate([&] { table->palette.reserve(3 * 257); })) return outOfMemory();
    makeColourTable(input, written, *table);
    transparent = table->transparentIndex;
    const std::size_t colours = table->palette.size() / 3;
    tableEntries = tableEntriesFor(colours);
    if (!transparent && colours < std::min(input.colors, 256u)) spare = static_cast<std::uint8_t>(colours);
  }

  // Which frames are written, and the rectangle and keep index of each:
  // frame 0 whole and plain.
  std::vector<Written> written;
  std::vector<std::size_t> writtenOf;  // per frame: its place in `written` + 1, or 0
  if (!tryAllocate([&] {
        frames.reserve(frameCount);
        written.reserve(frameCount);
        writtenOf.assign(frameCount, 0);
        frames.emplace_back();
        written.emplace_back();
      })) {
    return outOfMemory();
  }
  written[0].area = {0, 0, input.width, input.height};
  writtenOf[0] = 1;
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
      merged.changed += r.changed;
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
    const std::size_t area = std::size_t{w.area.width} * w.area.height;
    w.unchanged = area - std::min(area, merged.changed);
    // A few unchanged pixels among changed ones cannot pay for a trial.
    if (w.unchanged < area / kKeepShare) {
      w.keep.reset();
    } else if (transparent) {
      w.keep = transparent;
    } else {
      IndexSet taken{};
      for (unsigned index = 0; index < 256; ++index) {
        if (hasIndex(merged.taken, index)) addIndex(taken, newIndex[index]);
      }
      w.keep = freeIndex(taken, tableEntries);
      if (!w.keep) w.keep = spare;
    }
    if (w.keep && job.transparent >= 0 &&
        !tryAllocate([&] { w.changed.resize(w.rowBytes() * w.area.height); })) {
      return outOfMemory();
    }
    anyKeep = anyKeep || w.keep.has_value();
    written.push_back(std::move(w));
    writtenOf[frame] = written.size();
    frames.emplace_back();
    frames.back().delay = delayOf(frame);
  }

  if (anyKeep && pixels && job.transparent >= 0) {
    ThreadPool::shared().forEachRange(bands, bands, [&](std::size_t begin, std::size_t end) {
      for (std::size_t band = begin; band < end; ++band) {
        if (!markChanges(job, band, written, writtenOf)) failed = true;
      }
    });
    if (failed) return failure();
  }
  records = {};

  // Whoever is free takes the next frame: frames differ in cost by their
  // rectangles. Each frame's result is its own, so the cut changes nothing.
  std::vector<std::optional<IoError>> failures;
  if (!tryAllocate([&] { failures.resize(written.size()); })) return outOfMemory();
  std::atomic<std::size_t> next{0};
  const std::size_t slots = std::min(parts.count, written.size());
  ThreadPool::shared().forEachRange(slots, slots, [&](std::size_t, std::size_t) {
    Chooser chooser{input, newIndex, !table || table->identity, transparent, std::nullopt, {}, {}, {}, {}};
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < written.size();) {
      if (job.stopped()) {
        failures[i] = IoError::of(IoErrorKind::Stopped);
        return;
      }
      const auto chosen = chooser.choose(written[i], frames[i]);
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
  // The spare entry, black, only when a frame takes it.
  if (spare && std::any_of(frames.begin(), frames.end(),
                           [&](const OptimizedFrame& f) { return f.transparentIndex == spare; })) {
    table->palette.insert(table->palette.end(), 3, 0);  // within the capacity reserved
  }
  return frames;
}

}  // namespace velmora

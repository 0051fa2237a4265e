#include "convert/quality_quantizer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>

#include "base/allocate.h"
#include "base/cpu_features.h"

namespace velmora {
namespace quality {
namespace {

Unexpected<EncodeError> outOfMemory() { return fail(EncodeError::of(EncodeErrorKind::OutOfMemory)); }

constexpr std::uint64_t kMaxPixels = (std::uint64_t{1} << 40) - 1;  // a count's field
constexpr unsigned kCountBits = 40;
constexpr std::uint64_t kCountMask = (std::uint64_t{1} << kCountBits) - 1;

std::uint32_t channel(std::uint32_t key, unsigned shift) noexcept { return key >> shift & 0xFF; }

// The key of the same colour `shift` levels coarser.
std::uint32_t coarser(std::uint32_t key, unsigned shift) noexcept {
  if (shift == 0) return key;
  return channel(key, 16) >> shift << 16 | channel(key, 8) >> shift << 8 | channel(key, 0) >> shift;
}

// Open-addressing map from a key at the table's level to a pixel count (and,
// above level 0, the colour sums; at level 0 the key is the colour, so the
// sums follow from the count). A slot word holds key << 40 | count, never 0
// when occupied.
class CellTable {
 public:
  bool init(std::size_t limit) noexcept {
    limit_ = limit;
    return rebuild(kInitialBits, 0);
  }

  unsigned level() const noexcept { return level_; }

  // `count` pixels whose key at level `from` (at most this table's level) is
  // `key`, with their colour sums. False when memory ran out.
  bool add(std::uint32_t key, unsigned from, std::uint64_t count, std::uint64_t red, std::uint64_t green,
           std::uint64_t blue) noexcept {
    for (;;) {
      const std::uint32_t own = coarser(key, level_ - from);
      std::size_t slot = find(own);
      if (words_[slot] == 0) {
        if (count_ >= (level_ == 0 ? limit_ : kCoarseCells)) {
          if (!coarsen(level_ + 1)) return false;
          continue;
        }
        if ((count_ + 1) * 2 > mask_ + 1) {
          if (!rebuild(bits_ + 1, level_)) return false;
          slot = find(own);
        }
        words_[slot] = std::uint64_t{own} << kCountBits;
        ++count_;
      }
      words_[slot] += count;
      if (level_ > 0) {
        sums_[3 * slot] += red;
        sums_[3 * slot + 1] += green;
        sums_[3 * slot + 2] += blue;
      }
      return true;
    }
  }

  bool addPixels(std::uint32_t colour, std::uint64_t count) noexcept {
    return add(colour, 0, count, count * channel(colour, 16), count * channel(colour, 8),
               count * channel(colour, 0));
  }

  std::size_t size() const noexcept { return count_; }

  // Takes in every entry of `other`, first coarsening to its level.
  bool merge(const CellTable& other) noexcept {
    if (other.level_ > level_ && !coarsen(other.level_)) return false;
    // Slot order is hash order: entries of a larger table of the same level
    // would land in runs on this one's home slots, each probing past the
    // last. As large a table first spreads them as they were.
    if (other.level_ == level_ && other.bits_ > bits_ && !rebuild(other.bits_, level_)) return false;
    for (std::size_t slot = 0; slot <= other.mask_; ++slot) {
      const std::uint64_t word = other.words_[slot];
      if (word == 0) continue;
      const HistogramEntry entry = other.entryAt(slot);
      if (!add(entry.key, other.level_, entry.count, entry.red, entry.green, entry.blue)) return false;
    }
    return true;
  }

  // The entries sorted by key: a radix sort, a byte of the key per pass.
  bool extract(std::vector<HistogramEntry>& out) const noexcept {
    std::vector<HistogramEntry> other;
    if (!tryAllocate([&] {
          out.resize(count_);
          other.resize(count_);
        })) {
      return false;
    }
    std::size_t filled = 0;
    for (std::size_t slot = 0; slot <= mask_; ++slot) {
      if (words_[slot] != 0) other[filled++] = entryAt(slot);
    }
    for (unsigned shift = 0; shift < 24; shift += 8) {
      std::array<std::size_t, 257> starts{};
      for (const HistogramEntry& e : other) ++starts[(e.key >> shift & 0xFF) + 1];
      for (std::size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
      for (const HistogramEntry& e : other) out[starts[e.key >> shift & 0xFF]++] = e;
      if (shift < 16) out.swap(other);
    }
    return true;
  }

 private:
  static constexpr unsigned kInitialBits = 12;
  static constexpr unsigned kCoarseBits = 16;  // twice kCoarseCells slots
  static_assert(std::size_t{1} << kCoarseBits == 2 * kCoarseCells);

  std::size_t find(std::uint32_t key) const noexcept {
    // Fibonacci hashing: the product's top bits mix every channel.
    std::size_t slot = static_cast<std::size_t>((key * 0x9E3779B1u) >> (32 - bits_));
    for (;; slot = (slot + 1) & mask_) {
      const std::uint64_t word = words_[slot];
      if (word == 0 || word >> kCountBits == key) return slot;
    }
  }

  HistogramEntry entryAt(std::size_t slot) const noexcept {
    const std::uint64_t word = words_[slot];
    const auto key = static_cast<std::uint32_t>(word >> kCountBits);
    const std::uint64_t count = word & kCountMask;
    if (level_ == 0) {
      return {key, count, count * channel(key, 16), count * channel(key, 8), count * channel(key, 0)};
    }
    return {key, count, sums_[3 * slot], sums_[3 * slot + 1], sums_[3 * slot + 2]};
  }

  // Moves to the first level from `atLeast` on where the entries fit in
  // kCoarseCells cells (counted on a bitmap of the level's cells, at most
  // 256 KiB), into a table sized for that many. Every level passed over
  // overflows here, so it overflows for the whole animation too.
  bool coarsen(unsigned atLeast) noexcept {
    unsigned level = atLeast;
    std::vector<std::uint64_t> seen;
    for (;; ++level) {
      const unsigned bits = 8 - level;  // per channel
      const std::size_t cells = std::size_t{1} << (3 * bits);
      if (cells <= kCoarseCells) break;
      if (!tryAllocate([&] { seen.assign(cells / 64, 0); })) return false;
      std::size_t distinct = 0;
      for (std::size_t slot = 0; slot <= mask_; ++slot) {
        if (words_[slot] == 0) continue;
        const std::uint32_t key = coarser(static_cast<std::uint32_t>(words_[slot] >> kCountBits), level - level_);
        const std::size_t cell = std::size_t{channel(key, 16)} << (2 * bits) | std::size_t{channel(key, 8)} << bits |
                                 channel(key, 0);
        const std::uint64_t bit = std::uint64_t{1} << (cell & 63);
        if ((seen[cell >> 6] & bit) == 0) ++distinct;
        seen[cell >> 6] |= bit;
      }
      if (distinct <= kCoarseCells) break;
    }
    return rebuild(kCoarseBits, level);
  }

  // Moves every entry into a table of 2^bits slots at `level`; entries that
  // fall into one cell merge, so the count never grows.
  bool rebuild(unsigned bits, unsigned level) noexcept {
    const std::size_t capacity = std::size_t{1} << bits;
    std::unique_ptr<std::uint64_t[]> words(new (std::nothrow) std::uint64_t[capacity]());
    std::unique_ptr<std::uint64_t[]> sums;
    if (level > 0) sums.reset(new (std::nothrow) std::uint64_t[3 * capacity]());
    if (!words || (level > 0 && !sums)) return false;
    CellTable old;
    old.words_ = std::move(words_);
    old.sums_ = std::move(sums_);
    old.mask_ = mask_;
    old.level_ = level_;
    words_ = std::move(words);
    sums_ = std::move(sums);
    bits_ = bits;
    mask_ = capacity - 1;
    level_ = level;
    count_ = 0;
    if (!old.words_) return true;
    for (std::size_t slot = 0; slot <= old.mask_; ++slot) {
      if (old.words_[slot] == 0) continue;
      const HistogramEntry entry = old.entryAt(slot);
      const std::uint32_t own = coarser(entry.key, level - old.level_);
      const std::size_t at = find(own);
      if (words_[at] == 0) {
        words_[at] = std::uint64_t{own} << kCountBits;
        ++count_;
      }
      words_[at] += entry.count;
      if (level > 0) {
        sums_[3 * at] += entry.red;
        sums_[3 * at + 1] += entry.green;
        sums_[3 * at + 2] += entry.blue;
      }
    }
    return true;
  }

  std::unique_ptr<std::uint64_t[]> words_;
  std::unique_ptr<std::uint64_t[]> sums_;  // 3 per slot, above level 0
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
  std::size_t limit_ = 0;
  unsigned bits_ = 0;
  unsigned level_ = 0;
};

struct Piece {
  CellTable table;
  bool transparent = false;
  bool failed = false;
};

struct ScanInput {
  std::span<const RgbaFrame> frames;
  std::size_t positions;  // the largest pixel count
  std::size_t positionParts;
  std::size_t frameParts;
  std::uint8_t alphaThreshold;
  std::size_t cellLimit;
  FinishControl* control;  // asked once a frame whether to stop
};

// Adds colours as they end, consecutive ones of one colour at once.
class RunAdder {
 public:
  RunAdder(Piece& piece, std::uint8_t alphaThreshold) noexcept : piece_(piece), threshold_(alphaThreshold) {}

  // `count` more frames of the pixel's colour. False when memory ran out.
  bool add(const std::uint8_t* pixel, std::uint64_t count) noexcept {
    if (pixel[3] < threshold_) {
      piece_.transparent = true;
      return true;
    }
    const std::uint32_t colour = std::uint32_t{pixel[0]} << 16 | std::uint32_t{pixel[1]} << 8 | pixel[2];
    if (count_ != 0 && colour == colour_) {
      count_ += count;
      return true;
    }
    if (!flush()) return false;
    colour_ = colour;
    count_ = count;
    return true;
  }

  bool flush() noexcept {
    if (count_ != 0 && !piece_.table.addPixels(colour_, count_)) return false;
    count_ = 0;
    return true;
  }

 private:
  Piece& piece_;
  std::uint8_t threshold_;
  std::uint32_t colour_ = 0;
  std::uint64_t count_ = 0;
};

// One piece: pixel positions [from, to) through frames [first, last). Each
// position's colour is added once per run of frames it lasts, so a block of
// pixels that did not change since the frame before costs one comparison.
// A frame holds the positions below its pixel count.
void scan(const ScanInput& input, std::size_t piece, Piece& out) noexcept {
  const std::size_t positionPart = piece % input.positionParts;
  const std::size_t framePart = piece / input.positionParts;
  const std::size_t from = shareEnd(input.positions, positionPart, input.positionParts);
  const std::size_t to = shareEnd(input.positions, positionPart + 1, input.positionParts);
  const std::size_t first = shareEnd(input.frames.size(), framePart, input.frameParts);
  const std::size_t last = shareEnd(input.frames.size(), framePart + 1, input.frameParts);
  std::vector<std::uint32_t> since;  // per position: the frame its run started in
  if (!out.table.init(input.cellLimit) || !tryAllocate([&] { since.resize(to - from); })) {
    out.failed = true;
    return;
  }
  RunAdder adder(out, input.alphaThreshold);
  const auto present = [&](std::size_t f) { return std::clamp(input.frames[f].pixelCount, from, to) - from; };
  const auto pixelOf = [&](std::size_t f, std::size_t j) { return input.frames[f].pixels + 4 * (from + j); };
  constexpr std::size_t kBlock = 64;
  std::size_t before = 0;  // positions present in the frame before
  for (std::size_t f = first; f < last; ++f) {
    // A stop ends the piece as a failure; the caller tells the two apart.
    if (input.control != nullptr && input.control->stopRequested()) {
      out.failed = true;
      return;
    }
    const std::size_t now = present(f);
    const std::size_t common = std::min(before, now);
    const auto frameNumber = static_cast<std::uint32_t>(f);
    bool ok = true;
    for (std::size_t j = 0; j < common && ok;) {
      if (j + kBlock <= common && std::memcmp(pixelOf(f, j), pixelOf(f - 1, j), 4 * kBlock) == 0) {
        j += kBlock;
        continue;
      }
      for (const std::size_t end = std::min(common, j + kBlock); j < end && ok; ++j) {
        if (std::memcmp(pixelOf(f, j), pixelOf(f - 1, j), 4) == 0) continue;
        ok = adder.add(pixelOf(f - 1, j), frameNumber - since[j]);
        since[j] = frameNumber;
      }
    }
    for (std::size_t j = common; j < before && ok; ++j) ok = adder.add(pixelOf(f - 1, j), frameNumber - since[j]);
    for (std::size_t j = common; j < now; ++j) since[j] = frameNumber;
    if (!ok) {
      out.failed = true;
      return;
    }
    before = now;
  }
  for (std::size_t j = 0; j < before; ++j) {
    if (!adder.add(pixelOf(last - 1, j), static_cast<std::uint32_t>(last) - since[j])) {
      out.failed = true;
      return;
    }
  }
  if (!adder.flush()) out.failed = true;
}

// Halves the pieces with the pool's join, then merges the right half's
// table into the left's.
void buildPiece(const ScanInput& input, std::size_t begin, std::size_t end, Piece& out) noexcept {
  if (end - begin == 1) {
    scan(input, begin, out);
    return;
  }
  const std::size_t middle = begin + (end - begin) / 2;
  Piece right;
  ThreadPool::shared().join([&] { buildPiece(input, begin, middle, out); },
                            [&] { buildPiece(input, middle, end, right); });
  if (out.failed || right.failed) {
    out.failed = true;
    return;
  }
  // The smaller table into the larger: the sums are the same either way.
  if (right.table.size() > out.table.size()) std::swap(out.table, right.table);
  if (!out.table.merge(right.table)) {
    out.failed = true;
    return;
  }
  out.transparent = out.transparent || right.transparent;
}

}  // namespace

Result<Histogram, EncodeError> buildHistogram(std::span<const RgbaFrame> frames, std::uint8_t alphaThreshold,
                                              Parts parts, std::size_t cellLimit, FinishControl* control) {
  // Frame numbers are kept in 32 bits, counts in 40.
  if (frames.size() > UINT32_MAX) return fail(EncodeError::of(EncodeErrorKind::ArgumentTooLarge));
  std::uint64_t total = 0;
  std::size_t positions = 0;
  for (const RgbaFrame& frame : frames) {
    if (frame.pixelCount > kMaxPixels - total) return fail(EncodeError::of(EncodeErrorKind::ArgumentTooLarge));
    total += frame.pixelCount;
    positions = std::max(positions, frame.pixelCount);
  }
  // Pieces of at least 2^20 pixels: each holds a table of up to a few MiB,
  // and below that one costs more than it saves. Ranges of positions first
  // (at least 16384 a piece), then ranges of frames for the parts left.
  const std::size_t partCount = static_cast<std::size_t>(
      std::min<std::uint64_t>({parts.count, ThreadPool::kMaxParts, std::max<std::uint64_t>(1, total >> 20)}));
  const std::size_t positionParts = std::max<std::size_t>(1, std::min(partCount, positions / 16384));
  const std::size_t frameParts =
      std::max<std::size_t>(1, std::min(partCount / positionParts, frames.size()));
  const ScanInput input{frames, positions, positionParts, frameParts, alphaThreshold,
                        std::max(cellLimit, kCoarseCells), control};
  Histogram histogram;
  if (frames.empty()) return histogram;
  Piece whole;
  buildPiece(input, 0, positionParts * frameParts, whole);
  if (control != nullptr && control->stopRequested()) return fail(EncodeError::of(EncodeErrorKind::Stopped));
  if (whole.failed) return outOfMemory();
  histogram.level = whole.table.level();
  histogram.transparent = whole.transparent;
  if (!whole.table.extract(histogram.entries)) return outOfMemory();
  return histogram;
}

namespace {

// Colours in sixteenths of a level.
struct FixedColour {
  std::int32_t red;
  std::int32_t green;
  std::int32_t blue;
};

std::int32_t squaredDistance(const FixedColour& a, const FixedColour& b) noexcept {
  const std::int32_t dr = a.red - b.red;
  const std::int32_t dg = a.green - b.green;
  const std::int32_t db = a.blue - b.blue;
  return dr * dr + dg * dg + db * db;
}

// sum / count rounded, in `scale`ths of a level.
std::int32_t roundedMean(std::uint64_t sum, std::uint64_t count, std::uint64_t scale) noexcept {
  return static_cast<std::int32_t>((2 * scale * sum + count) / (2 * count));
}

FixedColour fixedMean(std::uint64_t count, std::uint64_t red, std::uint64_t green, std::uint64_t blue) noexcept {
  return {roundedMean(red, count, 16), roundedMean(green, count, 16), roundedMean(blue, count, 16)};
}

// Wu's quantiser ("Efficient statistical computations for optimal color
// quantization", Graphics Gems II, 1991) on 32 levels a channel: cumulative
// moments over a 33^3 grid (index 0 is the empty border), boxes cut where the
// sum of squared means of both halves is largest, the box of largest variance
// cut next.
class WuCuts {
 public:
  bool init(std::span<const HistogramEntry> entries) noexcept {
    if (!tryAllocate([&] {
          moments_.resize(kCells);
          boxOfCell_.resize(kCells);
        })) {
      return false;
    }
    for (const HistogramEntry& e : entries) {
      const auto mean = [&](std::uint64_t sum) { return static_cast<std::int64_t>(roundedMean(sum, e.count, 1)); };
      const std::int64_t r = mean(e.red);
      const std::int64_t g = mean(e.green);
      const std::int64_t b = mean(e.blue);
      Moment& m = moments_[cellOf(e)];
      const auto count = static_cast<std::int64_t>(e.count);
      m.weight += count;
      m.red += static_cast<std::int64_t>(e.red);
      m.green += static_cast<std::int64_t>(e.green);
      m.blue += static_cast<std::int64_t>(e.blue);
      m.square += count * (r * r + g * g + b * b);
    }
    // Every cell becomes the sum of the box from the origin to it, in one
    // pass: `line` sums a row of blue, `area` the rows of this red slice so
    // far (integer sums, so any order gives the same).
    std::array<Moment, kSide> area;
    for (std::size_t r = 1; r < kSide; ++r) {
      area.fill(Moment{});
      for (std::size_t g = 1; g < kSide; ++g) {
        Moment line;
        for (std::size_t b = 1; b < kSide; ++b) {
          line += moments_[at(r, g, b)];
          area[b] += line;
          Moment sum = moments_[at(r - 1, g, b)];
          sum += area[b];
          moments_[at(r, g, b)] = sum;
        }
      }
    }
    return true;
  }

  // The grid cell of an entry's mean colour.
  static std::size_t cellOf(const HistogramEntry& e) noexcept {
    const auto level = [&](std::uint64_t sum) { return static_cast<std::size_t>(roundedMean(sum, e.count, 1)) >> 3; };
    return at(level(e.red) + 1, level(e.green) + 1, level(e.blue) + 1);
  }

  // The box an entry fell into, after cut.
  std::uint8_t boxOf(const HistogramEntry& e) const noexcept { return boxOfCell_[cellOf(e)]; }

  // At most `wanted` (at most 256) box means, fewer when no box can be cut
  // further.
  bool cut(std::size_t wanted, std::vector<FixedColour>& means) noexcept {
    std::vector<Box> boxes;
    std::vector<double> variances;
    if (!tryAllocate([&] {
          boxes.resize(wanted);
          variances.resize(wanted);
        })) {
      return false;
    }
    boxes[0] = {{0, 0, 0}, {kSide - 1, kSide - 1, kSide - 1}};
    std::size_t made = 1;
    std::size_t next = 0;
    while (made < wanted) {
      if (split(boxes[next], boxes[made])) {
        variances[next] = variance(boxes[next]);
        variances[made] = variance(boxes[made]);
        ++made;
      } else {
        variances[next] = 0;
      }
      next = largestFirst(std::span(variances).first(made));
      if (variances[next] <= 0) break;
    }
    if (!tryAllocate([&] { means.reserve(made); })) return false;
    for (std::size_t i = 0; i < made; ++i) {
      const Box& box = boxes[i];
      // A run of blue at a time (a byte store would make the compiler reload
      // the vector's pointer for every cell).
      std::uint8_t* const cells = boxOfCell_.data();
      for (std::size_t r = box.lo[0] + 1; r <= box.hi[0]; ++r)
        for (std::size_t g = box.lo[1] + 1; g <= box.hi[1]; ++g)
          std::fill(cells + at(r, g, box.lo[2] + 1), cells + at(r, g, box.hi[2]) + 1, static_cast<std::uint8_t>(i));
      const Moment m = volume(box);
      const auto count = static_cast<std::uint64_t>(m.weight);
      means.push_back(fixedMean(count, static_cast<std::uint64_t>(m.red), static_cast<std::uint64_t>(m.green),
                                static_cast<std::uint64_t>(m.blue)));
    }
    return true;
  }

 private:
  static constexpr std::size_t kSide = 33;
  static constexpr std::size_t kCells = kSide * kSide * kSide;

  struct Moment {
    std::int64_t weight = 0;
    std::int64_t red = 0;
    std::int64_t green = 0;
    std::int64_t blue = 0;
    std::int64_t square = 0;

    Moment& operator+=(const Moment& o) noexcept {
      weight += o.weight;
      red += o.red;
      green += o.green;
      blue += o.blue;
      square += o.square;
      return *this;
    }
    Moment& operator-=(const Moment& o) noexcept {
      weight -= o.weight;
      red -= o.red;
      green -= o.green;
      blue -= o.blue;
      square -= o.square;
      return *this;
    }
  };

  // The first of the largest values: the largest in four running maxima
  // (one would be a chain of compares, 255 boxes long at the end), then its
  // first place. Comparisons only, so the same box as a single scan.
  static std::size_t largestFirst(std::span<const double> values) noexcept {
    double most[4] = {values[0], values[0], values[0], values[0]};
    std::size_t i = 0;
    for (; i + 4 <= values.size(); i += 4) {
      for (std::size_t j = 0; j < 4; ++j) most[j] = std::max(most[j], values[i + j]);
    }
    for (; i < values.size(); ++i) most[0] = std::max(most[0], values[i]);
    const double largest = std::max(std::max(most[0], most[1]), std::max(most[2], most[3]));
    return static_cast<std::size_t>(std::find(values.begin(), values.end(), largest) - values.begin());
  }

  // Cells lo (exclusive) to hi (inclusive) on each axis: red, green, blue.
  struct Box {
    std::array<std::size_t, 3> lo;
    std::array<std::size_t, 3> hi;
  };

  static std::size_t at(std::size_t r, std::size_t g, std::size_t b) noexcept { return (r * kSide + g) * kSide + b; }
  std::size_t at(const std::array<std::size_t, 3>& c) const noexcept { return at(c[0], c[1], c[2]); }

  // The moments of the box with its upper bound on `axis` moved to `top`.
  Moment volume(const Box& box, std::size_t axis, std::size_t top) const noexcept {
    Moment sum = corners(box, axis, top, true);
    sum += corners(box, axis, top, false);
    return sum;
  }

  // The signed sum of the box's four corners low on `axis` (which do not
  // depend on `top`) or of the other four.
  Moment corners(const Box& box, std::size_t axis, std::size_t top, bool lowOnAxis) const noexcept {
    Moment sum;
    for (unsigned corner = 0; corner < 8; ++corner) {
      if (((corner >> axis & 1) != 0) != lowOnAxis) continue;
      std::array<std::size_t, 3> c{};
      unsigned lows = 0;
      for (std::size_t a = 0; a < 3; ++a) {
        const bool low = (corner >> a & 1) != 0;
        lows += low;
        c[a] = low ? box.lo[a] : a == axis ? top : box.hi[a];
      }
      if (lows % 2 == 0) {
        sum += moments_[at(c)];
      } else {
        sum -= moments_[at(c)];
      }
    }
    return sum;
  }
  Moment volume(const Box& box) const noexcept { return volume(box, 0, box.hi[0]); }

  static double squaredMeanSum(const Moment& m) noexcept {
    const auto r = static_cast<double>(m.red);
    const auto g = static_cast<double>(m.green);
    const auto b = static_cast<double>(m.blue);
    return (r * r + g * g + b * b) / static_cast<double>(m.weight);
  }

  double variance(const Box& box) const noexcept {
    std::size_t cells = 1;
    for (std::size_t a = 0; a < 3; ++a) cells *= box.hi[a] - box.lo[a];
    if (cells <= 1) return 0;
    const Moment m = volume(box);
    return static_cast<double>(m.square) - squaredMeanSum(m);
  }

  // Best cut of the box on one axis: the largest sum of both halves' squared
  // means, and where (0: none, both halves must hold pixels).
  std::pair<double, std::size_t> bestCut(const Box& box, std::size_t axis, const Moment& whole) const noexcept {
    double best = 0;
    std::size_t where = 0;
    const Moment base = corners(box, axis, 0, true);
    for (std::size_t top = box.lo[axis] + 1; top < box.hi[axis]; ++top) {
      Moment half = corners(box, axis, top, false);
      half += base;
      if (half.weight == 0) continue;
      Moment rest = whole;
      rest -= half;
      if (rest.weight == 0) continue;
      const double score = squaredMeanSum(half) + squaredMeanSum(rest);
      if (score > best) {
        best = score;
        where = top;
      }
    }
    return {best, where};
  }

  bool split(Box& box, Box& other) const noexcept {
    const Moment whole = volume(box);
    std::size_t axis = 0;
    std::pair<double, std::size_t> best = bestCut(box, 0, whole);
    for (std::size_t a = 1; a < 3; ++a) {
      const auto candidate = bestCut(box, a, whole);
      if (candidate.first > best.first) {
        best = candidate;
        axis = a;
      }
    }
    if (best.second == 0) return false;
    other = box;
    box.hi[axis] = best.second;
    other.lo[axis] = best.second;
    return true;
  }

  std::vector<Moment> moments_;
  std::vector<std::uint8_t> boxOfCell_;
};

struct NearestMean {
  std::size_t mean;
  std::int32_t distance;  // squared
};

// The first of the k (at most 256) means of least squared distance from the
// point: the distances and their least, then the least's first index, loops
// that vectorise. Exact integers, so every copy below gives the same mean.
[[gnu::always_inline]] inline NearestMean nearestOfAllBody(const FixedColour& point, const std::int32_t* red,
                                                           const std::int32_t* green, const std::int32_t* blue,
                                                           std::size_t k) noexcept {
  std::int32_t distances[256];
  std::int32_t least = INT32_MAX;
  for (std::size_t mean = 0; mean < k; ++mean) {
    const std::int32_t dr = point.red - red[mean];
    const std::int32_t dg = point.green - green[mean];
    const std::int32_t db = point.blue - blue[mean];
    const std::int32_t d = dr * dr + dg * dg + db * db;
    distances[mean] = d;
    least = d < least ? d : least;
  }
  return {static_cast<std::size_t>(std::find(distances, distances + k, least) - distances), least};
}

using NearestOfAll = NearestMean (*)(const FixedColour&, const std::int32_t*, const std::int32_t*,
                                     const std::int32_t*, std::size_t) noexcept;

NearestMean plainNearestOfAll(const FixedColour& point, const std::int32_t* red, const std::int32_t* green,
                              const std::int32_t* blue, std::size_t k) noexcept {
  return nearestOfAllBody(point, red, green, blue, k);
}

// SSE2 has no 32-bit multiply of four lanes; AVX2 multiplies eight.
#if defined(__x86_64__)
__attribute__((target("avx2"))) NearestMean avx2NearestOfAll(const FixedColour& point, const std::int32_t* red,
                                                              const std::int32_t* green, const std::int32_t* blue,
                                                              std::size_t k) noexcept {
  return nearestOfAllBody(point, red, green, blue, k);
}
#endif

NearestOfAll nearestOfAllFor(CodeCopy copy) noexcept {
  switch (copy) {
    case CodeCopy::Plain:
      return plainNearestOfAll;
    case CodeCopy::Avx2:
#if defined(__x86_64__)
      return avx2NearestOfAll;
#else
      return plainNearestOfAll;  // never asked for: canRun is false
#endif
  }
  return plainNearestOfAll;
}

// Weighted k-means over the histogram's entries, from the given means.
//
// A point at squared distance u from its mean a can only be as near to a
// mean within 2 sqrt(u) of a, so each pass lists every mean's others by
// distance and a point compares only those inside that ball, starting from
// its mean of the pass before (at first, its Wu box's). A list holds the
// means up to twice the farthest reach a point of that mean needed in the
// pass before (all of them in the first pass), which keeps the sorting
// short; a point that needs more compares all means. The search is exact
// either way: the nearest mean, the lowest index among equals.
//
// Passes stop once no point moves, at most kMaxPasses: on testsrc2 8 passes
// reach 46.76 dB, 16 passes 46.80 dB, the Wu means alone 46.53 dB.
class KMeans {
 public:
  static constexpr unsigned kMaxPasses = 8;
  // Listing a mean's neighbours costs about k log k, so the lists pay once
  // each mean has some 16 points to save comparisons on.
  static constexpr std::size_t kPointsPerMeanForLists = 16;
  static constexpr std::size_t kComparisonsPerPart = std::size_t{1} << 18;

  bool init(std::span<const HistogramEntry> entries, const WuCuts& wu, CodeCopy copy) noexcept {
    entries_ = entries;
    nearestOfAll_ = nearestOfAllFor(copy);
    if (!tryAllocate([&] {
          points_.resize(entries.size());
          assigned_.resize(entries.size());
          errors_.resize(entries.size());
        })) {
      return false;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const HistogramEntry& e = entries[i];
      points_[i] = fixedMean(e.count, e.red, e.green, e.blue);
      assigned_[i] = wu.boxOf(e);
    }
    return true;
  }

  // Refines `means` in place and appends the colours, the rounded means of
  // the last assignment: means without points are dropped, and so are means
  // that round to a colour already given. False when memory ran out or the
  // control asked to stop (asked before each pass).
  bool run(std::vector<FixedColour>& means, std::vector<std::uint8_t>& rgb, std::size_t parts,
           FinishControl* control) noexcept {
    const std::size_t k = means.size();
    std::vector<Sums> pieceSums;
    std::vector<Sums> total;
    std::vector<std::size_t> moved;  // per piece: points that changed mean
    std::vector<std::int64_t> pieceReach;  // per piece and mean: the farthest reach needed
    // A part per kComparisonsPerPart point-mean comparisons of a pass at
    // most (some 30 us, well above the cost of a fork-join): a small image
    // has few points but compares each with every mean.
    parts = std::max<std::size_t>(
        1, std::min({parts, ThreadPool::kMaxParts, points_.size() * k / kComparisonsPerPart + 1}));
    // Few points against many means (a small image): comparing every mean
    // costs less than listing and sorting the means' neighbours each pass.
    useLists_ = points_.size() >= kPointsPerMeanForLists * k;
    if (!tryAllocate([&] {
          pieceSums.resize(parts * k);
          total.resize(k);
          moved.resize(parts);
          pieceReach.resize(parts * k);
          if (useLists_) neighbours_.resize(k * k);
          meanRed_.resize(k);
          meanGreen_.resize(k);
          meanBlue_.resize(k);
          listed_.assign(k, {INT64_MAX, 0});
          rgb.reserve(3 * k);
        })) {
      return false;
    }
    for (unsigned pass = 0; pass < kMaxPasses; ++pass) {
      if (control != nullptr && control->stopRequested()) return false;
      if (useLists_) listNeighbours(means, parts);
      for (std::size_t i = 0; i < k; ++i) {
        meanRed_[i] = means[i].red;
        meanGreen_[i] = means[i].green;
        meanBlue_[i] = means[i].blue;
      }
      ThreadPool::shared().forEachRange(parts, parts, [&](std::size_t begin, std::size_t end) {
        for (std::size_t piece = begin; piece < end; ++piece) {
          const std::span<Sums> sums = std::span(pieceSums).subspan(piece * k, k);
          const std::span<std::int64_t> reach = std::span(pieceReach).subspan(piece * k, k);
          std::fill(sums.begin(), sums.end(), Sums{});
          std::fill(reach.begin(), reach.end(), 0);
          moved[piece] = assign(means, shareEnd(points_.size(), piece, parts),
                                shareEnd(points_.size(), piece + 1, parts), sums, reach);
        }
      });
      std::fill(total.begin(), total.end(), Sums{});
      std::size_t changes = 0;
      for (Listed& l : listed_) l.bound = 0;
      for (std::size_t piece = 0; piece < parts; ++piece) {
        changes += moved[piece];
        for (std::size_t i = 0; i < k; ++i) {
          total[i] += pieceSums[piece * k + i];
          listed_[i].bound = std::max(listed_[i].bound, pieceReach[piece * k + i]);
        }
      }
      // Means move between passes: twice the reach leaves room.
      for (Listed& l : listed_) l.bound = l.bound > INT64_MAX / 2 ? INT64_MAX : 2 * l.bound;
      bool reseeded = false;
      for (std::size_t i = 0; i < k; ++i) {
        if (total[i].count == 0) {
          reseeded = reseed(means[i]) || reseeded;
        } else {
          means[i] = fixedMean(total[i].count, total[i].red, total[i].green, total[i].blue);
        }
      }
      if (changes == 0 && !reseeded) break;
    }
    for (std::size_t i = 0; i < k; ++i) {
      const Sums& s = total[i];
      if (s.count == 0) continue;
      const std::array<std::uint8_t, 3> colour = {static_cast<std::uint8_t>(roundedMean(s.red, s.count, 1)),
                                                  static_cast<std::uint8_t>(roundedMean(s.green, s.count, 1)),
                                                  static_cast<std::uint8_t>(roundedMean(s.blue, s.count, 1))};
      bool known = false;
      for (std::size_t at = 0; at < rgb.size() && !known; at += 3) {
        known = std::equal(colour.begin(), colour.end(), rgb.begin() + static_cast<std::ptrdiff_t>(at));
      }
      if (!known) rgb.insert(rgb.end(), colour.begin(), colour.end());
    }
    return true;
  }

 private:
  struct Sums {
    std::uint64_t count = 0;
    std::uint64_t red = 0;
    std::uint64_t green = 0;
    std::uint64_t blue = 0;

    Sums& operator+=(const Sums& o) noexcept {
      count += o.count;
      red += o.red;
      green += o.green;
      blue += o.blue;
      return *this;
    }
  };

  struct Neighbour {
    std::int32_t distance;  // squared
    std::uint16_t mean;
  };

  // How much of a mean's row is listed: every other mean at squared
  // distance up to `bound`, `count` of them.
  struct Listed {
    std::int64_t bound;
    std::size_t count;
  };

  // Row a of neighbours_: the other means up to its bound, by squared
  // distance from a, then by index.
  void listNeighbours(const std::vector<FixedColour>& means, std::size_t parts) noexcept {
    const std::size_t k = means.size();
    ThreadPool::shared().forEachRange(k, parts, [&](std::size_t begin, std::size_t end) {
      for (std::size_t a = begin; a < end; ++a) {
        Neighbour* row = neighbours_.data() + a * k;
        std::size_t count = 0;
        for (std::size_t c = 0; c < k; ++c) {
          const std::int32_t d = squaredDistance(means[a], means[c]);
          if (c != a && d <= listed_[a].bound) row[count++] = {d, static_cast<std::uint16_t>(c)};
        }
        std::sort(row, row + count, [](const Neighbour& x, const Neighbour& y) {
          return x.distance != y.distance ? x.distance < y.distance : x.mean < y.mean;
        });
        listed_[a].count = count;
      }
    });
  }

  // Gives points [begin, end) their nearest mean, adds them to `sums` and
  // the reach each mean's points needed to `reach`; returns how many changed.
  std::size_t assign(const std::vector<FixedColour>& means, std::size_t begin, std::size_t end,
                     std::span<Sums> sums, std::span<std::int64_t> reach) noexcept {
    const std::size_t k = means.size();
    std::size_t changes = 0;
    for (std::size_t p = begin; p < end; ++p) {
      const FixedColour& point = points_[p];
      const std::size_t from = assigned_[p];
      std::size_t best = from;
      std::int32_t bestDistance = squaredDistance(point, means[from]);
      const auto consider = [&](std::size_t mean) {
        const std::int32_t d = squaredDistance(point, means[mean]);
        if (d < bestDistance || (d == bestDistance && mean < best)) {
          bestDistance = d;
          best = mean;
        }
      };
      const std::int64_t needed = 4 * static_cast<std::int64_t>(bestDistance);
      if (useLists_ && needed <= listed_[from].bound) {
        const Neighbour* row = neighbours_.data() + from * k;
        for (std::size_t i = 0; i < listed_[from].count && row[i].distance <= needed; ++i) consider(row[i].mean);
      } else {
        const NearestMean found = nearestOfAll_(point, meanRed_.data(), meanGreen_.data(), meanBlue_.data(), k);
        best = found.mean;
        bestDistance = found.distance;
      }
      if (best != from) ++changes;
      assigned_[p] = static_cast<std::uint8_t>(best);
      const HistogramEntry& e = entries_[p];
      errors_[p] = static_cast<double>(e.count) * bestDistance;
      sums[best] += Sums{e.count, e.red, e.green, e.blue};
      reach[best] = std::max(reach[best], 4 * static_cast<std::int64_t>(bestDistance));
    }
    return changes;
  }

  // Moves a mean that lost all its points onto the point of largest weighted
  // error (the first of equals), whose error is then spent. False when every
  // point already sits on a mean.
  bool reseed(FixedColour& mean) noexcept {
    std::size_t worst = 0;
    for (std::size_t p = 1; p < errors_.size(); ++p) {
      if (errors_[p] > errors_[worst]) worst = p;
    }
    if (errors_.empty() || errors_[worst] <= 0) return false;
    errors_[worst] = 0;
    mean = points_[worst];
    return true;
  }

  std::span<const HistogramEntry> entries_;
  std::vector<FixedColour> points_;
  std::vector<std::uint8_t> assigned_;
  std::vector<double> errors_;
  std::vector<Neighbour> neighbours_;
  std::vector<Listed> listed_;
  bool useLists_ = true;
  NearestOfAll nearestOfAll_ = plainNearestOfAll;
  // The means of the pass, a channel each.
  std::vector<std::int32_t> meanRed_;
  std::vector<std::int32_t> meanGreen_;
  std::vector<std::int32_t> meanBlue_;
};

}  // namespace

}  // namespace quality

Result<QualityPalette, EncodeError> buildQualityPalette(std::span<const RgbaFrame> frames,
                                                        const QualityPaletteOptions& options, Parts parts,
                                                        FinishControl* control) {
  const CodeCopy best = fastestCopy();
  return quality::buildPaletteWith(best, frames, options, parts, control);
}

Result<QualityPalette, EncodeError> quality::buildPaletteWith(CodeCopy copy, std::span<const RgbaFrame> frames,
                                                              const QualityPaletteOptions& options, Parts parts,
                                                              FinishControl* control) {
  using namespace quality;
  if (options.colors < 2) return fail(EncodeError::of(EncodeErrorKind::ArgumentTooSmall));
  if (options.colors > 256) return fail(EncodeError::of(EncodeErrorKind::ArgumentTooLarge));
  VELMORA_TRY_ASSIGN(histogram, buildHistogram(frames, options.alphaThreshold, parts, kHistogramCells, control));
  const bool transparent = options.reserveTransparent || histogram.transparent ||
                           (options.transparentWhenReduced && histogram.entries.size() > options.colors);
  const std::size_t room = options.colors - (transparent ? 1 : 0);

  QualityPalette palette;
  const std::vector<HistogramEntry>& entries = histogram.entries;
  if (entries.size() <= room) {
    // Every colour exactly; the histogram is at level 0 here, since a
    // coarser one holds more than 2^12 cells.
    if (!tryAllocate([&] { palette.rgb.reserve(3 * (entries.size() + 1)); })) return outOfMemory();
    for (const HistogramEntry& e : entries) {
      palette.rgb.insert(palette.rgb.end(), {static_cast<std::uint8_t>(channel(e.key, 16)),
                                             static_cast<std::uint8_t>(channel(e.key, 8)),
                                             static_cast<std::uint8_t>(channel(e.key, 0))});
    }
  } else {
    WuCuts wu;
    std::vector<FixedColour> means;
    if (!wu.init(entries) || !wu.cut(room, means)) return outOfMemory();
    // Means Wu could not make (fewer occupied cells than colours) start at
    // the first entries and are reseeded onto the worst-served colours.
    const std::size_t fromWu = means.size();
    if (!tryAllocate([&] { means.resize(room); })) return outOfMemory();
    KMeans kmeans;
    if (!kmeans.init(entries, wu, copy)) return outOfMemory();
    for (std::size_t i = fromWu; i < room; ++i) means[i] = means[0];
    if (!kmeans.run(means, palette.rgb, parts.count, control)) {
      if (control != nullptr && control->stopRequested()) return fail(EncodeError::of(EncodeErrorKind::Stopped));
      return outOfMemory();
    }
  }
  if (palette.rgb.empty() && !transparent) {
    // No pixels at all: one black entry, so that there is a palette.
    if (!tryAllocate([&] { palette.rgb.assign(3, 0); })) return outOfMemory();
  }
  if (transparent) {
    palette.transparentIndex = static_cast<std::uint8_t>(palette.rgb.size() / 3);
    if (!tryAllocate([&] { palette.rgb.insert(palette.rgb.end(), {0, 0, 0}); })) return outOfMemory();
  }
  return palette;
}

}  // namespace velmora

#include "gif_output/lzw.h"

#include "base/allocate.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>

namespace velmora {
namespace {

// GIF89a: "a maximum code value of 4095 (12 bits)".
constexpr unsigned kMaxCodeWidth = 12;
constexpr std::uint32_t kCodeLimit = std::uint32_t{1} << kMaxCodeWidth;
constexpr unsigned kSlotBits = 14;
constexpr std::uint32_t kSlots = std::uint32_t{1} << kSlotBits;
constexpr std::uint32_t kSlotMask = kSlots - 1;
constexpr unsigned kCodeBits = 12;
constexpr std::uint32_t kCodeMask = (std::uint32_t{1} << kCodeBits) - 1;
// Would be the string (4095, 255) owning code 4095; a code is always above
// its prefix code, so no entry can look like this.
constexpr std::uint32_t kEmptySlot = 0xFFFFFFFFu;

// Fibonacci hashing of the 20-bit string onto a slot.
constexpr std::uint32_t slotOf(std::uint32_t string) { return (string * 2654435761u) >> (32 - kSlotBits); }

// Pixels of the trial between the clear policies: the table fills two to
// ten times in them on drawn frames.
constexpr std::size_t kTrialPixels = std::size_t{1} << 16;

// Pixels between two capacity checks of the output: the inner loop never
// checks. Each pixel emits at most two codes (its string and a clear code).
constexpr std::size_t kChunkPixels = 8192;
constexpr std::size_t kMaxBytesPerPixel = 2 * kMaxCodeWidth / 8;
// Covers the packer's 8-byte stores past its last whole byte.
constexpr std::size_t kSlackBytes = 16;

constexpr std::size_t kScanChunk = 4096;

// Grows `out` so that `needed` bytes fit; false when memory is exhausted.
// Only to `needed`: reserved capacity past what a frame needs is never
// written, so its pages need never be backed by memory.
bool growTo(std::vector<std::uint8_t>& out, std::size_t needed) {
  if (needed <= out.size()) return true;
  return tryAllocate([&] { out.resize(needed); });
}

// Least significant bit first: each code fills the stream from bit 0 of the
// next free byte upward. Every code stores the whole accumulator (8 bytes, so
// the output keeps 8 bytes of slack) and moves on by its whole bytes, so no
// branch depends on how many bits are pending.
struct BitPacker {
  std::uint64_t bits = 0;
  unsigned count = 0;  // below 8 between codes
  std::uint8_t* next = nullptr;

  void put(std::uint32_t code, unsigned width) {
    bits |= std::uint64_t{code} << count;
    count += width;
    std::uint64_t word = bits;
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    std::memcpy(next, &word, sizeof word);
    next += count / 8;
    bits >>= count & ~7u;
    count %= 8;
  }

  // The last byte is completed with zero bits.
  void finish() {
    while (count > 0) {
      *next++ = static_cast<std::uint8_t>(bits);
      bits >>= 8;
      count = count > 8 ? count - 8 : 0;
    }
  }
};

// The code of prefix + index; the index of kNoChild matches no pixel.
struct Child {
  std::uint16_t code;
  std::uint16_t index;
};
constexpr Child kNoChild = {0, 0xFFFF};
// Ends a list of children: no code is 4095's child, nor any root's.
constexpr std::uint16_t kNoCode = 0xFFFF;

// A string of one index alone: its code and its length in pixels.
struct Run {
  std::uint16_t code;
  std::uint16_t length;
};

// The codes of the strings of one index alone of 2 to kRunCodes pixels are
// kept by length per index, so a run shorter than the longest string known
// ends on its own string at once.
constexpr std::size_t kRunCodes = 64;

// How many of the `length` pixels from `run` are `value` before another
// index: whole words, the first differing byte found from their XOR.
std::size_t leadingOf(const std::uint8_t* run, std::size_t length, std::uint8_t value) {
  const std::uint64_t pattern = 0x0101010101010101u * value;
  std::size_t k = 0;
  for (; length - k >= 8; k += 8) {
    std::uint64_t word;
    std::memcpy(&word, run + k, 8);
    if (const std::uint64_t differs = word ^ pattern; differs != 0) {
      const int bits =
          std::endian::native == std::endian::little ? std::countr_zero(differs) : std::countl_zero(differs);
      return k + static_cast<unsigned>(bits) / 8;
    }
  }
  while (k < length && run[k] == value) ++k;
  return k;
}

// At a string restarted on the index at `pixel` in a run of it of two pixels
// or more, with `left` pixels from there to go: the longest string of that
// index alone the table is known to hold that the run covers (the walk would
// pass through all the shorter ones). The longest known, `run[index]`, is
// first brought up to the strings the last-child memo shows were added past
// it (one the memo lost is found again by the hash lookup that follows the
// next jump), and their codes by length are kept on the way. Inlined: out of
// line it cost the drawn frames 2-4%.
[[gnu::always_inline]] inline Run takeRun(const Child* lastChild, Run* run,
                                          std::array<std::uint16_t, kRunCodes>* byLength, const std::uint8_t* pixel,
                                          std::size_t left) {
  const std::uint32_t index = *pixel;
  Run known = run[index];
  while (lastChild[known.code].index == index) {
    known = {lastChild[known.code].code, static_cast<std::uint16_t>(known.length + 1)};
    if (known.length <= kRunCodes) byLength[index][known.length - 1] = known.code;
  }
  run[index] = known;
  const std::size_t length = known.length;
  const std::size_t covered = leadingOf(pixel, std::min(left, length), static_cast<std::uint8_t>(index));
  if (covered == length) return known;
  // Two pixels or more (the run's), below `length`: a length kept on the way.
  const std::size_t taken = std::min(covered, kRunCodes);
  return {byLength[index][taken - 1], static_cast<std::uint16_t>(taken)};
}

// The loss an image may add to its own error: the sum over its pixels of
// the squared distance between each true colour and its index's colour,
// times the share. It comes in evenly along the image, a sixteenth of it at
// once, and the bound of a stand-in narrows as the loss spent nears what has
// come in: where every pixel could stand in (grain, noise) the share limits
// the loss, elsewhere the bound does, so a level loses about as much on
// either. A stand-in nearer the true colour than the own index gives back.
class LossBudget {
 public:
  LossBudget() noexcept = default;
  // `own`: the image's own error over `pixels` pixels; `share` in thousandths.
  LossBudget(std::uint64_t own, std::uint32_t share, std::size_t pixels) noexcept {
    // `own` is below 2^50 (65535^2 pixels of at most 3 x 255^2 each) and the
    // share below 2^13, so the product fits 63 bits, the Q8 rate times a
    // position too.
    const std::uint64_t allowed = own * share / 1000;
    window_ = static_cast<std::int64_t>(allowed / kWindowShare);
    rateQ8_ = pixels == 0 ? 0 : ((allowed - allowed / kWindowShare) << 8) / pixels;
  }

  // The bound at pixel `at` of a stand-in whose own bound is `bound`.
  std::uint32_t boundAt(std::size_t at, std::uint32_t bound) const noexcept {
    const std::int64_t headroom = allowanceAt(at) - spent_;
    if (headroom <= 0) return 0;
    if (headroom >= window_) return bound;
    // Both below 2^31 first, so that the product with a bound below 2^12 fits.
    std::int64_t part = headroom;
    std::int64_t whole = window_;
    while (whole >= std::int64_t{1} << 31) {
      part >>= 1;
      whole >>= 1;
    }
    return static_cast<std::uint32_t>(bound * part / whole);
  }

  // Whether a stand-in that adds `cost` to the error of pixel `at` fits; if
  // so it is spent.
  bool spend(std::size_t at, std::int64_t cost) noexcept {
    if (spent_ + cost > allowanceAt(at)) return false;
    spent_ += cost;
    return true;
  }

 private:
  static constexpr std::uint64_t kWindowShare = 16;
  std::int64_t allowanceAt(std::size_t at) const noexcept {
    return static_cast<std::int64_t>((rateQ8_ * at) >> 8) + window_;
  }
  std::uint64_t rateQ8_ = 0;
  std::int64_t window_ = 0;
  std::int64_t spent_ = 0;
};

// A pixel's true colour: red, green, blue and alpha at `at` of the image.
inline const std::uint8_t* trueColourAt(const LzwOptions& options, std::size_t at) noexcept {
  return options.source + at / options.sourceWidth * options.sourceStride + at % options.sourceWidth * 4;
}

}  // namespace

struct LzwCompressor::StringTable {
  // Every string past a root: (prefix << 8 | index) << 12 | code.
  std::array<std::uint32_t, kSlots> slots;
  // Per code, the child found last.
  std::array<Child, kCodeLimit> lastChild;
  // Per index, the longest string of it alone known to be in the table.
  std::array<Run, 256> run;
  // Per index, the codes of its strings alone by length less one, from 2 up to
  // that of run[index] and at most kRunCodes pixels.
  std::array<std::array<std::uint16_t, kRunCodes>, 256> byLength;

  void empty(std::uint32_t firstFree) noexcept {
    std::fill(slots.begin(), slots.end(), kEmptySlot);
    std::fill(lastChild.begin(), lastChild.begin() + firstFree, kNoChild);
    // The codes by length are read only up to a run's length: they need no emptying.
    for (std::uint32_t v = 0; v < run.size(); ++v) run[v] = {static_cast<std::uint16_t>(v), 1};
  }
};

LzwCompressor::LzwCompressor(std::unique_ptr<StringTable> table) noexcept : table_(std::move(table)) {}
LzwCompressor::LzwCompressor(LzwCompressor&&) noexcept = default;
LzwCompressor& LzwCompressor::operator=(LzwCompressor&&) noexcept = default;
LzwCompressor::~LzwCompressor() = default;

std::size_t LzwCompressor::tableBytes() noexcept { return sizeof(StringTable); }

Result<LzwCompressor, IoError> LzwCompressor::create() {
  std::unique_ptr<StringTable> table(new (std::nothrow) StringTable());
  if (!table) return fail(IoError::of(IoErrorKind::OutOfMemory));
  return LzwCompressor(std::move(table));
}

std::uint8_t lzwMinimumCodeSize(std::span<const std::uint8_t> indices) noexcept {
  // The bit length of the largest index is that of the OR of all indices. The
  // scan ends with the chunk holding the first index of 128 or more.
  unsigned seen = 0;
  for (std::size_t i = 0; i < indices.size() && seen < 0x80;) {
    const std::size_t end = std::min(indices.size(), i + kScanChunk);
    std::uint8_t chunk = 0;
    for (; i < end; ++i) chunk |= indices[i];
    seen |= chunk;
  }
  return static_cast<std::uint8_t>(std::bit_width(std::max(seen, 3u)));
}

// Per code, its last index and its children in a list, newest first; and
// per index its colour. Read and written under loss only.
struct LzwCompressor::Children {
  std::array<std::uint16_t, kCodeLimit> first;
  std::array<std::uint16_t, kCodeLimit> next;
  std::array<std::uint8_t, kCodeLimit> index;
  std::array<std::array<std::uint8_t, 3>, 256> colour;
  std::array<bool, 256> matchesOthers;  // has a colour and is not the transparent index

  std::uint32_t distance(std::uint32_t a, std::uint32_t b) const noexcept {
    return lzwColourDistance(colour[a].data(), colour[b].data());
  }

  // The bound of a pixel of index `value` between `left` and `right` (the
  // pixels beside it along the image): a pixel that stands out from both, as
  // grain and noise do, may stray as far as the nearer of them, up to twice
  // `bound`. Its strings are short, so loss buys most there; flat areas,
  // edges, gradients and pixels beside transparent ones keep `bound`.
  std::uint32_t boundBetween(std::uint32_t value, std::uint32_t left, std::uint32_t right,
                             std::uint32_t bound) const noexcept {
    if (!matchesOthers[left] || !matchesOthers[right]) return bound;
    const std::uint32_t apart = std::min(distance(value, left), distance(value, right));
    return std::clamp(apart, bound, 2 * bound);
  }

  // The image's own error: of each pixel that may stand in, the squared
  // distance between its true colour and its index's colour.
  std::uint64_t ownError(std::span<const std::uint8_t> indices, const LzwOptions& options) const noexcept {
    std::uint64_t own = 0;
    std::size_t column = 0;
    std::size_t row = 0;
    for (const std::uint8_t value : indices) {
      if (matchesOthers[value]) own += lzwColourDistance(options.source + row + 4 * column, colour[value].data());
      if (++column == options.sourceWidth) {
        column = 0;
        row += options.sourceStride;
      }
    }
    return own;
  }

  // The child of `code` whose colour lies nearest `truth` (a pixel's colour
  // before quantising), if it is at most `bound` farther from it than
  // `ownDistance` (that of the pixel's own index); kNoCode if none, else
  // its distance in `bestDistance`.
  std::uint32_t childNear(std::uint32_t code, const std::uint8_t* truth, std::uint32_t ownDistance,
                          std::uint32_t bound, std::uint32_t& bestDistance) const noexcept {
    std::uint32_t best = kNoCode;
    bestDistance = ownDistance + bound + 1;
    for (std::uint32_t child = first[code]; child != kNoCode; child = next[child]) {
      const std::uint32_t other = index[child];
      if (!matchesOthers[other]) continue;
      if (const std::uint32_t d = lzwColourDistance(truth, colour[other].data()); d < bestDistance) {
        best = child;
        bestDistance = d;
      }
    }
    return best;
  }

  // The child of `code` that `value` may take: its own index, else the
  // closest within the bound (the newest of equals); kNoCode if none.
  std::uint32_t childFor(std::uint32_t code, std::uint32_t value, std::uint32_t bound) const noexcept {
    std::uint32_t best = kNoCode;
    std::uint32_t bestDistance = bound + 1;
    for (std::uint32_t child = first[code]; child != kNoCode; child = next[child]) {
      const std::uint32_t other = index[child];
      if (other == value) return child;
      if (!matchesOthers[other] || !matchesOthers[value]) continue;
      if (const std::uint32_t d = distance(value, other); d < bestDistance) {
        best = child;
        bestDistance = d;
      }
    }
    return best;
  }
};

std::uint32_t lzwColourDistance(const std::uint8_t* a, const std::uint8_t* b) noexcept {
  const int red = a[0] - b[0];
  const int green = a[1] - b[1];
  const int blue = a[2] - b[2];
  return static_cast<std::uint32_t>(red * red + green * green + blue * blue);
}

std::uint32_t lzwLossShare(unsigned level) noexcept {
  // 0.35% of the own error a level up to 70 (about 1 dB there), then twice
  // as much every 6 levels (2^(1/6) a level, in thousandths), so that the
  // bound alone limits the last levels.
  constexpr unsigned kKnee = 70;
  constexpr std::array<std::uint32_t, 6> kSixthRoots = {1000, 1122, 1260, 1414, 1587, 1782};
  const unsigned capped = std::min(level, 100u);
  const std::uint32_t linear = 7 * std::min(capped, kKnee) / 2;
  if (capped <= kKnee) return linear;
  const unsigned above = capped - kKnee;
  return (linear << (above / 6)) * kSixthRoots[above % 6] / 1000;
}

std::uint32_t lzwLossBound(unsigned level) noexcept {
  // A grey step of level / 4 in each channel at most: 25 at level 100.
  // Level 1 still lets entries of one colour stand for each other.
  const unsigned quarters = std::min(level, 100u);
  return quarters == 0 ? 0 : std::max(1u, quarters * quarters * 3 / 16);
}

Result<void, IoError> LzwCompressor::compress(std::span<const std::uint8_t> indices,
                                              std::vector<std::uint8_t>& out) {
  return compressWith<false>(indices, out, LzwOptions{});
}

Result<void, IoError> LzwCompressor::compress(std::span<const std::uint8_t> indices, std::vector<std::uint8_t>& out,
                                              const LzwOptions& options) {
  if (options.lossBound == 0 && !options.adaptiveClear) return compressWith<false>(indices, out, options);
  if (options.lossBound > 0) {
    if (!children_) {
      children_.reset(new (std::nothrow) Children());
      if (!children_) return fail(IoError::of(IoErrorKind::OutOfMemory));
    }
    const std::size_t colours = std::min<std::size_t>(options.palette.size() / 3, 256);
    for (std::size_t v = 0; v < 256; ++v) {
      children_->matchesOthers[v] = v < colours && options.transparentIndex != v;
      if (v < colours) std::memcpy(children_->colour[v].data(), options.palette.data() + 3 * v, 3);
    }
  }
  // The image's own error against its true colours, once for the trials too.
  const std::uint64_t own =
      options.lossBound > 0 && options.source != nullptr ? children_->ownError(indices, options) : 0;
  if (!options.adaptiveClear || indices.size() < kTrialPixels) return compressWith<true>(indices, out, options, 0, own);
  // Which clear policy suits the image, told by a trial of both on its
  // middle kTrialPixels: a frozen table helps images whose later strings
  // repeat the earlier ones and costs the others a few percent.
  const std::size_t sampleFirst = (indices.size() - kTrialPixels) / 2;
  const std::span<const std::uint8_t> sample = indices.subspan(sampleFirst, kTrialPixels);
  // The sample's share of it, as if spread evenly (each product below 2^50).
  const std::uint64_t sampleOwn = own / indices.size() * kTrialPixels + own % indices.size() * kTrialPixels / indices.size();
  LzwOptions plain = options;
  plain.adaptiveClear = false;
  trial_.clear();
  VELMORA_TRY(compressWith<true>(sample, trial_, options, sampleFirst, sampleOwn));
  // A sample that never fills the table is the same under both.
  if (!filled_) return compressWith<true>(indices, out, plain, 0, own);
  const std::size_t frozen = trial_.size();
  trial_.clear();
  VELMORA_TRY(compressWith<true>(sample, trial_, plain, sampleFirst, sampleOwn));
  return compressWith<true>(indices, out, frozen < trial_.size() ? options : plain, 0, own);
}

template <bool kOptions>
Result<void, IoError> LzwCompressor::compressWith(std::span<const std::uint8_t> indices,
                                                  std::vector<std::uint8_t>& out, const LzwOptions& options,
                                                  std::size_t offset, std::uint64_t own) {
  const std::size_t start = out.size();
  const auto outOfMemory = [&] {
    out.resize(start);
    return fail(IoError::of(IoErrorKind::OutOfMemory));
  };

  const unsigned m = lzwMinimumCodeSize(indices);
  const std::uint32_t clearCode = std::uint32_t{1} << m;
  const std::uint32_t endCode = clearCode + 1;
  const std::uint32_t firstFree = clearCode + 2;

  StringTable& table = *table_;
  table.empty(firstFree);
  bool filled = false;

  // Under loss: the children's lists, emptied with the table.
  const std::uint32_t lossBound = kOptions ? options.lossBound : 0;
  Children* const children = lossBound > 0 ? children_.get() : nullptr;
  const auto emptyChildren = [&] {
    if (children != nullptr) std::fill(children->first.begin(), children->first.begin() + firstFree, kNoCode);
  };
  emptyChildren();
  // Judged against the true colours, with the image's budget.
  const bool judgedByTruth = children != nullptr && options.source != nullptr;
  [[maybe_unused]] LossBudget budget;
  if constexpr (kOptions) {
    if (judgedByTruth) budget = LossBudget(own, options.lossShare, indices.size());
  }

  unsigned width = m + 1;
  std::uint32_t nextCode = firstFree;

  if (!growTo(out, start + 1 + kSlackBytes)) return outOfMemory();
  out[start] = static_cast<std::uint8_t>(m);
  BitPacker packer{0, 0, out.data() + start + 1};
  packer.put(clearCode, width);

  const std::uint8_t* pixel = indices.data();
  const std::uint8_t* const last = pixel + indices.size();
  // The clear policy's counts: the pixels from the last clear to the
  // table's filling, and the stretch of codes since the last check.
  [[maybe_unused]] bool frozen = false;
  [[maybe_unused]] const std::uint8_t* builtFrom = pixel;
  [[maybe_unused]] std::size_t builtPixels = 0;
  [[maybe_unused]] std::uint64_t builtBits = 0;
  [[maybe_unused]] const std::uint8_t* stretchFrom = pixel;
  [[maybe_unused]] std::size_t stretchCodes = 0;
  if (pixel != last) {
    std::uint32_t current = *pixel++;
    while (pixel != last) {
      // Pointers rather than positions: the loop is short of registers.
      const std::uint8_t* const chunkEnd = last - pixel > std::ptrdiff_t{kChunkPixels} ? pixel + kChunkPixels : last;
      const std::size_t written = static_cast<std::size_t>(packer.next - out.data());
      const std::size_t room = static_cast<std::size_t>(chunkEnd - pixel) * kMaxBytesPerPixel + kSlackBytes;
      if (!growTo(out, written + room)) return outOfMemory();
      packer.next = out.data() + written;
      bool full = false;
      for (; pixel != chunkEnd; ++pixel) {
        // Most pixels extend the current string the way it was extended
        // last time: a tight loop of one dependent load per pixel.
        while (pixel != chunkEnd && table.lastChild[current].index == *pixel) {
          current = table.lastChild[current].code;
          ++pixel;
        }
        if (pixel == chunkEnd) break;
        const std::uint32_t index = *pixel;
        const std::uint32_t string = (current << 8) | index;
        std::uint32_t slot = slotOf(string);
        std::uint32_t entry = table.slots[slot];
        while (entry != kEmptySlot && entry >> kCodeBits != string) {
          slot = (slot + 1) & kSlotMask;
          entry = table.slots[slot];
        }
        if (entry != kEmptySlot) {
          const std::uint32_t code = entry & kCodeMask;
          table.lastChild[current] = {static_cast<std::uint16_t>(code), static_cast<std::uint16_t>(index)};
          current = code;
          continue;
        }
        if constexpr (kOptions) {
          // No exact child: the closest child within the pixel's bound stands in.
          // (Choosing instead the child whose strings reach furthest into
          // the next 16 pixels gave a point on the same curve of size
          // against PSNR, at two thirds of the speed.)
          if (children != nullptr && children->matchesOthers[index]) {
            const bool between = pixel != indices.data() && pixel + 1 != last;
            const std::uint32_t bound =
                between ? children->boundBetween(index, pixel[-1], pixel[1], lossBound) : lossBound;
            std::uint32_t best = kNoCode;
            if (judgedByTruth) {
              const std::size_t at = static_cast<std::size_t>(pixel - indices.data());
              const std::uint8_t* const truth = trueColourAt(options, offset + at);
              const std::uint32_t own = lzwColourDistance(truth, children->colour[index].data());
              std::uint32_t near = 0;
              if (const std::uint32_t narrowed = budget.boundAt(at, bound); narrowed > 0) {
                best = children->childNear(current, truth, own, narrowed, near);
              }
              if (best != kNoCode && !budget.spend(at, std::int64_t{near} - own)) best = kNoCode;
            } else {
              best = children->childFor(current, index, bound);
            }
            if (best != kNoCode) {
              current = best;
              continue;
            }
          }
        }
        packer.put(current, width);
        if constexpr (kOptions) builtBits += frozen ? 0 : width;
        if (nextCode == kCodeLimit) [[unlikely]] {
          filled = true;
          bool keep = false;
          if constexpr (kOptions) {
            if (options.adaptiveClear) {
              // Frozen: the table is emptied only once a stretch of codes
              // takes more bits per pixel than the table's build did (whose
              // codes were narrower than 12 bits).
              constexpr std::size_t kStretchCodes = 256;
              keep = true;
              if (!frozen) {
                frozen = true;
                builtPixels = static_cast<std::size_t>(pixel - builtFrom);
                stretchFrom = pixel;
                stretchCodes = 0;
              } else if (++stretchCodes == kStretchCodes) {
                // 64-bit: the build and a stretch take up to 4096 codes of
                // 4096 pixels each, of 12 bits at most.
                const std::uint64_t taken = static_cast<std::uint64_t>(pixel - stretchFrom);
                keep = std::uint64_t{kMaxCodeWidth} * kStretchCodes * builtPixels <= builtBits * taken;
                stretchFrom = pixel;
                stretchCodes = 0;
              }
            }
          }
          if (!keep) {
            // Table full: the clear code goes out at 12 bits, and the table
            // starts over with its root codes only out of this loop, which
            // then makes no call.
            packer.put(clearCode, width);
            current = index;
            if constexpr (kOptions) {
              frozen = false;
              builtFrom = pixel;
              builtBits = 0;
            }
            ++pixel;
            full = true;
            break;
          }
        } else {
          table.slots[slot] = string << kCodeBits | nextCode;
          table.lastChild[nextCode] = kNoChild;
          table.lastChild[current] = {static_cast<std::uint16_t>(nextCode), static_cast<std::uint16_t>(index)};
          if constexpr (kOptions) {
            if (children != nullptr) {
              children->index[nextCode] = static_cast<std::uint8_t>(index);
              children->first[nextCode] = kNoCode;
              children->next[nextCode] = children->first[current];
              children->first[current] = static_cast<std::uint16_t>(nextCode);
            }
          }
          // Codes after the one equal to 2^width need one bit more; width
          // stays 12 from 4096 on, as nextCode never passes 4096.
          if (nextCode == std::uint32_t{1} << width) ++width;
          ++nextCode;
        }
        current = index;
        // The new string starts a run of its index.
        if (chunkEnd - pixel > 1 && pixel[1] == index) [[unlikely]] {
          const Run taken = takeRun(table.lastChild.data(), table.run.data(), table.byLength.data(), pixel,
                                    static_cast<std::size_t>(chunkEnd - pixel));
          current = taken.code;
          pixel += taken.length - 1u;
        }
      }
      if (full) {
        table.empty(firstFree);
        emptyChildren();
        nextCode = firstFree;
        width = m + 1;
      }
    }
    const std::size_t written = static_cast<std::size_t>(packer.next - out.data());
    if (!growTo(out, written + kSlackBytes)) return outOfMemory();
    packer.next = out.data() + written;
    packer.put(current, width);
  }

  // The decoder adds one more entry on reading the last code; the end code
  // is read at the width that entry gives.
  if (nextCode == std::uint32_t{1} << width && width < kMaxCodeWidth) ++width;
  packer.put(endCode, width);
  packer.finish();
  out.resize(static_cast<std::size_t>(packer.next - out.data()));
  filled_ = filled;
  return {};
}

}  // namespace velmora

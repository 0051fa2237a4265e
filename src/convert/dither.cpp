#include "convert/dither.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "base/allocate.h"
#include "convert/colour_cache.h"
#include "convert/index_assignment.h"

namespace velmora {
namespace {

// Bayer's 8 x 8 threshold matrix, 0 to 63.
constexpr std::array<std::array<std::uint8_t, 8>, 8> kBayer = {{
    {0, 32, 8, 40, 2, 34, 10, 42},
    {48, 16, 56, 24, 50, 18, 58, 26},
    {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22},
    {3, 35, 11, 43, 1, 33, 9, 41},
    {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},
    {63, 31, 55, 23, 61, 29, 53, 21},
}};

std::uint8_t clampLevel(int value) noexcept { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }

// Red, green, blue and a padding channel that stays 0, in sixteenths of a
// level: an entry's colour, and a cell of a row of errors. Every figure fits
// 16 bits: a pixel's value is clamped to -128 x 16 .. 383 x 16, so its error
// is within 6128 either way, and a cell sums 9/16 of errors at most.
struct Cell {
  std::int16_t c[4];
};

// The nearest entry by the search's fine lists or by its coarse ones.
template <bool kCoarse>
struct DitherContext {
  std::span<const std::uint8_t> rgb;
  const PaletteSearch& search;
  const DitherOptions& options;
  const std::array<Cell, PaletteSearch::kMaxEntries>& sixteenths;  // every entry's channels
  FinishControl* control;

  int channel(std::uint8_t index, int c) const noexcept { return rgb[3 * std::size_t{index} + c]; }
  bool transparent(const std::uint8_t* pixel) const noexcept {
    return options.transparentIndex && pixel[3] < options.alphaThreshold;
  }
  bool stopped() const noexcept { return control != nullptr && control->stopRequested(); }
  std::uint8_t nearest(std::uint8_t red, std::uint8_t green, std::uint8_t blue) const noexcept {
    return kCoarse ? search.nearestByCoarse(red, green, blue) : search.nearest(red, green, blue);
  }
#if defined(__SSE2__)
  std::uint8_t nearest(__m128i colour) const noexcept {
    return kCoarse ? search.nearestByCoarse(colour) : search.nearest(colour);
  }
#endif
};

// A colour cache of each range of frames the ordered dither runs through: at
// most 2^18 colours (2 MiB), so content whose colours never repeat keeps
// a small one.
constexpr unsigned kOrderedCacheBits = 18;

// The ordered choice for one colour at every threshold: `near` below `cut`
// (0 to 64), `far` from there on. Packed as near | far << 8 | cut << 16 for
// the colour cache, so each colour of a frame is worked out once.
template <class Context>
std::uint32_t orderedChoice(const Context& context, const std::uint8_t* pixel) noexcept {
  const int colour[3] = {pixel[0], pixel[1], pixel[2]};
  const std::uint8_t near = context.nearest(pixel[0], pixel[1], pixel[2]);
  int offset[3];
  for (int c = 0; c < 3; ++c) offset[c] = colour[c] - context.channel(near, c);
  if (offset[0] == 0 && offset[1] == 0 && offset[2] == 0) return near;
  // The entry nearest to the colour mirrored through itself from `near`,
  // the mirror moved farther out (twice, four times, ...) while that is
  // still `near`: in a sparse palette the entry beyond may be far away.
  std::uint8_t far = near;
  for (int scale = 1; scale <= 256 && far == near; scale *= 2) {
    far = context.nearest(clampLevel(colour[0] + scale * offset[0]), clampLevel(colour[1] + scale * offset[1]),
                                 clampLevel(colour[2] + scale * offset[2]));
  }
  if (far == near) return near;
  int along = 0;  // offset . (far - near)
  int span = 0;   // |far - near|^2
  for (int c = 0; c < 3; ++c) {
    const int step = context.channel(far, c) - context.channel(near, c);
    along += offset[c] * step;
    span += step * step;
  }
  // `far` at threshold t when (t + 1/2) / 64 < along / span, that is when
  // t < ceil((128 along - span) / (2 span)).
  const int excess = 128 * along - span;
  const int cut = excess <= 0 ? 0 : std::min(64, (excess + 2 * span - 1) / (2 * span));
  return std::uint32_t{near} | std::uint32_t{far} << 8 | static_cast<std::uint32_t>(cut) << 16;
}

std::uint8_t orderedIndex(std::uint32_t choice, unsigned threshold) noexcept {
  return static_cast<std::uint8_t>(threshold < (choice >> 16) ? choice >> 8 : choice);
}

// Rows between two looks at the stop request: a few thousand pixels.
std::size_t rowsPerCheck(std::size_t width) noexcept {
  return std::max<std::size_t>(1, 4096 / std::max<std::size_t>(width, 1));
}

// Positions between two looks at the stop request.
constexpr std::size_t kPositionsPerCheck = 4096;

// Pixel positions [from, to) of every frame, frames in order, with the
// piece's own cache. The frame before's indices at these positions are the
// piece's own work, so they hold wherever the frame before (of the same
// width) has the same pixel. `frameDone(f)` is called once the piece is
// through frame f. False when stopped or out of memory for the colour cache.
template <class Context, class FrameDone>
bool orderedPiece(const Context& context, std::span<const RgbaFrame> frames,
                  std::span<std::vector<std::uint8_t>> images, std::size_t from, std::size_t to, ColourCache& cache,
                  FrameDone&& frameDone) noexcept {
  for (std::size_t f = 0; f < frames.size(); ++f) {
    const RgbaFrame& frame = frames[f];
    const std::size_t stop = std::min(to, frame.pixelCount);
    const bool reuse = f > 0 && frames[f - 1].width == frame.width;
    // Positions below it exist in the frame before.
    const std::size_t shared = reuse ? std::min(frames[f - 1].pixelCount, stop) : 0;
    const std::uint8_t* const previousPixels = reuse ? frames[f - 1].pixels : nullptr;
    const std::uint8_t* const previousOut = reuse ? images[f - 1].data() : nullptr;
    std::uint8_t* const out = images[f].data();
    const std::size_t width = frame.width;
    std::size_t x = from < stop ? from % width : 0;
    std::size_t y = from < stop ? from / width : 0;
    std::uint32_t lastColour = 0;
    std::uint32_t lastChoice = 0;
    bool haveLast = false;
    for (std::size_t j = from; j < stop; ++j, ++x) {
      if (x == width) {
        x = 0;
        ++y;
      }
      if ((j - from) % kPositionsPerCheck == 0 && context.stopped()) return false;
      const std::uint8_t* pixel = frame.pixels + 4 * j;
      std::uint32_t colour;
      std::memcpy(&colour, pixel, sizeof colour);
      if (j < shared) {
        std::uint32_t before;
        std::memcpy(&before, previousPixels + 4 * j, sizeof before);
        if (before == colour) {
          out[j] = previousOut[j];
          continue;
        }
      }
      if (context.transparent(pixel)) {
        out[j] = *context.options.transparentIndex;
        continue;
      }
      if (!haveLast || colour != lastColour) {
        if (const auto cached = cache.findValue(colour)) {
          lastChoice = *cached;
        } else {
          lastChoice = orderedChoice(context, pixel);
          if (!cache.insertValue(colour, lastChoice)) return false;
        }
        lastColour = colour;
        haveLast = true;
      }
      out[j] = orderedIndex(lastChoice, kBayer[y & 7][x & 7]);
    }
    frameDone(f);
  }
  return true;
}

// Floyd-Steinberg on up to four frames at once, a pixel of each in turn:
// each pixel waits on the error of the one before it in its row, so one
// frame alone leaves the processor idle between pixels; the frames' chains
// overlap. Each frame is still diffused on its own.
constexpr std::size_t kMaxLanes = 4;

// Within a row, one channel at a time: the error the next pixel gets (7/16
// of this one's), and the shares of the two cells below that are not yet
// complete.
struct PlainCarry {
  int carried[4]{};     // from the pixel before, along the row
  int below[4]{};       // for the cell under this pixel: the 1/16 of the pixel before
  int belowAhead[4]{};  // for the cell under the pixel before: its 5/16 and the 1/16 before
};

#if defined(__SSE2__)
// The same as 16-bit lanes of a vector (the upper four stay 0).
struct VectorCarry {
  __m128i carried = _mm_setzero_si128();
  __m128i below = _mm_setzero_si128();
  __m128i belowAhead = _mm_setzero_si128();
};
#endif

// One frame's state. The error a pixel passes along its row (7/16) is
// carried to the next pixel, and what the row below gets is summed over the
// three pixels above each of its cells before it is stored once; integer
// sums in another order, so the images are those of adding each share where
// it falls.
template <class Carry>
struct Lane {
  const RgbaFrame* frame = nullptr;
  std::uint8_t* out = nullptr;
  Cell* current = nullptr;  // this row's errors from the row above, per column
  Cell* next = nullptr;     // the row below's, written as this row goes
  std::size_t rowStart = 0;
  std::size_t length = 0;  // of the row at work
  Carry carry;
  bool started = false;   // a pixel of the row is done
  std::size_t lastX = 0;  // its column
};

// The next pixel of one lane, at column x of its row, a channel at a time.
template <class Context>
inline void diffusePixel(const Context& context, Lane<PlainCarry>& lane, std::size_t x) noexcept {
  const std::size_t j = lane.rowStart + x;
  const std::uint8_t* pixel = lane.frame->pixels + 4 * j;
  PlainCarry& carry = lane.carry;
  int behind[4]{};  // the 3/16 this pixel gives the cell under the pixel before
  int straight[4]{};
  int ahead[4]{};
  int right[4]{};
  if (context.transparent(pixel)) {
    // It takes no error and passes none on.
    lane.out[j] = *context.options.transparentIndex;
  } else {
    // The error stays whole within half a range beyond either end, so a
    // colour inside the palette's span keeps its mean; beyond, it is
    // capped, or a colour the palette cannot reach would pile it up.
    const int colour[4] = {pixel[0], pixel[1], pixel[2], 0};
    int value[4];
    int level[4];
    for (int c = 0; c < 4; ++c) {
      value[c] = std::clamp(colour[c] * 16 + lane.current[x].c[c] + carry.carried[c], -128 * 16, 383 * 16);
      level[c] = std::clamp((value[c] + 8) >> 4, 0, 255);
    }
    const std::uint8_t index = context.nearest(static_cast<std::uint8_t>(level[0]), static_cast<std::uint8_t>(level[1]),
                                               static_cast<std::uint8_t>(level[2]));
    lane.out[j] = index;
    const Cell& entry = context.sixteenths[index];
    for (int c = 0; c < 4; ++c) {
      const int error = value[c] - entry.c[c];
      right[c] = error * 7 / 16;
      behind[c] = error * 3 / 16;
      straight[c] = error * 5 / 16;
      ahead[c] = error - right[c] - behind[c] - straight[c];  // all of it passed on
    }
  }
  // The cell under the pixel before is complete; one before the row's
  // first pixel lies off the row.
  if (lane.started) {
    for (int c = 0; c < 4; ++c) lane.next[lane.lastX].c[c] = static_cast<std::int16_t>(carry.belowAhead[c] + behind[c]);
  }
  for (int c = 0; c < 4; ++c) {
    carry.belowAhead[c] = carry.below[c] + straight[c];
    carry.below[c] = ahead[c];
    carry.carried[c] = right[c];
  }
  lane.started = true;
  lane.lastX = x;
}

inline void finishRow(Lane<PlainCarry>& lane) noexcept {
  for (int c = 0; c < 4; ++c) lane.next[lane.lastX].c[c] = static_cast<std::int16_t>(lane.carry.belowAhead[c]);
}

#if defined(__SSE2__)
// The same with the four channels as one vector: the arithmetic above in
// 16-bit lanes, where every figure fits (see Cell), so the images are the
// same. The shares of the error are truncated toward zero as there: the
// magnitude times k/16 (a high-half multiply by k x 4096), the sign put back.
template <class Context>
inline void diffusePixel(const Context& context, Lane<VectorCarry>& lane, std::size_t x) noexcept {
  const std::size_t j = lane.rowStart + x;
  const std::uint8_t* pixel = lane.frame->pixels + 4 * j;
  VectorCarry& carry = lane.carry;
  const __m128i zero = _mm_setzero_si128();
  __m128i behind = zero;
  __m128i straight = zero;
  __m128i ahead = zero;
  __m128i right = zero;
  if (context.transparent(pixel)) {
    lane.out[j] = *context.options.transparentIndex;
  } else {
    std::uint32_t rgba;
    std::memcpy(&rgba, pixel, sizeof rgba);
    const __m128i colour = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(rgba & 0x00ffffffu)), zero);
    __m128i value = _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(colour, 4),
                                                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(lane.current + x))),
                                  carry.carried);
    value = _mm_min_epi16(_mm_max_epi16(value, _mm_set1_epi16(-128 * 16)), _mm_set1_epi16(383 * 16));
    __m128i level = _mm_srai_epi16(_mm_add_epi16(value, _mm_set1_epi16(8)), 4);
    level = _mm_min_epi16(_mm_max_epi16(level, zero), _mm_set1_epi16(255));
    const std::uint8_t index = context.nearest(level);
    lane.out[j] = index;
    const __m128i error =
        _mm_sub_epi16(value, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&context.sixteenths[index])));
    const __m128i sign = _mm_srai_epi16(error, 15);
    const __m128i size = _mm_max_epi16(error, _mm_sub_epi16(zero, error));
    const auto share = [&](short sixteenths) {
      const __m128i part = _mm_mulhi_epu16(size, _mm_set1_epi16(static_cast<short>(sixteenths << 12)));
      return _mm_sub_epi16(_mm_xor_si128(part, sign), sign);
    };
    right = share(7);
    behind = share(3);
    straight = share(5);
    ahead = _mm_sub_epi16(_mm_sub_epi16(_mm_sub_epi16(error, right), behind), straight);
  }
  if (lane.started) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(lane.next + lane.lastX), _mm_add_epi16(carry.belowAhead, behind));
  }
  carry.belowAhead = _mm_add_epi16(carry.below, straight);
  carry.below = ahead;
  carry.carried = right;
  lane.started = true;
  lane.lastX = x;
}

inline void finishRow(Lane<VectorCarry>& lane) noexcept {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(lane.next + lane.lastX), lane.carry.belowAhead);
}
#endif

// Frames of one width, `errors` with room for 2 x width per frame, the
// arithmetic of `Carry`. False when stopped.
template <class Carry, class Context>
bool floydSteinbergFrames(const Context& context, std::span<const RgbaFrame* const> frames,
                          std::span<std::uint8_t* const> outs, std::vector<Cell>& errors) noexcept {
  const std::size_t width = frames[0]->width;
  const std::size_t checkEvery = rowsPerCheck(width);
  const std::size_t count = frames.size();
  std::fill(errors.begin(), errors.end(), Cell{});
  std::array<Lane<Carry>, kMaxLanes> lanes;
  std::size_t rows = 0;
  for (std::size_t k = 0; k < count; ++k) {
    lanes[k].frame = frames[k];
    lanes[k].out = outs[k];
    lanes[k].current = errors.data() + 2 * k * width;
    lanes[k].next = errors.data() + (2 * k + 1) * width;
    const std::size_t pixels = frames[k]->pixelCount;
    if (width > 0) rows = std::max(rows, pixels / width + (pixels % width != 0 ? 1 : 0));
  }
  for (std::size_t y = 0; y < rows; ++y) {
    if (y % checkEvery == 0 && context.stopped()) return false;
    std::size_t longest = 0;
    for (std::size_t k = 0; k < count; ++k) {
      Lane<Carry>& lane = lanes[k];
      lane.rowStart = y * width;
      const std::size_t pixels = lane.frame->pixelCount;
      lane.length = lane.rowStart < pixels ? std::min(width, pixels - lane.rowStart) : 0;
      longest = std::max(longest, lane.length);
      lane.carry = Carry{};
      lane.started = false;
    }
    const bool forward = y % 2 == 0;
    for (std::size_t step = 0; step < longest; ++step) {
      for (std::size_t k = 0; k < count; ++k) {
        Lane<Carry>& lane = lanes[k];
        if (step < lane.length) diffusePixel(context, lane, forward ? step : lane.length - 1 - step);
      }
    }
    // The cell under each row's last pixel; the one beyond lies off the row.
    for (std::size_t k = 0; k < count; ++k) {
      Lane<Carry>& lane = lanes[k];
      if (lane.started) finishRow(lane);
      std::swap(lane.current, lane.next);
    }
  }
  return true;
}

// Every frame into its image, validated; by the context's way to the nearest
// entry, Floyd-Steinberg's arithmetic in vector lanes when asked (and there).
template <class Context>
Result<void, EncodeError> ditherWith(const Context& context, std::span<const RgbaFrame> frames,
                                     std::span<std::vector<std::uint8_t>> images, Parts parts,
                                     [[maybe_unused]] bool vectorLanes) {
  const DitherOptions& options = context.options;
  FinishControl* const control = context.control;
  std::atomic<bool> outOfMemory = false;
  std::atomic<bool> stopped = false;
  std::atomic<std::size_t> done = 0;
  const auto finished = [&] {
    const std::size_t count = done.fetch_add(1, std::memory_order_relaxed) + 1;
    if (control != nullptr) control->progress(FinishPhase::Indexing, count, frames.size());
  };
  const auto going = [&] {
    return !outOfMemory.load(std::memory_order_relaxed) && !stopped.load(std::memory_order_relaxed);
  };
  if (options.mode == DitherMode::Ordered) {
    // Pieces of pixel positions through all frames, as index assignment
    // cuts them: a pixel that did not change keeps its index, so only the
    // first frame and the changes are worked out, whatever the cut.
    const indexing::Pieces pieces = indexing::Pieces::of(frames, parts);
    // Per frame, the pieces through it; the last one tells of the frame.
    const std::unique_ptr<std::atomic<std::size_t>[]> piecesDone(new (std::nothrow)
                                                                     std::atomic<std::size_t>[frames.size()]());
    if (!piecesDone && !frames.empty()) return fail(EncodeError::of(EncodeErrorKind::OutOfMemory));
    const auto frameDone = [&](std::size_t f) {
      if (piecesDone[f].fetch_add(1, std::memory_order_relaxed) + 1 == pieces.count) finished();
    };
    ThreadPool::shared().forEachRange(pieces.count, pieces.count, [&](std::size_t begin, std::size_t end) {
      for (std::size_t piece = begin; piece < end && going(); ++piece) {
        ColourCache cache;
        if (!cache.init(kOrderedCacheBits)) {
          outOfMemory = true;
          return;
        }
        if (!orderedPiece(context, frames, images, pieces.from(piece), pieces.to(piece), cache, frameDone)) {
          (context.stopped() ? stopped : outOfMemory) = true;
          return;
        }
      }
    });
  } else {
    // Frames go in groups to whichever thread is free: as many at once as
    // keep every thread busy, up to kMaxLanes; more groups than threads
    // make whole rounds, the groups' sizes within one of each other (20
    // frames on two threads go as 4, 3, 3 a thread, not five groups of
    // four, three of them on one thread). A frame is diffused on its own, so
    // the images do not depend on who took it or with which others.
    const std::size_t frameCount = frames.size();
    const std::size_t slots = std::max<std::size_t>(1, std::min(parts.count, frameCount));
    const std::size_t lanes = std::clamp<std::size_t>((frameCount + slots - 1) / slots, 1, kMaxLanes);
    std::size_t groups = std::max<std::size_t>(1, (frameCount + lanes - 1) / lanes);
    if (groups > slots) groups = std::min(frameCount, (groups + slots - 1) / slots * slots);
    const auto groupStart = [&](std::size_t g) {
      return g * (frameCount / groups) + std::min(g, frameCount % groups);
    };
    std::atomic<std::size_t> nextGroup = 0;
    const auto diffuse = [&]<class Carry>(std::size_t, std::size_t) {
      std::vector<Cell> errors;
      while (going()) {
        const std::size_t g = nextGroup.fetch_add(1, std::memory_order_relaxed);
        if (g >= groups) return;
        const std::size_t first = groupStart(g);
        const std::size_t last = groupStart(g + 1);
        // Lanes of one width; a frame of another width starts a group of its own.
        for (std::size_t f = first; f < last;) {
          const std::uint32_t width = frames[f].width;
          std::array<const RgbaFrame*, kMaxLanes> group{};
          std::array<std::uint8_t*, kMaxLanes> outs{};
          std::size_t count = 0;
          for (; f < last && frames[f].width == width; ++f, ++count) {
            group[count] = &frames[f];
            outs[count] = images[f].data();
          }
          if (!tryAllocate([&] { errors.resize(2 * count * std::size_t{width}); })) {
            outOfMemory = true;
            return;
          }
          if (!floydSteinbergFrames<Carry>(context, std::span(group.data(), count), std::span(outs.data(), count),
                                           errors)) {
            stopped = true;
            return;
          }
          for (std::size_t k = 0; k < count; ++k) finished();
        }
      }
    };
#if defined(__SSE2__)
    if (vectorLanes) {
      ThreadPool::shared().forEachRange(slots, slots, [&](std::size_t begin, std::size_t end) {
        diffuse.template operator()<VectorCarry>(begin, end);
      });
    } else
#endif
    {
      ThreadPool::shared().forEachRange(slots, slots, [&](std::size_t begin, std::size_t end) {
        diffuse.template operator()<PlainCarry>(begin, end);
      });
    }
  }
  if (outOfMemory) return fail(EncodeError::of(EncodeErrorKind::OutOfMemory));
  if (stopped) return fail(EncodeError::of(EncodeErrorKind::Stopped));
  return {};
}

}  // namespace

Result<void, EncodeError> ditherIntoBy(DitherWay way, std::span<const RgbaFrame> frames,
                                       std::span<std::vector<std::uint8_t>> images, std::span<const std::uint8_t> rgb,
                                       const PaletteSearch& search, const DitherOptions& options, Parts parts,
                                       FinishControl* control) {
  if (rgb.size() / 3 < search.entryCount() || images.size() != frames.size()) {
    return fail(EncodeError::of(EncodeErrorKind::ArgumentTooSmall));
  }
  for (std::size_t f = 0; f < frames.size(); ++f) {
    if (frames[f].width == 0 && frames[f].pixelCount != 0) {
      return fail(EncodeError::of(EncodeErrorKind::ZeroWidthWithPixels));
    }
    if (images[f].size() != frames[f].pixelCount) return fail(EncodeError::of(EncodeErrorKind::ArgumentTooSmall));
  }
  // Every entry's channels in sixteenths, and a 0 for the padding channel.
  std::array<Cell, PaletteSearch::kMaxEntries> sixteenths{};
  for (std::size_t i = 0; i < search.entryCount(); ++i) {
    for (std::size_t c = 0; c < 3; ++c) sixteenths[i].c[c] = static_cast<std::int16_t>(16 * rgb[3 * i + c]);
  }
  const bool coarse = way.nearest == NearestWay::Coarse ||
                      (way.nearest == NearestWay::Cheaper && search.coarsePays(pixelTotal(frames)));
  if (coarse) {
    return ditherWith(DitherContext<true>{rgb, search, options, sixteenths, control}, frames, images, parts,
                      way.vectorLanes);
  }
  return ditherWith(DitherContext<false>{rgb, search, options, sixteenths, control}, frames, images, parts,
                    way.vectorLanes);
}

Result<void, EncodeError> ditherInto(std::span<const RgbaFrame> frames, std::span<std::vector<std::uint8_t>> images,
                                     std::span<const std::uint8_t> rgb, const PaletteSearch& search,
                                     const DitherOptions& options, Parts parts, FinishControl* control) {
  return ditherIntoBy(DitherWay{}, frames, images, rgb, search, options, parts, control);
}

Result<std::vector<std::vector<std::uint8_t>>, EncodeError> ditherFrames(std::span<const RgbaFrame> frames,
                                                                         std::span<const std::uint8_t> rgb,
                                                                         const PaletteSearch& search,
                                                                         const DitherOptions& options, Parts parts,
                                                                         FinishControl* control) {
  VELMORA_TRY_ASSIGN(images, makeIndexImages(frames, parts));
  VELMORA_TRY(ditherInto(frames, std::span(images), rgb, search, options, parts, control));
  return images;
}

}  // namespace velmora

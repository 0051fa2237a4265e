// Exact nearest-colour search over a palette of up to 256 entries: the entry
// of least squared red-green-blue distance, the lowest index among equals.
//
// A grid of 32 x 32 x 32 cells (8 levels a side) lists per cell the entries
// that can be nearest to some colour in it, so a look-up compares a handful of
// entries instead of all (four at a time with SSE2, one at a time elsewhere).
// Only a 4 x 4 x 4 grid is made up front (its lists from the whole palette, a
// cost in proportion to the palette); a fine cell's list is made the first
// time a colour of it is looked up, from the list of its cell of a
// 16 x 16 x 16 grid, itself made from its coarse cell's list when first
// needed, so an encode pays for the cells its colours fall in. A fine list
// also leaves out every entry that another listed entry beats over the whole
// cell (a third of the candidates remain on a dithered frame); a fine list
// left with one entry is that entry, nothing to compare. For a few look-ups
// (a small image) the coarse lists cost less than making the finer ones
// (nearestByCoarse, coarsePays). Any number of
// threads may search at once: a list is published with one atomic store, and
// two threads that make the same list at once make the same one (the later
// is dropped).
#pragma once

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/failure.h"
#include "base/result.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora {

class PaletteSearch {
 public:
  static constexpr std::size_t kMaxEntries = 256;

  // `rgb` holds red, green, blue per entry (at most 256 entries; a trailing
  // partial entry is ignored). The excluded entry (a transparent index) is
  // never answered. Fails with ArgumentTooSmall when no entry is left to
  // answer, ArgumentTooLarge above 256 entries, OutOfMemory when the lists
  // cannot be had.
  static Result<PaletteSearch, EncodeError> create(std::span<const std::uint8_t> rgb,
                                                   std::optional<std::uint8_t> excluded = std::nullopt);

  std::uint8_t nearest(std::uint8_t red, std::uint8_t green, std::uint8_t blue) const noexcept {
    const std::size_t cell = static_cast<std::size_t>((red >> 3) << 10 | (green >> 3) << 5 | (blue >> 3));
    std::uint32_t list = fine_[cell].load(std::memory_order_acquire);
    if (list == 0) [[unlikely]] list = makeFineList(cell);
    if ((list & kOneEntry) != 0) return static_cast<std::uint8_t>(list);
    const Candidate* candidate = candidates_ + (list >> kCountBits);
    return nearestIn(candidate, candidate + (list & kCountMask), red, green, blue);
  }

  // The same answer from the coarse cell's list, made up front, no list
  // made on first use: for a few look-ups, cheaper than the lists they
  // would make (see coarsePays).
  std::uint8_t nearestByCoarse(std::uint8_t red, std::uint8_t green, std::uint8_t blue) const noexcept {
    const std::uint32_t list = coarse_[(red >> 6) << 4 | (green >> 6) << 2 | (blue >> 6)];
    const Candidate* candidate = candidates_ + (list >> kCountBits);
    return nearestIn(candidate, candidate + (list & kCountMask), red, green, blue);
  }

#if defined(__SSE2__)
  // The same for a colour as 16-bit lanes red, green, blue, 0 (levels 0 to
  // 255; the upper four lanes are ignored), as a vector loop holds it.
  std::uint8_t nearest(__m128i colour) const noexcept {
    const std::size_t cell = static_cast<std::size_t>((_mm_extract_epi16(colour, 0) >> 3) << 10 |
                                                      (_mm_extract_epi16(colour, 1) >> 3) << 5 |
                                                      (_mm_extract_epi16(colour, 2) >> 3));
    std::uint32_t list = fine_[cell].load(std::memory_order_acquire);
    if (list == 0) [[unlikely]] list = makeFineList(cell);
    if ((list & kOneEntry) != 0) return static_cast<std::uint8_t>(list);
    const Candidate* candidate = candidates_ + (list >> kCountBits);
    return nearestIn(candidate, candidate + (list & kCountMask), _mm_unpacklo_epi64(colour, colour));
  }
  std::uint8_t nearestByCoarse(__m128i colour) const noexcept {
    const std::uint32_t list = coarse_[(_mm_extract_epi16(colour, 0) >> 6) << 4 |
                                       (_mm_extract_epi16(colour, 1) >> 6) << 2 | (_mm_extract_epi16(colour, 2) >> 6)];
    const Candidate* candidate = candidates_ + (list >> kCountBits);
    return nearestIn(candidate, candidate + (list & kCountMask), _mm_unpacklo_epi64(colour, colour));
  }
#endif

  // Whether `lookups` look-ups by nearestByCoarse cost less than by
  // nearest, whose lists are made on first use: a fine list costs about as
  // much as a few hundred look-ups in a coarse list, and an image of few
  // pixels meets a new cell every few pixels.
  bool coarsePays(std::size_t lookups) const noexcept { return lookups <= coarseLookups_; }

  // Entries of the palette, excluded one included.
  std::size_t entryCount() const noexcept { return entryCount_; }

 private:
  struct Candidate {
    std::uint8_t red;
    std::uint8_t green;
    std::uint8_t blue;
    std::uint8_t index;
  };

  // A list is (first candidate << kCountBits) | count; 0 is a list not yet
  // made (a list has at least one entry).
  static constexpr unsigned kCountBits = 9;
  static constexpr std::size_t kGroup = 4;  // candidates compared at once
  static constexpr std::uint32_t kCountMask = (std::uint32_t{1} << kCountBits) - 1;
  // A fine list of one entry is kOneEntry | its index, no candidates to
  // compare (a third or more of the look-ups of a dithered frame). Lists
  // start below 2^22 (kLaterRoom), so their first bit is free.
  static constexpr std::uint32_t kOneEntry = std::uint32_t{1} << 31;
  static constexpr std::size_t kCoarseCells = 4 * 4 * 4;
  static constexpr std::size_t kMiddleCells = 16 * 16 * 16;
  static constexpr std::size_t kFineCells = 32 * 32 * 32;

  // Groups compared in coarse lists, in all, up to which they pay.
  static constexpr std::size_t kCoarseGroups = std::size_t{1} << 16;

  struct Lists {
    std::uint32_t coarse[kCoarseCells];
    std::unique_ptr<std::atomic<std::uint32_t>[]> middle;  // kMiddleCells
    std::unique_ptr<std::atomic<std::uint32_t>[]> fine;    // kFineCells
    // The coarse lists first, then room for the lists made later, placed by
    // `used`.
    std::unique_ptr<Candidate[]> candidates;
    std::size_t capacity = 0;
    // Its own cache line: the threads that make lists write it, and those
    // that look up read the members above.
    alignas(64) std::atomic<std::size_t> used{0};
  };

  static std::uint32_t key(const Candidate& c, int red, int green, int blue) noexcept {
    const int dr = c.red - red;
    const int dg = c.green - green;
    const int db = c.blue - blue;
    // At most 3 x 255^2 < 2^18, so the key fits in 26 bits.
    return static_cast<std::uint32_t>(dr * dr + dg * dg + db * db) << 8 | c.index;
  }

  // The least key over candidates [candidate, end), a whole number of
  // groups of kGroup.
  static std::uint8_t nearestIn(const Candidate* candidate, const Candidate* const end, std::uint8_t red,
                                std::uint8_t green, std::uint8_t blue) noexcept {
#if defined(__SSE2__)
    return nearestIn(candidate, end, _mm_setr_epi16(red, green, blue, 0, red, green, blue, 0));
#else
    // Distance and index in one key: the least key is the nearest entry of
    // lowest index. Lists come in whole groups of kGroup (the last filled up
    // with repeats of the list's first entry, which change no answer).
    std::uint32_t best = key(*candidate, red, green, blue);
    for (++candidate; candidate != end; ++candidate) {
      const std::uint32_t k = key(*candidate, red, green, blue);
      best = k < best ? k : best;
    }
    return static_cast<std::uint8_t>(best);
#endif
  }

#if defined(__SSE2__)
  // `colour`: the colour twice as 16-bit lanes, the index lanes 0.
  static std::uint8_t nearestIn(const Candidate* candidate, const Candidate* const end, __m128i colour) noexcept {
    // Distance and index in one key: the least key is the nearest entry of
    // lowest index, found without a branch on each comparison, four
    // candidates at once (see above for the groups).
    const __m128i zero = _mm_setzero_si128();
    // The mask clears the candidates' index lanes before the squares.
    const __m128i channels = _mm_setr_epi16(-1, -1, -1, 0, -1, -1, -1, 0);
    const auto keysOf = [&](const Candidate* at) {
      const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      const __m128i low = _mm_and_si128(_mm_sub_epi16(_mm_unpacklo_epi8(four, zero), colour), channels);
      const __m128i high = _mm_and_si128(_mm_sub_epi16(_mm_unpackhi_epi8(four, zero), colour), channels);
      // (r^2 + g^2, b^2) per candidate, then their sums, candidates in order.
      const __m128 lowPairs = _mm_castsi128_ps(_mm_madd_epi16(low, low));
      const __m128 highPairs = _mm_castsi128_ps(_mm_madd_epi16(high, high));
      const __m128 firsts = _mm_shuffle_ps(lowPairs, highPairs, _MM_SHUFFLE(2, 0, 2, 0));
      const __m128 seconds = _mm_shuffle_ps(lowPairs, highPairs, _MM_SHUFFLE(3, 1, 3, 1));
      const __m128i distances = _mm_add_epi32(_mm_castps_si128(firsts), _mm_castps_si128(seconds));
      return _mm_or_si128(_mm_slli_epi32(distances, 8), _mm_srli_epi32(four, 24));
    };
    const auto least = [](__m128i a, __m128i b) {
      const __m128i less = _mm_cmplt_epi32(a, b);
      return _mm_or_si128(_mm_and_si128(less, a), _mm_andnot_si128(less, b));
    };
    // A list has at least one group.
    __m128i best = keysOf(candidate);
    for (candidate += kGroup; candidate != end; candidate += kGroup) best = least(keysOf(candidate), best);
    best = least(best, _mm_shuffle_epi32(best, _MM_SHUFFLE(1, 0, 3, 2)));
    best = least(best, _mm_shuffle_epi32(best, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<std::uint8_t>(_mm_cvtsi128_si32(best));
  }
#endif

  [[gnu::noinline]] std::uint32_t makeFineList(std::size_t cell) const noexcept;
  std::uint32_t makeList(std::atomic<std::uint32_t>& slot, std::uint32_t parent, int red, int green, int blue,
                         int side, bool pairs) const noexcept;

  PaletteSearch() = default;

  std::unique_ptr<Lists> lists_;
  std::atomic<std::uint32_t>* fine_ = nullptr;  // lists_'s, for the look-up
  const Candidate* candidates_ = nullptr;       // lists_'s, for the look-up
  const std::uint32_t* coarse_ = nullptr;       // lists_'s
  std::size_t coarseLookups_ = 0;               // see coarsePays
  std::size_t entryCount_ = 0;
};

}  // namespace velmora

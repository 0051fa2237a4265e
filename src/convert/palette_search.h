// Exact nearest-colour search over a palette of up to 256 entries: the entry
// of least squared red-green-blue distance, the lowest index among equals.
//
// A grid of 32 x 32 x 32 cells (8 levels a side) lists per cell the entries
// that can be nearest to some colour in it, so a look-up compares a handful of
// entries instead of all. Only a 4 x 4 x 4 grid is made up front (its lists
// from the whole palette, a cost in proportion to the palette); a fine cell's
// list is made the first time a colour of it is looked up, from the list of
// its cell of a 16 x 16 x 16 grid, itself made from its coarse cell's list
// when first needed, so an encode pays for the cells its colours fall in.
// Any number of threads may search at once: a list is published with one
// atomic store, and two threads that make the same list at once make the
// same one (the later is dropped).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/failure.h"
#include "base/result.h"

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
    const Candidate* candidate = candidates_ + (list >> kCountBits);
    const Candidate* const end = candidate + (list & kCountMask);
    // Distance and index in one key: the least key is the nearest entry of
    // lowest index, found without a branch on each comparison.
    std::uint32_t best = key(*candidate, red, green, blue);
    for (++candidate; candidate != end; ++candidate) {
      const std::uint32_t k = key(*candidate, red, green, blue);
      best = k < best ? k : best;
    }
    return static_cast<std::uint8_t>(best);
  }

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
  static constexpr std::uint32_t kCountMask = (std::uint32_t{1} << kCountBits) - 1;
  static constexpr std::size_t kCoarseCells = 4 * 4 * 4;
  static constexpr std::size_t kMiddleCells = 16 * 16 * 16;
  static constexpr std::size_t kFineCells = 32 * 32 * 32;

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

  [[gnu::noinline]] std::uint32_t makeFineList(std::size_t cell) const noexcept;
  std::uint32_t makeList(std::atomic<std::uint32_t>& slot, std::uint32_t parent, int red, int green, int blue,
                         int side) const noexcept;

  PaletteSearch() = default;

  std::unique_ptr<Lists> lists_;
  std::atomic<std::uint32_t>* fine_ = nullptr;  // lists_'s, for the look-up
  const Candidate* candidates_ = nullptr;       // lists_'s, for the look-up
  std::size_t entryCount_ = 0;
};

}  // namespace velmora

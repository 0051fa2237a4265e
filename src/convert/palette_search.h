// Exact nearest-colour search over a palette of up to 256 entries: the entry
// of least squared red-green-blue distance, the lowest index among equals.
//
// A grid of 32 x 32 x 32 cells (8 levels a side) lists per cell the entries
// that can be nearest to some colour in it, so a look-up compares a handful of
// entries instead of all. The lists are refined from a 4 x 4 x 4 grid through
// a 16 x 16 x 16 one: a cell's candidates are among its parent's. Read-only
// once built, so any number of threads may search at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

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
    const Candidate* candidate = candidates_.data() + offsets_[cell];
    const Candidate* const end = candidates_.data() + offsets_[cell + 1];
    std::uint8_t best = candidate->index;
    int bestDistance = distance(*candidate, red, green, blue);
    // Candidates are in index order, so strict < keeps the lowest index.
    for (++candidate; candidate != end; ++candidate) {
      const int d = distance(*candidate, red, green, blue);
      if (d < bestDistance) {
        bestDistance = d;
        best = candidate->index;
      }
    }
    return best;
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

  static int distance(const Candidate& c, int red, int green, int blue) noexcept {
    const int dr = c.red - red;
    const int dg = c.green - green;
    const int db = c.blue - blue;
    return dr * dr + dg * dg + db * db;
  }

  PaletteSearch() = default;

  std::vector<std::uint32_t> offsets_;  // per fine cell, then the end
  std::vector<Candidate> candidates_;
  std::size_t entryCount_ = 0;
};

}  // namespace velmora

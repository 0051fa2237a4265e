#include "convert/palette_search.h"

#include <algorithm>

#include "base/allocate.h"

namespace velmora {
namespace {

// A cube of colours, lo to lo + side - 1 on every channel.
struct Box {
  int red;
  int green;
  int blue;
  int side;
};

int square(int value) noexcept { return value * value; }

// Least squared distance from the entry to any colour of the box.
int nearestInBox(const Box& box, int red, int green, int blue) noexcept {
  const auto gap = [&](int lo, int value) {
    const int hi = lo + box.side - 1;
    return value < lo ? lo - value : value > hi ? value - hi : 0;
  };
  return square(gap(box.red, red)) + square(gap(box.green, green)) + square(gap(box.blue, blue));
}

// Greatest squared distance from the entry to any colour of the box.
int farthestInBox(const Box& box, int red, int green, int blue) noexcept {
  const auto reach = [&](int lo, int value) {
    const int hi = lo + box.side - 1;
    return std::max(value - lo, hi - value);
  };
  return square(reach(box.red, red)) + square(reach(box.green, green)) + square(reach(box.blue, blue));
}

// The entries of `from` that can be nearest to a colour of the box: the
// nearest entry of any colour lies no farther than the entry whose farthest
// colour is nearest, and so do all entries at that same distance, so the
// lowest index among equals is always listed. Keeps the order of `from`.
template <class Candidate>
void appendCandidates(const Box& box, std::span<const Candidate> from, std::vector<Candidate>& out) {
  int bound = farthestInBox(box, from[0].red, from[0].green, from[0].blue);
  for (const Candidate& c : from.subspan(1)) bound = std::min(bound, farthestInBox(box, c.red, c.green, c.blue));
  for (const Candidate& c : from) {
    if (nearestInBox(box, c.red, c.green, c.blue) <= bound) out.push_back(c);
  }
}

}  // namespace

Result<PaletteSearch, EncodeError> PaletteSearch::create(std::span<const std::uint8_t> rgb,
                                                         std::optional<std::uint8_t> excluded) {
  const std::size_t entries = rgb.size() / 3;
  if (entries > kMaxEntries) return fail(EncodeError::of(EncodeErrorKind::ArgumentTooLarge));
  std::vector<Candidate> all;
  const bool allocated = tryAllocate([&] {
    for (std::size_t i = 0; i < entries; ++i) {
      if (excluded == i) continue;
      all.push_back({rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], static_cast<std::uint8_t>(i)});
    }
  });
  if (!allocated) return fail(EncodeError::of(EncodeErrorKind::OutOfMemory));
  if (all.empty()) return fail(EncodeError::of(EncodeErrorKind::ArgumentTooSmall));

  // Grids of 4, 16 and 32 cells a side; each cell's list from its parent's.
  struct Grid {
    int perAxis;
    std::vector<std::uint32_t> offsets;
    std::vector<Candidate> candidates;
  };
  Grid parent{1, {0, static_cast<std::uint32_t>(all.size())}, std::move(all)};
  PaletteSearch search;
  search.entryCount_ = entries;
  const bool built = tryAllocate([&] {
    for (const int perAxis : {4, 16, 32}) {
      Grid grid{perAxis, {}, {}};
      grid.offsets.reserve(static_cast<std::size_t>(perAxis) * perAxis * perAxis + 1);
      const int side = 256 / perAxis;
      const int ratio = perAxis / parent.perAxis;
      for (int r = 0; r < perAxis; ++r) {
        for (int g = 0; g < perAxis; ++g) {
          for (int b = 0; b < perAxis; ++b) {
            grid.offsets.push_back(static_cast<std::uint32_t>(grid.candidates.size()));
            const std::size_t up = (static_cast<std::size_t>(r / ratio) * parent.perAxis + g / ratio) *
                                       parent.perAxis + b / ratio;
            const std::span<const Candidate> from(parent.candidates.data() + parent.offsets[up],
                                                  parent.offsets[up + 1] - parent.offsets[up]);
            appendCandidates(Box{r * side, g * side, b * side, side}, from, grid.candidates);
          }
        }
      }
      grid.offsets.push_back(static_cast<std::uint32_t>(grid.candidates.size()));
      parent = std::move(grid);
    }
  });
  if (!built) return fail(EncodeError::of(EncodeErrorKind::OutOfMemory));
  search.offsets_ = std::move(parent.offsets);
  search.candidates_ = std::move(parent.candidates);
  return search;
}

}  // namespace velmora

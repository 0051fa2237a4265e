#include "convert/palette_reduce.h"

#include <algorithm>

#include "base/allocate.h"

namespace velmora {
namespace {

struct Cluster {
  std::uint64_t weight = 0;
  // Exact weighted totals; colour is only their rounded mean, so rounding does not build up over
  // repeated merges.
  std::uint64_t sum[3] = {0, 0, 0};
  std::uint8_t colour[3] = {0, 0, 0};
  bool alive = false;
};

// Rounds halves up: sum 50 over weight 4 gives (50 + 2) / 4 = 13. The weight must not be zero.
std::uint8_t meanOf(std::uint64_t sum, std::uint64_t weight) {
  return static_cast<std::uint8_t>((sum + weight / 2) / weight);
}

// Ward's merge cost: wa * wb / (wa + wb) * |ca - cb|^2, with the colours
// as they are (means, rounded). Plain IEEE doubles in a fixed order give the
// same value on every processor.
double mergeCost(const Cluster& a, const Cluster& b) {
  std::uint32_t distance = 0;
  for (int c = 0; c < 3; ++c) {
    const int d = int{a.colour[c]} - int{b.colour[c]};
    distance += static_cast<std::uint32_t>(d * d);
  }
  const double wa = static_cast<double>(a.weight);
  const double wb = static_cast<double>(b.weight);
  return wa * wb / (wa + wb) * static_cast<double>(distance);
}

}  // namespace

Result<ReducedPalette, EncodeError> reducePalette(std::span<const std::uint8_t> rgb,
                                                  const std::array<std::uint64_t, 256>& counts,
                                                  std::optional<std::uint8_t> kept, unsigned colors) {
  const std::size_t entries = std::min<std::size_t>(rgb.size() / 3, 256);
  std::array<Cluster, 256> clusters{};
  std::array<std::uint8_t, 256> owner{};  // old index -> cluster
  std::size_t alive = 0;
  for (std::size_t i = 0; i < entries; ++i) {
    owner[i] = static_cast<std::uint8_t>(i);
    if (kept == i || counts[i] == 0) continue;
    Cluster& cluster = clusters[i];
    cluster.alive = true;
    cluster.weight = counts[i];
    for (int c = 0; c < 3; ++c) {
      cluster.colour[c] = rgb[3 * i + static_cast<std::size_t>(c)];
      cluster.sum[c] = std::uint64_t{cluster.colour[c]} * counts[i];
    }
    ++alive;
  }
  const std::size_t room = std::max<std::size_t>(colors, 2) - (kept ? 1 : 0);
  // Each entry's cheapest merge with a later one, ties to the lowest; the
  // cheapest of these, ties to the lowest entry, is then the first cheapest
  // pair in index order, as a scan of every pair finds it. After a merge only
  // the rows that saw the two entries change, so a merge costs a few rows'
  // costs instead of every pair's.
  struct Nearest {
    double cost = 0;
    std::size_t with = 0;
    bool found = false;
  };
  std::array<Nearest, 256> nearest{};
  const auto nearestOf = [&](std::size_t a) {
    Nearest row;
    for (std::size_t b = a + 1; b < entries; ++b) {
      if (!clusters[b].alive) continue;
      const double cost = mergeCost(clusters[a], clusters[b]);
      if (!row.found || cost < row.cost) row = {cost, b, true};
    }
    return row;
  };
  if (alive > std::max<std::size_t>(room, 1)) {
    for (std::size_t a = 0; a < entries; ++a) {
      if (clusters[a].alive) nearest[a] = nearestOf(a);
    }
  }
  while (alive > std::max<std::size_t>(room, 1)) {
    std::size_t bestA = 0;
    bool found = false;
    for (std::size_t a = 0; a < entries; ++a) {
      if (!clusters[a].alive || !nearest[a].found) continue;
      if (!found || nearest[a].cost < nearest[bestA].cost) {
        found = true;
        bestA = a;
      }
    }
    const std::size_t bestB = nearest[bestA].with;
    Cluster& into = clusters[bestA];
    Cluster& from = clusters[bestB];
    into.weight += from.weight;
    for (int c = 0; c < 3; ++c) {
      into.sum[c] += from.sum[c];
      into.colour[c] = meanOf(into.sum[c], into.weight);
    }
    from.alive = false;
    for (std::size_t i = 0; i < entries; ++i) {
      if (owner[i] == bestB) owner[i] = static_cast<std::uint8_t>(bestA);
    }
    --alive;
    for (std::size_t a = 0; a < entries; ++a) {
      if (!clusters[a].alive) continue;
      Nearest& row = nearest[a];
      if (a == bestA || (row.found && (row.with == bestA || row.with == bestB))) {
        row = nearestOf(a);
      } else if (a < bestA) {
        // Only the merged entry's cost changed in this row, and not that of its nearest.
        const double cost = mergeCost(clusters[a], into);
        if (!row.found || cost < row.cost || (cost == row.cost && bestA < row.with)) row = {cost, bestA, true};
      }
    }
  }

  ReducedPalette reduced;
  if (!tryAllocate([&] { reduced.rgb.reserve(3 * (alive + 2)); })) {
    return fail(EncodeError::of(EncodeErrorKind::OutOfMemory));
  }
  std::array<std::uint8_t, 256> newIndex{};
  std::size_t next = 0;
  for (std::size_t i = 0; i < entries; ++i) {
    if (!clusters[i].alive) continue;
    newIndex[i] = static_cast<std::uint8_t>(next++);
    reduced.rgb.insert(reduced.rgb.end(), clusters[i].colour, clusters[i].colour + 3);
  }
  if (next == 0) {
    // No pixel is opaque: one black entry keeps the table valid.
    reduced.rgb.insert(reduced.rgb.end(), {0, 0, 0});
    next = 1;
  }
  if (kept) {
    reduced.transparentIndex = static_cast<std::uint8_t>(next);
    reduced.rgb.insert(reduced.rgb.end(), rgb.begin() + 3 * *kept, rgb.begin() + 3 * *kept + 3);
  }
  for (std::size_t i = 0; i < 256; ++i) {
    if (kept == i) {
      reduced.map[i] = *reduced.transparentIndex;
    } else if (i < entries && clusters[owner[i]].alive) {
      reduced.map[i] = newIndex[owner[i]];
    } else {
      reduced.map[i] = 0;  // used by no pixel
    }
  }
  return reduced;
}

}  // namespace velmora

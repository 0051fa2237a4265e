/*
 * Holds reducePalette to two standards: a small palette whose merges can be worked out by hand,
 * and generated palettes checked against an exhaustive search. The search, mergedByPairScan, takes
 * the same colours, counts, kept index and target, and returns for each entry the index of the
 * entry it ended up in. The generated test feeds both the same input and compares only which
 * entries were joined. Inputs are constants or come from a fixed seed, so a failure repeats.
 */
#include "convert/palette_reduce.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace velmora {
namespace {

// A palette of close pairs: merging should join each pair, keep the
// transparent entry apart, and drop what no pixel uses.
TEST(PaletteReduce, MergesTheClosestUsedEntriesAndKeepsTheTransparentOne) {
  std::vector<std::uint8_t> rgb(256 * 3, 0);
  std::array<std::uint64_t, 256> counts{};
  const std::array<std::array<std::uint8_t, 3>, 8> colours = {{
      {10, 10, 10}, {12, 10, 10}, {200, 0, 0}, {202, 0, 0}, {0, 200, 0}, {0, 202, 0}, {0, 0, 200}, {0, 0, 202}}};
  for (std::size_t i = 0; i < colours.size(); ++i) {
    for (int c = 0; c < 3; ++c) rgb[3 * i + static_cast<std::size_t>(c)] = colours[i][static_cast<std::size_t>(c)];
    counts[i] = 100 + i;
  }
  const std::uint8_t transparent = 9;
  counts[transparent] = 5;
  // Five colours with one held by the transparent entry leave four for the eight used ones,
  // exactly one per pair.
  auto reduced = reducePalette(rgb, counts, transparent, 5);
  ASSERT_TRUE(reduced.hasValue());
  const ReducedPalette& palette = reduced.value();
  EXPECT_EQ(palette.rgb.size(), 5u * 3);
  ASSERT_TRUE(palette.transparentIndex.has_value());
  EXPECT_EQ(palette.map[transparent], *palette.transparentIndex);
  for (std::size_t pair = 0; pair < 4; ++pair) {
    EXPECT_EQ(palette.map[2 * pair], palette.map[2 * pair + 1]) << pair;
    EXPECT_NE(palette.map[2 * pair], *palette.transparentIndex) << pair;
    const std::uint8_t entry = palette.map[2 * pair];
    for (int c = 0; c < 3; ++c) {
      const int got = palette.rgb[3 * entry + static_cast<std::size_t>(c)];
      const int low = colours[2 * pair][static_cast<std::size_t>(c)];
      // A merged channel is a weighted mean, so it stays between the pair's two values: 10 and 12
      // with counts 100 and 101 give 2212 / 201, about 11.
      EXPECT_TRUE(got >= low && got <= low + 2) << pair;
    }
  }
  // Nothing to merge: the used entries stay as they are.
  auto untouched = reducePalette(rgb, counts, std::nullopt, 256);
  ASSERT_TRUE(untouched.hasValue());
  // Without a transparent index, entry 9 counts as an ordinary used colour beside the first eight,
  // hence nine.
  EXPECT_EQ(untouched.value().rgb.size(), 9u * 3);
}


// The merges as a scan of every pair finds them, each time: the first
// cheapest pair in index order, Ward's cost over the rounded means.
std::array<std::uint8_t, 256> mergedByPairScan(const std::vector<std::uint8_t>& rgb,
                                               const std::array<std::uint64_t, 256>& counts,
                                               std::optional<std::uint8_t> kept, unsigned colors) {
  // The exact channel sums are kept beside the rounded mean, so later merges do not build on
  // earlier rounding; only the cost uses the rounded colour.
  struct Entry {
    std::uint64_t weight = 0;
    std::array<std::uint64_t, 3> sum{};
    std::array<int, 3> colour{};
    bool alive = false;
  };
  std::array<Entry, 256> entries{};
  std::array<std::uint8_t, 256> owner{};
  std::size_t alive = 0;
  for (std::size_t i = 0; i < 256; ++i) {
    owner[i] = static_cast<std::uint8_t>(i);
    if (kept == i || counts[i] == 0) continue;
    entries[i].alive = true;
    entries[i].weight = counts[i];
    for (std::size_t c = 0; c < 3; ++c) {
      entries[i].colour[c] = rgb[3 * i + c];
      entries[i].sum[c] = rgb[3 * i + c] * counts[i];
    }
    ++alive;
  }
  // The kept entry takes one place of the target but never joins a merge: a target of 5 leaves 4
  // with it and 5 without.
  const std::size_t room = std::max<std::size_t>(colors, 2) - (kept ? 1 : 0);
  while (alive > std::max<std::size_t>(room, 1)) {
    std::optional<std::pair<std::size_t, std::size_t>> best;
    double bestCost = 0;
    for (std::size_t a = 0; a < 256; ++a) {
      for (std::size_t b = a + 1; b < 256 && entries[a].alive; ++b) {
        if (!entries[b].alive) continue;
        int distance = 0;
        for (std::size_t c = 0; c < 3; ++c) {
          distance += (entries[a].colour[c] - entries[b].colour[c]) * (entries[a].colour[c] - entries[b].colour[c]);
        }
        const double wa = static_cast<double>(entries[a].weight);
        const double wb = static_cast<double>(entries[b].weight);
        const double cost = wa * wb / (wa + wb) * distance;
        // Strictly less, so among equal costs the pair met first stays, with the lowest a and then
        // the lowest b.
        if (!best || cost < bestCost) {
          best = {a, b};
          bestCost = cost;
        }
      }
    }
    Entry& into = entries[best->first];
    Entry& from = entries[best->second];
    into.weight += from.weight;
    for (std::size_t c = 0; c < 3; ++c) {
      into.sum[c] += from.sum[c];
      // Half the weight is added to round to nearest: 10 once and 11 twice sum to 32, and (32 + 1)
      // / 3 gives 11 where plain division gives 10.
      into.colour[c] = static_cast<int>((into.sum[c] + into.weight / 2) / into.weight);
    }
    from.alive = false;
    // Everything merged into the second entry earlier moves along with it, so owner names a living
    // entry directly and needs no chain of look-ups.
    for (std::uint8_t& o : owner) {
      if (o == best->second) o = static_cast<std::uint8_t>(best->first);
    }
    --alive;
  }
  return owner;
}

// Palettes from a small LCG: few levels per channel and few distinct counts,
// so that equal costs (ties) are common; every target count, with and
// without a kept entry. The merges, as the entries they join, must be those
// of the pair scan.
TEST(PaletteReduce, MergesAsAScanOfEveryPairWouldTiesIncluded) {
  std::uint32_t state = 42;
  const auto next = [&] {
    state = state * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after short periods, so they are dropped before the
    // small moduli below are taken.
    return state >> 8;
  };
  for (int palette = 0; palette < 6; ++palette) {
    std::vector<std::uint8_t> rgb(256 * 3);
    std::array<std::uint64_t, 256> counts{};
    // Even palettes get 2, 4 or 6 levels, spaced 255, 85 or 51 apart; odd ones use the full range
    // in steps of 1.
    const std::uint32_t levels = palette % 2 == 0 ? 2 + palette : 256;
    for (std::size_t i = 0; i < 256; ++i) {
      for (std::size_t c = 0; c < 3; ++c) {
        rgb[3 * i + c] = static_cast<std::uint8_t>(next() % levels * (255 / (levels - 1)));
      }
      counts[i] = next() % 7 == 0 ? 0 : 1 + next() % (palette < 4 ? 2 : 100000);
    }
    const std::optional<std::uint8_t> kept =
        palette % 3 == 0 ? std::nullopt : std::optional<std::uint8_t>(static_cast<std::uint8_t>(next() % 256));
    for (unsigned colors : {2u, 3u, 5u, 16u, 31u, 64u, 128u, 200u, 255u}) {
      auto reduced = reducePalette(rgb, counts, kept, colors);
      ASSERT_TRUE(reduced.hasValue());
      const std::array<std::uint8_t, 256> owner = mergedByPairScan(rgb, counts, kept, colors);
      for (std::size_t i = 0; i < 256; ++i) {
        for (std::size_t j = i + 1; j < 256; ++j) {
          // Unused and kept entries take no part in the scan's merges, so there is no grouping to
          // compare for them.
          if (counts[i] == 0 || counts[j] == 0 || kept == i || kept == j) continue;
          // The scan names a group by an old index and the map by a position in the reduced
          // palette, so only equality within each side can be compared.
          ASSERT_EQ(owner[i] == owner[j], reduced.value().map[i] == reduced.value().map[j])
              << "palette " << palette << ", " << colors << " colours, entries " << i << " and " << j;
        }
      }
    }
  }
}

}  // namespace
}  // namespace velmora

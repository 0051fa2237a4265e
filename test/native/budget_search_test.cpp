#include "finish/budget_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace velmora {
namespace {

struct Outcome {
  std::optional<unsigned> level;
  unsigned trials = 0;
  std::uint64_t smallest = 0;
};

Outcome searchOver(const std::function<std::uint64_t(unsigned)>& bytesAt, unsigned floor, std::uint64_t budget,
                   bool strongestFirst = false) {
  BudgetSearch search(floor, budget, strongestFirst);
  while (const std::optional<unsigned> level = search.next()) {
    EXPECT_GE(*level, floor);
    EXPECT_LE(*level, kStrongestLoss);
    search.record(*level, bytesAt(*level));
  }
  return {search.fitting(), search.trials(), search.smallest()};
}

// Sizes that fall steeply at the first levels and slowly after (mandelbrot's
// shape), evenly, and in steps; budgets from easy to out of reach.
TEST(BudgetSearch, FindsALevelThatUsesNinetyPercentOfTheBudget) {
  const struct {
    const char* name;
    std::function<std::uint64_t(unsigned)> bytesAt;
  } curves[] = {
      {"steep then flat", [](unsigned l) { return std::uint64_t(1000000 * (0.4 + 0.6 * std::exp(-static_cast<double>(l) / 12.0))); }},
      {"even", [](unsigned l) { return std::uint64_t(1000000 - 6000 * l); }},
      {"in steps of ten levels", [](unsigned l) { return std::uint64_t(1000000 - 50000 * (l / 10)); }},
      // Sizes near 2^53, where the placing's products must not overflow.
      {"near 2^53", [](unsigned l) { return (std::uint64_t{1} << 53) - 1 - (std::uint64_t{l} << 45); }},
  };
  for (const auto& curve : curves) {
    for (const double share : {0.98, 0.9, 0.75, 0.6, 0.5}) {
      const auto budget = static_cast<std::uint64_t>(curve.bytesAt(0) * share);
      const Outcome found = searchOver(curve.bytesAt, 0, budget);
      const std::string what = std::string(curve.name) + " at " + std::to_string(share);
      EXPECT_LE(found.trials, BudgetSearch::kMaxTrials) << what;
      if (curve.bytesAt(kStrongestLoss) > budget) {
        EXPECT_FALSE(found.level) << what;
        EXPECT_EQ(found.smallest, curve.bytesAt(kStrongestLoss)) << what;
        EXPECT_EQ(found.trials, 2u) << what;
        continue;
      }
      ASSERT_TRUE(found.level) << what;
      const std::uint64_t bytes = curve.bytesAt(*found.level);
      EXPECT_LE(bytes, budget) << what;
      // The steps leave no level between 90% and the budget for some shares.
      if (std::string(curve.name) != "in steps of ten levels") {
        EXPECT_GE(bytes * 10, budget * 9) << what;
      }
      // The level below it did not fit, unless the search ran out of trials first.
      if (*found.level > 0 && found.trials < BudgetSearch::kMaxTrials && bytes * 10 < budget * 9) {
        EXPECT_GT(curve.bytesAt(*found.level - 1), budget) << what;
      }
    }
  }
}

TEST(BudgetSearch, StopsAtTheFloorWhenItFits) {
  const auto bytesAt = [](unsigned l) { return std::uint64_t(5000 - 10 * l); };
  const Outcome found = searchOver(bytesAt, 30, 4800);
  EXPECT_EQ(found.level, 30u);
  EXPECT_EQ(found.trials, 1u);
  // Strongest first: a fitting strongest level, then the floor, which fits too.
  const Outcome strongest = searchOver(bytesAt, 30, 4800, true);
  EXPECT_EQ(strongest.level, 30u);
  EXPECT_EQ(strongest.trials, 2u);
  // The floor at the strongest level: one trial either way.
  EXPECT_EQ(searchOver(bytesAt, 100, 100).trials, 1u);
}

TEST(BudgetSearch, ColourCountsStayInTheirRange) {
  // 8 bits an index, 95% of half the bytes: 3.8 bits, 13 colours.
  EXPECT_EQ(nextColourCount(256, 2000, 1000), 13u);
  // Just over the budget: 95% of it, 7.6 bits.
  EXPECT_EQ(nextColourCount(256, 1001, 1000), 193u);
  EXPECT_EQ(nextColourCount(3, 1000000, 1), 2u);
  EXPECT_EQ(nextColourCount(256, 10, 9), 147u);  // 95% of 9 bytes is 9 - 9 / 20 = 9: 7.2 bits
  for (const auto& [fewer, more] : {std::pair{20u, 38u}, {2u, 4u}, {100u, 256u}}) {
    for (const std::uint64_t budget : {1u, 1000u, 1290u, 1500u, 100000u}) {
      const unsigned between = colourCountBetween(fewer, 1000, more, 1440, budget);
      EXPECT_GT(between, fewer);
      EXPECT_LT(between, more);
    }
  }
  // mandelbrot's at a quarter of its lossless size: 4.92 bits.
  EXPECT_EQ(colourCountBetween(20, 1006707, 38, 1444026, 1357990), 30u);
  // Two counts too many: the line through their sizes over log2 of the
  // count, extended to the budget. screen's at half its lossless size: 256
  // and 64 colours made 412317 and 366585 bytes; the line meets 326137 at
  // 4.23 bits, 19 colours (the proportion of nextColourCount gives 33, and
  // 25 and 20 after it).
  EXPECT_EQ(colourCountBeyond(64, 366585, 256, 412317, 326137), 19u);
  EXPECT_EQ(nextColourCount(64, 366585, 326137), 33u);
  // A line that reaches the budget only far below: half the bits of 64
  // colours at most (recording's at half its size went from 34 colours to 2
  // and then back up to 5); fewer colours that were not smaller
  // (nextColourCount's then), and near 2^53.
  EXPECT_EQ(colourCountBeyond(64, 1000000, 256, 1000100, 1000), 8u);
  EXPECT_EQ(colourCountBeyond(64, 2000, 256, 1900, 1000), nextColourCount(64, 2000, 1000));
  const std::uint64_t huge = (std::uint64_t{1} << 53) - 1;
  const unsigned far = colourCountBeyond(100, huge - 1000, 200, huge, huge - 100000);
  EXPECT_GE(far, 2u);
  EXPECT_LT(far, 100u);
  for (const unsigned fewer : {3u, 17u, 255u}) {
    for (const std::uint64_t budget : {1u, 900u, 1999u}) {
      const unsigned beyond = colourCountBeyond(fewer, 2000, 256, 2600, budget);
      EXPECT_GE(beyond, 2u);
      EXPECT_LT(beyond, fewer);
    }
  }
}

}  // namespace
}  // namespace velmora

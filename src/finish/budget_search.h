// The search of a byte budget (maxBytes): the lowest lossy level whose file
// fits, found in few whole compressions. The file's size falls with the
// level, not strictly and not evenly, so the search brackets the budget
// between a level that is too large and one that fits, and places each next
// trial where the straight line between the two meets 95% of the budget
// (false position, with the Illinois rule for a curve that bends), stopping
// at the first file of 90-100% of it.
#pragma once

#include <cstdint>
#include <optional>

namespace velmora {

inline constexpr unsigned kStrongestLoss = 100;

class BudgetSearch {
 public:
  // Levels from `floor` (the level asked for) to kStrongestLoss.
  // `strongestFirst`: try the strongest level before the floor (where the
  // floor is unlikely to fit: a later palette of fewer colours, say).
  BudgetSearch(unsigned floor, std::uint64_t budget, bool strongestFirst = false) noexcept;

  // The level to compress at next; nothing once the search is over.
  std::optional<unsigned> next() const noexcept;
  void record(unsigned level, std::uint64_t bytes) noexcept;

  // The lowest level tried whose file fit the budget, if any.
  std::optional<unsigned> fitting() const noexcept { return fits_; }
  // The smallest file of all trials.
  std::uint64_t smallest() const noexcept { return smallest_; }
  unsigned trials() const noexcept { return trials_; }

  // Trials at most: the floor, the strongest level and five between.
  static constexpr unsigned kMaxTrials = 7;

 private:
  unsigned floor_;
  std::uint64_t budget_;
  bool strongestFirst_;
  unsigned trials_ = 0;
  bool floorTried_ = false;
  bool strongestTried_ = false;
  // The bracket: the highest level too large and the lowest that fits.
  std::optional<unsigned> tooLarge_;
  std::uint64_t tooLargeBytes_ = 0;
  std::optional<unsigned> fits_;
  std::uint64_t fitsBytes_ = 0;
  std::uint64_t smallest_ = UINT64_MAX;
  bool lastMovedFits_ = false;
  unsigned staleHalvings_ = 0;
};

// The colour count to try after `colours` made `bytes` at the strongest
// level, more than `budget`: the file taken to shrink with the bits an index
// needs, log2 of the count, toward 95% of the budget; at least 2 and below
// `colours` (which is above 2).
unsigned nextColourCount(unsigned colours, std::uint64_t bytes, std::uint64_t budget) noexcept;

// The colour count to try after two counts too many even at the strongest
// level, `fewer` (below `more`) making `fewerBytes`: where the line through
// their sizes over log2 of the count meets the budget (sizes fall more
// slowly with the count than the bits an index takes, so the line, not
// nextColourCount's proportion, is drawn on), at most half the bits an
// index of `fewer` takes below it; at least 2 and below `fewer`. Where
// fewer colours were not smaller, nextColourCount's.
unsigned colourCountBeyond(unsigned fewer, std::uint64_t fewerBytes, unsigned more, std::uint64_t moreBytes,
                           std::uint64_t budget) noexcept;

// A colour count strictly between `fewer` (whose smallest file fit) and
// `more` (whose smallest did not), at least two apart: where the line through
// their smallest sizes over log2 of the count meets 95% of the budget.
unsigned colourCountBetween(unsigned fewer, std::uint64_t fewerBytes, unsigned more, std::uint64_t moreBytes,
                            std::uint64_t budget) noexcept;

}  // namespace velmora

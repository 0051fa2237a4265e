#include "finish/budget_search.h"

#include <algorithm>
#include <bit>

namespace velmora {
namespace {

// log2 of v (at least 1) in thousandths, by integer steps alone, so that a
// budget's choices are the same on every platform's maths library: the
// whole part from the bit width, ten bits of fraction by squaring the
// mantissa (Q30, below 2^31, so its square fits 64 bits).
unsigned log2Milli(unsigned v) noexcept {
  const unsigned whole = static_cast<unsigned>(std::bit_width(v)) - 1;
  constexpr unsigned kQ = 30;
  std::uint64_t mantissa = (std::uint64_t{v} << kQ) >> whole;
  unsigned fraction = 0;
  for (unsigned bit = 10; bit-- > 0;) {
    mantissa = (mantissa * mantissa) >> kQ;
    if (mantissa >= std::uint64_t{2} << kQ) {
      mantissa >>= 1;
      fraction |= 1u << bit;
    }
  }
  return whole * 1000 + fraction * 1000 / 1024;
}

// Of the values from `low` to `high`, the one whose log2Milli is nearest
// `target`, the lower of two as near.
unsigned nearestByLog(unsigned low, unsigned high, std::uint64_t target) noexcept {
  unsigned best = low;
  std::uint64_t bestGap = UINT64_MAX;
  for (unsigned v = low; v <= high; ++v) {
    const std::uint64_t at = log2Milli(v);
    const std::uint64_t gap = at > target ? at - target : target - at;
    if (gap < bestGap) {
      best = v;
      bestGap = gap;
    }
  }
  return best;
}

// part * scale / whole, rounded, for part <= whole and scale below 2^16:
// both shifted down to 40 bits first so that the product fits 64 bits
// (exact for every file that fits in memory).
std::uint64_t scaled(std::uint64_t part, std::uint64_t whole, std::uint64_t scale) noexcept {
  while (whole >= std::uint64_t{1} << 40) {
    part >>= 1;
    whole >>= 1;
  }
  return whole == 0 ? scale / 2 : (part * scale + whole / 2) / whole;
}

}  // namespace

BudgetSearch::BudgetSearch(unsigned floor, std::uint64_t budget, bool strongestFirst) noexcept
    : floor_(std::min(floor, kStrongestLoss)), budget_(budget), strongestFirst_(strongestFirst) {}

void BudgetSearch::record(unsigned level, std::uint64_t bytes) noexcept {
  ++trials_;
  floorTried_ = floorTried_ || level == floor_;
  strongestTried_ = strongestTried_ || level == kStrongestLoss;
  smallest_ = std::min(smallest_, bytes);
  const bool fits = bytes <= budget_;
  if (fits ? fits_ && level >= *fits_ : tooLarge_ && level <= *tooLarge_) return;
  (fits ? fits_ : tooLarge_) = level;
  (fits ? fitsBytes_ : tooLargeBytes_) = bytes;
  // One end moved twice running: the other is stale (the curve bends), and
  // counts half as much again in the next placing.
  staleHalvings_ = lastMovedFits_ == fits ? std::min(staleHalvings_ + 1, 16u) : 0;
  lastMovedFits_ = fits;
}

std::optional<unsigned> BudgetSearch::next() const noexcept {
  const bool floorFirst = !strongestFirst_ || floor_ == kStrongestLoss;
  if (floorFirst && !floorTried_) return floor_;
  if (fits_ && *fits_ == floor_) return std::nullopt;  // no loss beyond the one asked for
  if (!strongestTried_) return kStrongestLoss;
  if (!fits_) return std::nullopt;  // even the strongest level is too large
  if (!floorTried_) return floor_;
  // 90% of the budget used, rounded up.
  if (fitsBytes_ >= budget_ - budget_ / 10) return std::nullopt;
  if (trials_ >= kMaxTrials || !tooLarge_ || *fits_ <= *tooLarge_ + 1) return std::nullopt;
  // Where the line between the bracket's ends meets 95% of the budget, the
  // stale end's distance from it halved as often as it went stale (the
  // Illinois rule of false position); strictly inside the bracket. (Drawn
  // over log2(1 + level) instead, where mandelbrot's and screen's sizes fall
  // nearly straight, the search took more trials over the four sources'
  // curves: see bench/NOTES.md.)
  const std::uint64_t target = budget_ - budget_ / 20;
  std::uint64_t above = tooLargeBytes_ - target;  // tooLargeBytes_ > budget_ >= target
  std::uint64_t below = target > fitsBytes_ ? target - fitsBytes_ : 0;
  if (lastMovedFits_) {
    above >>= staleHalvings_;
  } else {
    below >>= staleHalvings_;
  }
  const unsigned levels = *fits_ - *tooLarge_;
  const auto step = static_cast<unsigned>(scaled(above, above + below, levels));
  return *tooLarge_ + std::clamp(step, 1u, levels - 1);
}

unsigned nextColourCount(unsigned colours, std::uint64_t bytes, std::uint64_t budget) noexcept {
  const std::uint64_t target = budget - budget / 20;
  const std::uint64_t bits = scaled(std::min(target, bytes), bytes, log2Milli(colours));
  // Rounded down, so that a count too near the last does not cost a trial.
  unsigned count = 2;
  while (count + 1 < colours && log2Milli(count + 1) <= bits) ++count;
  return std::min(count, colours - 1);
}

unsigned colourCountBeyond(unsigned fewer, std::uint64_t fewerBytes, unsigned more, std::uint64_t moreBytes,
                           std::uint64_t budget) noexcept {
  if (moreBytes <= fewerBytes || fewer <= 2) return nextColourCount(fewer, fewerBytes, budget);
  // fewerBytes > budget: the line meets it below log2(fewer), by the bits
  // the step from `more` to `fewer` took per byte saved.
  const std::uint64_t step = log2Milli(more) - log2Milli(fewer);
  const std::uint64_t over = fewerBytes - std::min(budget, fewerBytes);
  const std::uint64_t saved = moreBytes - fewerBytes;
  const std::uint64_t bits = log2Milli(fewer);
  // over * step / saved, both shifted down first so that the product (the
  // step is below 2^13) fits 64 bits.
  std::uint64_t part = over;
  std::uint64_t whole = saved;
  while (part >= std::uint64_t{1} << 50) {
    part >>= 1;
    whole >>= 1;
  }
  // At most half the bits an index takes, in one step: the line is drawn
  // through counts far above, and sizes can fall steeply at few colours.
  const std::uint64_t below = whole == 0 ? bits / 2 : std::min(bits / 2, part * step / whole);
  const std::uint64_t target = bits - below;
  // Rounded up, so that a count too few for the budget's use is less likely.
  unsigned count = 2;
  while (count + 1 < fewer && log2Milli(count) < target) ++count;
  return std::min(count, fewer - 1);
}

unsigned colourCountBetween(unsigned fewer, std::uint64_t fewerBytes, unsigned more, std::uint64_t moreBytes,
                            std::uint64_t budget) noexcept {
  const std::uint64_t target = budget - budget / 20;
  const std::uint64_t low = log2Milli(fewer);
  const std::uint64_t high = log2Milli(more);
  const std::uint64_t into = moreBytes > fewerBytes ? std::clamp(target, fewerBytes, moreBytes) - fewerBytes : 0;
  const std::uint64_t spread = moreBytes > fewerBytes ? moreBytes - fewerBytes : 0;
  return nearestByLog(fewer + 1, more - 1, low + scaled(into, spread, high - low));
}

}  // namespace velmora

#include "finish/budget_search.h"

#include <algorithm>
#include <cmath>

namespace velmora {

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
  // Illinois rule of false position); strictly inside the bracket. 64-bit:
  // sizes below 2^53, levels below 128.
  const std::uint64_t target = budget_ - budget_ / 20;
  std::uint64_t above = tooLargeBytes_ - target;  // tooLargeBytes_ > budget_ >= target
  std::uint64_t below = target > fitsBytes_ ? target - fitsBytes_ : 0;
  if (lastMovedFits_) {
    above >>= staleHalvings_;
  } else {
    below >>= staleHalvings_;
  }
  const unsigned levels = *fits_ - *tooLarge_;
  const std::uint64_t span = above + below;
  const auto step = static_cast<unsigned>(span == 0 ? levels / 2 : (above * levels + span / 2) / span);
  return *tooLarge_ + std::clamp(step, 1u, levels - 1);
}

unsigned nextColourCount(unsigned colours, std::uint64_t bytes, std::uint64_t budget) noexcept {
  const double share = static_cast<double>(budget - budget / 20) / static_cast<double>(bytes);
  const double bits = std::log2(static_cast<double>(colours)) * share;
  // Rounded down, so that a count too near the last does not cost a trial.
  const double guess = std::floor(std::exp2(bits));
  return static_cast<unsigned>(std::clamp(guess, 2.0, static_cast<double>(colours - 1)));
}

unsigned colourCountBetween(unsigned fewer, std::uint64_t fewerBytes, unsigned more, std::uint64_t moreBytes,
                            std::uint64_t budget) noexcept {
  const double target = static_cast<double>(budget - budget / 20);
  const double low = std::log2(static_cast<double>(fewer));
  const double high = std::log2(static_cast<double>(more));
  const double spread = static_cast<double>(moreBytes) - static_cast<double>(fewerBytes);
  const double share = spread > 0 ? (target - static_cast<double>(fewerBytes)) / spread : 0.5;
  const double guess = std::round(std::exp2(low + std::clamp(share, 0.0, 1.0) * (high - low)));
  return static_cast<unsigned>(std::clamp(guess, static_cast<double>(fewer + 1), static_cast<double>(more - 1)));
}

}  // namespace velmora

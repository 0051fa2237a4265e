/*
 * Decides how many worker threads to start. systemWorkerCount gathers platform facts and two
 * environment variables into a CpuBudget, and workerCountFrom turns that budget into a number
 * without reading the system itself. A usable variable wins outright; otherwise the CPU count is
 * lowered to the cgroup quota and capped at kMaxWorkers. Text that does not parse counts as
 * absent, so the next source decides.
 */
#include "base/worker_count.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/platform.h"

namespace velmora {
namespace {

std::string_view trim(std::string_view text) noexcept {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// A decimal number of digits only; saturates instead of overflowing.
std::optional<std::uint64_t> parseDecimal(std::string_view text) noexcept {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The test runs before multiplying, so nothing wraps: 1844674407370955161 followed by 6 would
    // pass UINT64_MAX and saturates, while a final 5 still fits exactly. Once saturated, further
    // digits leave the value there.
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  return value;
}

std::optional<unsigned> positiveVariable(const std::optional<std::string_view>& text) noexcept {
  if (!text) return std::nullopt;
  const auto value = parseDecimal(*text);
  // Zero counts as unset, so it cannot ask for a pool without workers.
  if (!value || *value == 0) return std::nullopt;
  return static_cast<unsigned>(std::min<std::uint64_t>(*value, kMaxWorkers));
}

std::optional<std::uint64_t> quotaCpus(std::string_view quota, std::string_view period) noexcept {
  const auto quotaValue = parseDecimal(quota);  // "max" or "-1": no quota
  const auto periodValue = parseDecimal(period);
  if (!quotaValue || !periodValue || *periodValue == 0) return std::nullopt;
  // Rounds down but never below one: 250000 over 100000 gives 2, and 50000 over 100000 gives 1
  // rather than 0.
  return std::max<std::uint64_t>(1, *quotaValue / *periodValue);
}

std::optional<std::uint64_t> cgroupQuota(const CpuBudget& budget) noexcept {
  if (budget.cgroupCpuMax) {
    const std::string_view text = trim(*budget.cgroupCpuMax);
    const std::size_t space = text.find(' ');
    if (space != std::string_view::npos) {
      return quotaCpus(text.substr(0, space), text.substr(space + 1));
    }
    // A cgroupCpuMax that is present settles the matter, even when malformed; the cfs pair is read
    // only in its absence.
    return std::nullopt;
  }
  if (budget.cfsQuota && budget.cfsPeriod) return quotaCpus(*budget.cfsQuota, *budget.cfsPeriod);
  return std::nullopt;
}

}  // namespace

unsigned workerCountFrom(const CpuBudget& budget) noexcept {
  // A chosen count skips the affinity and quota limits below; only kMaxWorkers bounds it.
  if (const auto chosen = positiveVariable(budget.workerCountVariable)) return *chosen;
  if (const auto chosen = positiveVariable(budget.olderWorkerCountVariable)) return *chosen;

  std::uint64_t count = 1;
  if (budget.affinityCount && *budget.affinityCount > 0) {
    count = *budget.affinityCount;
  } else if (budget.onlineCount && *budget.onlineCount > 0) {
    // The cast follows the check for a positive count, so a negative one cannot become huge.
    count = static_cast<std::uint64_t>(*budget.onlineCount);
  }
  if (const auto quota = cgroupQuota(budget)) count = std::min(count, *quota);
  return static_cast<unsigned>(std::min<std::uint64_t>(count, kMaxWorkers));
}

unsigned systemWorkerCount() noexcept {
  try {
    const platform::CpuFacts facts = platform::readCpuFacts();
    CpuBudget budget;
    budget.affinityCount = facts.affinityCount;
    budget.onlineCount = facts.onlineCount;
    if (facts.cgroupCpuMax) budget.cgroupCpuMax = *facts.cgroupCpuMax;
    if (facts.cfsQuota) budget.cfsQuota = *facts.cfsQuota;
    if (facts.cfsPeriod) budget.cfsPeriod = *facts.cfsPeriod;

    if (const char* text = std::getenv(kWorkerCountVariable)) budget.workerCountVariable = text;
    if (const char* text = std::getenv(kOlderWorkerCountVariable)) {
      budget.olderWorkerCountVariable = text;
    }
    return workerCountFrom(budget);
  } catch (...) {
    return 1;  // the budget's strings could not be allocated
  }
}

}  // namespace velmora

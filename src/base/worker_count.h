// How many workers the pool gets: the process's CPU budget, or the count
// the environment names (VELMORA_GIF_NUM_THREADS, and the older
// VELMORA_GIF_THREADS with the same meaning).
#pragma once

#include <optional>
#include <string_view>

namespace velmora {

inline constexpr unsigned kMaxWorkers = 255;
inline constexpr const char* kWorkerCountVariable = "VELMORA_GIF_NUM_THREADS";
inline constexpr const char* kOlderWorkerCountVariable = "VELMORA_GIF_THREADS";

// What the worker count is derived from, already read from the system. An
// absent value could not be read.
struct CpuBudget {
  std::optional<unsigned> affinityCount{};  // processors in the affinity mask
  std::optional<long> onlineCount{};        // online processors
  std::optional<std::string_view> cgroupCpuMax{};   // cgroup v2 cpu.max, "max 100000" or "quota period"
  std::optional<std::string_view> cfsQuota{};       // cgroup v1 cpu.cfs_quota_us, -1 when unlimited
  std::optional<std::string_view> cfsPeriod{};      // cgroup v1 cpu.cfs_period_us
  std::optional<std::string_view> workerCountVariable{};
  std::optional<std::string_view> olderWorkerCountVariable{};
};

// Processors the process may run on (affinity, else online, else 1), capped
// by the cgroup quota (quota / period, at least 1); a positive decimal in the
// current variable replaces it (0 means the default), else one in the older
// variable. Never above kMaxWorkers.
unsigned workerCountFrom(const CpuBudget& budget) noexcept;

// Reads the budget of this process and applies workerCountFrom.
unsigned systemWorkerCount() noexcept;

}  // namespace velmora

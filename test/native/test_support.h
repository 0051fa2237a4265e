// Small helpers shared by the native tests.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "base/finish_control.h"
#include "base/settings.h"

namespace velmora::testing {

// The one random generator of the tests: Numerical Recipes' LCG, the same
// numbers on every standard library, and usable where the standard library
// wants a generator (24 bits a call).
class Lcg {
 public:
  using result_type = std::uint32_t;
  explicit Lcg(std::uint32_t seed) : state_(seed) {}
  std::uint32_t next() {
    state_ = state_ * 1664525u + 1013904223u;
    return state_ >> 8;
  }
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return 0xFFFFFF; }
  result_type operator()() { return next(); }

 private:
  std::uint32_t state_;
};

// The settings the conversion reads, from test-table values (which stay
// within 16 bits where the record has 16).
inline EncodeSettings settingsOf(std::uint32_t frameRate, std::uint32_t sampleFactor,
                                 std::optional<std::uint16_t> repeat = std::nullopt) {
  EncodeSettings settings;
  settings.frameRate = static_cast<std::uint16_t>(frameRate);
  settings.sampleFactor = sampleFactor;
  settings.repeat = repeat;
  return settings;
}

// A finish control that asks to stop from its `stopAt`-th look on (never
// when absent) and keeps what progress it is told; safe from the pool's
// threads, where the steps look and tell.
class RecordingControl final : public FinishControl {
 public:
  struct Report {
    FinishPhase phase;
    std::size_t done;
    std::size_t total;
  };

  explicit RecordingControl(std::optional<std::size_t> stopAt = std::nullopt) : stopAt_(stopAt) {}

  bool stopRequested() const noexcept override {
    const std::size_t look = looks_.fetch_add(1, std::memory_order_relaxed) + 1;
    return stopAt_ && look >= *stopAt_;
  }
  void progress(FinishPhase phase, std::size_t done, std::size_t total) noexcept override {
    const std::lock_guard lock(mutex_);
    reports_.push_back({phase, done, total});
  }

  std::size_t looks() const { return looks_.load(); }
  std::vector<Report> reports() const {
    const std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  std::optional<std::size_t> stopAt_;
  mutable std::atomic<std::size_t> looks_{0};
  mutable std::mutex mutex_;
  std::vector<Report> reports_;
};

}  // namespace velmora::testing

// Small helpers shared by the native tests.
#pragma once

#include <cstdint>
#include <optional>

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

}  // namespace velmora::testing

// Small helpers shared by the native tests.
#pragma once

#include <cstdint>
#include <optional>

#include "base/settings.h"

namespace velmora::testing {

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

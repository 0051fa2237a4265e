// The settings of one animation, as the encoder object holds them and as
// every layer below reads them: set in one place, used where they matter.
#pragma once

#include <cstdint>
#include <optional>

namespace velmora {

struct EncodeSettings {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t frameRate = 25;    // frames per second; the frame delay is 1000 / frameRate ms
  std::uint32_t sampleFactor = 10; // sub-sampling step of palette training
  std::optional<std::uint16_t> repeat;  // absent: loop forever; 0: play once
};

}  // namespace velmora

// A palette made smaller: entries merged, by how many pixels use them, until
// at most a given number remain. For the NeuQuant palette under `colors`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/failure.h"
#include "base/result.h"

namespace velmora {

struct ReducedPalette {
  std::vector<std::uint8_t> rgb;        // red, green, blue per entry
  std::array<std::uint8_t, 256> map{};  // old index -> new index
  std::optional<std::uint8_t> transparentIndex;  // the kept entry's new index
};

// Entries no pixel uses are dropped; then the two entries whose merge adds
// the least squared error (Ward's rule, pixel counts as weights) are merged,
// until at most `colors` remain. `kept`, when given, is never merged (the
// transparent entry) and counts toward `colors`. Integer arithmetic only, ties
// to the lowest indices: the same on every processor.
Result<ReducedPalette, EncodeError> reducePalette(std::span<const std::uint8_t> rgb,
                                                  const std::array<std::uint64_t, 256>& counts,
                                                  std::optional<std::uint8_t> kept, unsigned colors);

}  // namespace velmora

// Growing a standard container without letting a failed allocation escape:
// during an encode, memory that cannot be had is a failure value.
#pragma once

#include <new>
#include <stdexcept>
#include <utility>

namespace velmora {

// Runs `grow` (a resize, reserve or emplace on a standard container) and
// says whether it succeeded; bad_alloc and length_error become false.
template <class Grow>
[[nodiscard]] bool tryAllocate(Grow&& grow) noexcept {
  try {
    std::forward<Grow>(grow)();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

}  // namespace velmora

/*
 * Fills and resizes a linear-probing table: insertValue first makes room by growing or emptying,
 * then place takes the first free slot from the colour's home onwards. Making room first leaves
 * empty slots, and those are what end a probe.
 */
#include "convert/colour_cache.h"

#include <algorithm>
#include <cstdint>
#include <new>

namespace velmora {

bool ColourCache::init(unsigned limitBits) noexcept {
  bits_ = limitBits >= kMaxBits ? kInitialBits : std::min(limitBits, kBoundedInitialBits);
  limitBits_ = std::max(limitBits, bits_);
  const std::size_t capacity = std::size_t{1} << bits_;
  slots_.reset(new (std::nothrow) std::uint64_t[capacity]());
  mask_ = capacity - 1;
  count_ = 0;
  hits_ = 0;
  added_ = 0;
  return slots_ != nullptr;
}

void ColourCache::place(std::uint64_t entry) noexcept {
  std::size_t slot = home(static_cast<std::uint32_t>(entry));
  while (slots_[slot] != 0) slot = (slot + 1) & mask_;
  slots_[slot] = entry;
}

// Doubles the table once it is half full. At 32 bits it holds every colour
// there is, so it stops growing.
bool ColourCache::grow() noexcept {
  if (bits_ == kMaxBits || (std::size_t{1} << (bits_ + 1)) > SIZE_MAX / sizeof(std::uint64_t) / 2) {
    return bits_ == kMaxBits;
  }
  const std::size_t oldCapacity = mask_ + 1;
  const std::size_t capacity = oldCapacity * 2;
  std::unique_ptr<std::uint64_t[]> old = std::move(slots_);
  slots_.reset(new (std::nothrow) std::uint64_t[capacity]());
  if (!slots_) {
    // bits_ and mask_ still describe the old table, so putting it back keeps the cache usable.
    slots_ = std::move(old);
    return false;
  }
  // home() depends on bits_ and mask_, so both change before the old entries are placed again.
  ++bits_;
  mask_ = capacity - 1;
  for (std::size_t i = 0; i < oldCapacity; ++i) {
    if (old[i] != 0) place(old[i]);
  }
  return true;
}

bool ColourCache::insertValue(std::uint32_t colour, std::uint32_t value) noexcept {
  // With 2048 slots the 1025th entry gets here: 1025 * 2 exceeds 2048.
  if ((count_ + 1) * 2 > mask_ + 1) {
    const bool pays = limitBits_ >= kMaxBits || hits_ >= added_ / 32;
    if (bits_ >= limitBits_ || !pays) {
      // hits_ and added_ are kept, so the hit rate still spans everything since the last growth.
      std::fill(slots_.get(), slots_.get() + mask_ + 1, std::uint64_t{0});
      count_ = 0;
    } else if (!grow()) {
      return false;
    } else {
      hits_ = 0;
      added_ = 0;
    }
  }
  ++added_;
  place(kOccupied | (std::uint64_t{value & kValueMask} << 32) | colour);
  ++count_;
  return true;
}

}  // namespace velmora

// The colour cache of index assignment: each distinct colour is looked up in
// the palette once, and then found here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace velmora {

// Open-addressing map from a 32-bit colour (the pixel's four bytes) to its
// palette index, or to any value of 24 bits (the ordered dither keeps its
// choice per colour). Each slot packs an occupied flag, the value and the
// colour into 64 bits, so an empty slot is 0 and every colour, 0 included, fits.
// Each cache has a cache line of its own: its counts change on every find,
// and the caches of the parts at work lie side by side.
class alignas(64) ColourCache {
 public:
  static constexpr unsigned kMaxBits = 32;  // every 32-bit colour fits
  // What a piece on the pool holds at most: 64 KiB, 4096 colours.
  static constexpr unsigned kPieceBits = 13;

  // False when the table cannot be allocated. A table of `limitBits` bits
  // that is half full is emptied instead of grown: what it forgets is looked
  // up again, to the same index. A bounded table starts at 16 KiB and, when
  // half full, doubles only if since it last grew a colour was found in it
  // for every 32 added; else it is emptied. On content whose colours never
  // repeat (noise) it stays small.
  bool init(unsigned limitBits) noexcept;

  std::optional<std::uint32_t> findValue(std::uint32_t colour) noexcept {
    for (std::size_t slot = home(colour);; slot = (slot + 1) & mask_) {
      const std::uint64_t entry = slots_[slot];
      if (entry == 0) return std::nullopt;
      if (static_cast<std::uint32_t>(entry) == colour) {
        ++hits_;
        return static_cast<std::uint32_t>(entry >> 32) & kValueMask;
      }
    }
  }
  std::optional<std::uint8_t> find(std::uint32_t colour) noexcept {
    const std::optional<std::uint32_t> value = findValue(colour);
    if (!value) return std::nullopt;
    return static_cast<std::uint8_t>(*value);
  }

  // For a colour not yet present; `value` below 2^24. False when growing the
  // table failed.
  bool insertValue(std::uint32_t colour, std::uint32_t value) noexcept;
  bool insert(std::uint32_t colour, std::uint8_t index) noexcept { return insertValue(colour, index); }

 private:
  static constexpr unsigned kInitialBits = 12;
  static constexpr unsigned kBoundedInitialBits = 11;
  static constexpr std::uint32_t kValueMask = (std::uint32_t{1} << 24) - 1;
  static constexpr std::uint64_t kOccupied = std::uint64_t{1} << 56;

  std::size_t home(std::uint32_t colour) const noexcept {
    // Fibonacci hashing: the top bits of the product mix all colour bytes.
    const std::uint32_t mixed = colour * 0x9E3779B1u;
    return static_cast<std::size_t>(mixed >> (32 - bits_)) & mask_;
  }
  void place(std::uint64_t entry) noexcept;
  bool grow() noexcept;

  std::unique_ptr<std::uint64_t[]> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
  std::size_t hits_ = 0;  // since the table last grew
  std::size_t added_ = 0;  // since the table last grew
  unsigned bits_ = 0;
  unsigned limitBits_ = kMaxBits;
};

}  // namespace velmora

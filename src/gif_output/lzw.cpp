#include "gif_output/lzw.h"

#include "base/allocate.h"

#include <algorithm>
#include <array>
#include <bit>
#include <new>
#include <stdexcept>

namespace velmora {
namespace {

// GIF89a: "a maximum code value of 4095 (12 bits)".
constexpr unsigned kMaxCodeWidth = 12;
constexpr std::uint32_t kCodeLimit = std::uint32_t{1} << kMaxCodeWidth;
constexpr unsigned kSlotBits = 13;
constexpr std::uint32_t kSlots = std::uint32_t{1} << kSlotBits;
constexpr std::uint32_t kSlotMask = kSlots - 1;
constexpr unsigned kCodeBits = 12;
constexpr std::uint32_t kCodeMask = (std::uint32_t{1} << kCodeBits) - 1;
// Would be the string (4095, 255) owning code 4095; a code is always above
// its prefix code, so no entry can look like this.
constexpr std::uint32_t kEmptySlot = 0xFFFFFFFFu;

// Fibonacci hashing of the 20-bit string onto a slot.
constexpr std::uint32_t slotOf(std::uint32_t string) { return (string * 2654435761u) >> (32 - kSlotBits); }

// Pixels between two capacity checks of the output: the inner loop never
// checks. Each pixel emits at most two codes (its string and a clear code).
constexpr std::size_t kChunkPixels = 8192;
constexpr std::size_t kMaxBytesPerPixel = 2 * kMaxCodeWidth / 8;
constexpr std::size_t kSlackBytes = 16;

constexpr std::size_t kScanChunk = 4096;

// Grows `out` so that `needed` bytes fit; false when memory is exhausted.
// Only to `needed`: reserved capacity past what a frame needs is never
// written, so its pages need never be backed by memory.
bool growTo(std::vector<std::uint8_t>& out, std::size_t needed) {
  if (needed <= out.size()) return true;
  return tryAllocate([&] { out.resize(needed); });
}

// Least significant bit first: each code fills the stream from bit 0 of the
// next free byte upward. Whole 32-bit words leave the accumulator.
struct BitPacker {
  std::uint64_t bits = 0;
  unsigned count = 0;
  std::size_t pos = 0;

  void put(std::uint8_t* out, std::uint32_t code, unsigned width) {
    bits |= std::uint64_t{code} << count;
    count += width;
    if (count >= 32) {
      out[pos] = static_cast<std::uint8_t>(bits);
      out[pos + 1] = static_cast<std::uint8_t>(bits >> 8);
      out[pos + 2] = static_cast<std::uint8_t>(bits >> 16);
      out[pos + 3] = static_cast<std::uint8_t>(bits >> 24);
      pos += 4;
      bits >>= 32;
      count -= 32;
    }
  }

  // The last byte is completed with zero bits.
  void finish(std::uint8_t* out) {
    while (count > 0) {
      out[pos++] = static_cast<std::uint8_t>(bits);
      bits >>= 8;
      count = count > 8 ? count - 8 : 0;
    }
  }
};

// The code of prefix + index; the index of kNoChild matches no pixel.
struct Child {
  std::uint16_t code;
  std::uint16_t index;
};
constexpr Child kNoChild = {0, 0xFFFF};

}  // namespace

struct LzwCompressor::StringTable {
  // Every string past a root: (prefix << 8 | index) << 12 | code.
  std::array<std::uint32_t, kSlots> slots;
  // Per code, the child found last.
  std::array<Child, kCodeLimit> lastChild;

  void empty(std::uint32_t firstFree) noexcept {
    std::fill(slots.begin(), slots.end(), kEmptySlot);
    std::fill(lastChild.begin(), lastChild.begin() + firstFree, kNoChild);
  }
};

LzwCompressor::LzwCompressor(std::unique_ptr<StringTable> table) noexcept : table_(std::move(table)) {}
LzwCompressor::LzwCompressor(LzwCompressor&&) noexcept = default;
LzwCompressor& LzwCompressor::operator=(LzwCompressor&&) noexcept = default;
LzwCompressor::~LzwCompressor() = default;

std::size_t LzwCompressor::tableBytes() noexcept { return sizeof(StringTable); }

Result<LzwCompressor, IoError> LzwCompressor::create() {
  std::unique_ptr<StringTable> table(new (std::nothrow) StringTable());
  if (!table) return fail(IoError::of(IoErrorKind::OutOfMemory));
  return LzwCompressor(std::move(table));
}

std::uint8_t lzwMinimumCodeSize(std::span<const std::uint8_t> indices) noexcept {
  // The bit length of the largest index is that of the OR of all indices. The
  // scan ends with the chunk holding the first index of 128 or more.
  unsigned seen = 0;
  for (std::size_t i = 0; i < indices.size() && seen < 0x80;) {
    const std::size_t end = std::min(indices.size(), i + kScanChunk);
    std::uint8_t chunk = 0;
    for (; i < end; ++i) chunk |= indices[i];
    seen |= chunk;
  }
  return static_cast<std::uint8_t>(std::bit_width(std::max(seen, 3u)));
}

Result<void, IoError> LzwCompressor::compress(std::span<const std::uint8_t> indices,
                                              std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  const auto outOfMemory = [&] {
    out.resize(start);
    return fail(IoError::of(IoErrorKind::OutOfMemory));
  };

  const unsigned m = lzwMinimumCodeSize(indices);
  const std::uint32_t clearCode = std::uint32_t{1} << m;
  const std::uint32_t endCode = clearCode + 1;
  const std::uint32_t firstFree = clearCode + 2;

  StringTable& table = *table_;
  table.empty(firstFree);
  std::uint32_t* const slots = table.slots.data();
  Child* const lastChild = table.lastChild.data();

  unsigned width = m + 1;
  std::uint32_t growAt = std::uint32_t{1} << width;  // 4096 once width is 12: never assigned
  std::uint32_t nextCode = firstFree;

  if (!growTo(out, start + 1 + kSlackBytes)) return outOfMemory();
  out[start] = static_cast<std::uint8_t>(m);
  BitPacker packer{0, 0, start + 1};
  packer.put(out.data(), clearCode, width);

  const std::uint8_t* const pixels = indices.data();
  const std::size_t count = indices.size();
  if (count > 0) {
    std::uint32_t current = pixels[0];
    std::size_t i = 1;
    while (i < count) {
      const std::size_t chunkEnd = count - i > kChunkPixels ? i + kChunkPixels : count;
      if (!growTo(out, packer.pos + (chunkEnd - i) * kMaxBytesPerPixel + kSlackBytes))
        return outOfMemory();
      std::uint8_t* const dst = out.data();
      for (; i < chunkEnd; ++i) {
        // Most pixels extend the current string the way it was extended
        // last time: a tight loop of one dependent load per pixel.
        while (i < chunkEnd && lastChild[current].index == pixels[i]) {
          current = lastChild[current].code;
          ++i;
        }
        if (i == chunkEnd) break;
        const std::uint32_t index = pixels[i];
        const std::uint32_t string = (current << 8) | index;
        std::uint32_t slot = slotOf(string);
        std::uint32_t entry = slots[slot];
        while (entry != kEmptySlot && entry >> kCodeBits != string) {
          slot = (slot + 1) & kSlotMask;
          entry = slots[slot];
        }
        if (entry != kEmptySlot) {
          const std::uint32_t code = entry & kCodeMask;
          lastChild[current] = {static_cast<std::uint16_t>(code), static_cast<std::uint16_t>(index)};
          current = code;
          continue;
        }
        packer.put(dst, current, width);
        if (nextCode == kCodeLimit) {
          // Table full: the clear code goes out at 12 bits and the table
          // starts over with its root codes only.
          packer.put(dst, clearCode, width);
          table.empty(firstFree);
          nextCode = firstFree;
          width = m + 1;
          growAt = std::uint32_t{1} << width;
        } else {
          slots[slot] = string << kCodeBits | nextCode;
          lastChild[nextCode] = kNoChild;
          lastChild[current] = {static_cast<std::uint16_t>(nextCode), static_cast<std::uint16_t>(index)};
          // Codes after the one equal to 2^width need one bit more.
          if (nextCode == growAt) {
            ++width;
            growAt <<= 1;
          }
          ++nextCode;
        }
        current = index;
      }
    }
    if (!growTo(out, packer.pos + kSlackBytes)) return outOfMemory();
    packer.put(out.data(), current, width);
  }

  // The decoder adds one more entry on reading the last code; the end code
  // is read at the width that entry gives.
  if (nextCode == growAt && width < kMaxCodeWidth) ++width;
  packer.put(out.data(), endCode, width);
  packer.finish(out.data());
  out.resize(packer.pos);
  return {};
}

}  // namespace velmora

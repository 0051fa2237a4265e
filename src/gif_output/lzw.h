// The variable-length-code LZW of GIF89a (Appendix F), one index image at a
// time. Compressing is a pure function of the image bytes: the compressor only
// carries a reusable string table, so one compressor per thread can compress
// frames independently of the stream writer.
//
// String table layout (113 KiB, on the heap, allocated once per compressor),
// two structures asked in this order for current string + index, and a third
// for runs:
//
//   last child    per code, the code and index of the child found or added
//                 last (4096 x 4 bytes). Most pixels of drawn images extend
//                 their string as last time, so the common step is one load
//                 that depends on the one before.
//   strings       an open-addressing hash of 16384 uint32 slots (64 KiB), at
//                 most 4094 in use, so it stays below a quarter full. A slot
//                 holds bits 31..12 the string (prefix code << 8 | index),
//                 bits 11..0 its code, or all ones when empty; Fibonacci
//                 hashing, linear probing.
//   runs          per index, the code and length of the longest string of
//                 that index alone known to be in the table (256 x 4 bytes),
//                 and the codes of its strings alone of 2 to 64 pixels
//                 (256 x 64 x 2 bytes). A string that starts in a run of its
//                 index goes to the longest of these the run covers in one
//                 step, instead of a load per pixel; drawn frames are mostly
//                 such runs.
//
// Emptying the table at 4096 codes rewrites the 64 KiB hash, the root
// codes' last children and the runs. Measurements of this layout against
// others are in bench/NOTES.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/failure.h"
#include "base/result.h"

namespace velmora {

class LzwCompressor {
 public:
  // Fails only when the string table cannot be allocated (out of memory).
  static Result<LzwCompressor, IoError> create();

  // What one compressor holds, all of it touched on creation.
  static std::size_t tableBytes() noexcept;

  LzwCompressor(LzwCompressor&&) noexcept;
  LzwCompressor& operator=(LzwCompressor&&) noexcept;
  ~LzwCompressor();

  // Appends the minimum code size byte, then the whole code stream, to `out`.
  // Existing capacity of `out` is used first; growing it may fail with the
  // out-of-memory kind, leaving `out` with what it held before the call.
  Result<void, IoError> compress(std::span<const std::uint8_t> indices,
                                 std::vector<std::uint8_t>& out);

 private:
  struct StringTable;
  explicit LzwCompressor(std::unique_ptr<StringTable> table) noexcept;

  std::unique_ptr<StringTable> table_;
};

// The minimum code size m for an index image: the significant bits of the
// largest index, at least 2.
std::uint8_t lzwMinimumCodeSize(std::span<const std::uint8_t> indices) noexcept;

}  // namespace velmora

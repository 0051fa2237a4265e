// The variable-length-code LZW of GIF89a (Appendix F), one index image at a
// time. Compressing is a pure function of the image bytes: the compressor only
// carries a reusable string table, so one compressor per thread can compress
// frames independently of the stream writer.
//
// String table layout (about 184 KiB, on the heap, allocated once per
// compressor), three structures asked in this order for current string +
// index:
//
//   last child    per code, the code and index of the child found or added
//                 last (4096 x 4 bytes). Most pixels of drawn images extend
//                 their string as last time, so the common step is one load
//                 that depends on the one before.
//   root children a dense (root << 8 | index) -> code table of uint16, 0 when
//                 absent (256 x 256 x 2 bytes): every lookup after an emitted
//                 code has a root prefix, and noise misses in one load. The
//                 positions written are listed (4096 x 2 bytes), so emptying
//                 it rewrites only those.
//   longer strings an open-addressing hash of 8192 uint32 slots (32 KiB) for
//                 strings whose prefix is not a root, at most 4090 in use, so
//                 it stays below half full. A slot holds bits 31..12 the
//                 string (prefix code << 8 | index), bits 11..0 its code, or
//                 all ones when empty; Fibonacci hashing, linear probing.
//
// Measured on x86-64 against the hash alone: 1.6x on 320x240 frames, 2.1x on
// 1920x1080 frames, 1.5x on noise. A dense 4096 x 256 next-code table (2 MiB)
// was slower by a third on 1920x1080 frames. Emptying the table at 4096 codes
// rewrites the 32 KiB hash, the root codes' last children and the root
// children written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "binding/failure.h"
#include "binding/result.h"

namespace velmora {

class LzwCompressor {
 public:
  // Fails only when the string table cannot be allocated (out of memory).
  static Result<LzwCompressor, IoError> create();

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

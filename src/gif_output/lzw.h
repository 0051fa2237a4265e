// The variable-length-code LZW of GIF89a (Appendix F), one index image at a
// time. Compressing is a pure function of the image bytes: the compressor only
// carries a reusable string table, so one compressor per thread can compress
// frames independently of the stream writer.
//
// String table layout: an open-addressing hash of 8192 uint32 slots (32 KiB,
// on the heap, allocated once per compressor), at most 4094 of them in use,
// so the table stays below half full. A slot holds
//
//   bits 31..12  the string: (prefix code << 8) | index, prefix < 4096
//   bits 11..0   the code assigned to that string
//
// or all ones when empty. A string hashes to its home slot and probes
// linearly. The whole table fits a 32 KiB first-level data cache, as on the
// 32-bit ARM cores the product runs on. A dense 4096 x 256 next-code table
// (2 MiB) measured on x86-64 as fast on 320x240 frames, slower by a third on
// 1920x1080 frames and twice as fast only on noise. Emptying the table at
// 4096 codes rewrites its 32 KiB, 8 bytes per code assigned.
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

// The variable-length-code LZW of GIF89a (Appendix F), one index image at a
// time. Compressing is a pure function of the image bytes: the compressor only
// carries a reusable string table, so one compressor per thread can compress
// frames independently of the stream writer.
//
// String table layout. A string is (prefix code, index) with prefix < 4096 and
// index < 2^m. Two heap arrays, allocated once per compressor:
//
//   next[(prefix << m) | index]   uint16, 4096 x 256 entries (2 MiB): the code
//                                 last assigned to that string, possibly stale
//   key[code]                     uint32, 4096 entries: (prefix << 8) | index
//                                 of the string that owns `code` right now,
//                                 kNoString when the code is unassigned
//
// A lookup is next[] then one compare with key[]. A stale next[] entry names a
// code whose key no longer matches, so a table reset only rewrites key[] (16
// KiB) and never the 2 MiB of next[]. The table is on the heap because a
// worker thread's stack may be 2 MiB.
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

  // Appends the minimum code size byte, then the whole code stream, to `out`.
  // Existing capacity of `out` is used first; growing it may fail with the
  // out-of-memory kind, leaving `out` with what it held before the call.
  Result<void, IoError> compress(std::span<const std::uint8_t> indices,
                                 std::vector<std::uint8_t>& out);

 private:
  LzwCompressor(std::unique_ptr<std::uint16_t[]> next, std::unique_ptr<std::uint32_t[]> key)
      : next_(std::move(next)), key_(std::move(key)) {}

  std::unique_ptr<std::uint16_t[]> next_;
  std::unique_ptr<std::uint32_t[]> key_;
};

// The minimum code size m for an index image: the significant bits of the
// largest index, at least 2.
std::uint8_t lzwMinimumCodeSize(std::span<const std::uint8_t> indices) noexcept;

}  // namespace velmora

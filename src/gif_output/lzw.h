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
//
// Two choices beside GIF's plain order, both off unless asked for (then the
// compressor runs a copy of its loop compiled with them, so the plain loop
// stays as it is):
//
//   loss          a pixel that no string of the table continues exactly may
//                 still extend the current string by a child whose index's
//                 colour lies within a bound of its own (the closest such
//                 child); the children of each code are then kept in lists
//                 (20 KiB more, made on first use). The bound is the level's,
//                 or for a pixel that stands out from both pixels beside it
//                 along the image, the distance to the nearer of them, up to
//                 twice the level's. Given the image's true colours, the
//                 bound holds against them instead: the child nearest the
//                 pixel's true colour, at most the bound farther from it
//                 than the pixel's own index (a stand-in nearer the truth is
//                 free), and the image's stand-ins together add at most a
//                 share of its own error, paced along the image. The error
//                 of each pixel stays within its bound, never summed along a
//                 string, and the transparent index only ever matches itself.
//   clear policy  at 4096 codes the table may be frozen instead of emptied,
//                 and emptied later only once a stretch of 256 codes takes
//                 more bits per pixel than the table took while it was built:
//                 a frozen table that fits the image goes on, one that has
//                 stopped fitting is replaced. GIF89a allows this ("deferred
//                 clear": the decoder stops adding codes at 4095). Whether an
//                 image gets it is told by a trial of both policies on its
//                 middle 64 Ki pixels (images smaller than that get it as is).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/failure.h"
#include "base/result.h"

namespace velmora {

// How to compress beyond the plain order; the default is the plain order.
struct LzwOptions {
  // The colour table as red, green, blue triples; read under loss only. An
  // index past its end matches only itself.
  std::span<const std::uint8_t> palette;
  // Matches only itself under loss.
  std::optional<std::uint8_t> transparentIndex;
  // lzwLossBound of the level; 0 is lossless.
  std::uint32_t lossBound = 0;
  // The true colours of the image's pixels, before quantising (red, green,
  // blue and alpha each, `sourceWidth` pixels a row, rows `sourceStride`
  // bytes apart); read under loss only. Given, a stand-in is judged by how
  // much farther it lies from the pixel's true colour than the pixel's own
  // index does, within lossShare; absent, by its distance from the own
  // index's colour.
  const std::uint8_t* source = nullptr;
  std::size_t sourceWidth = 0;
  std::size_t sourceStride = 0;
  // lzwLossShare of the level: read with `source` only.
  std::uint32_t lossShare = 0;
  // Freeze the full table and empty it when its ratio drops, where a trial
  // finds that smaller (see above).
  bool adaptiveClear = false;
};

// The squared colour distance the compressor compares with the bound: the
// sum of the squared red, green and blue differences, so a grey step of e in
// each channel is 3 e^2. Unweighted, as PSNR counts: weights of 2, 4 and 3
// (green first, as the eye sees) lost 0.1-0.3 dB more for the same bytes.
std::uint32_t lzwColourDistance(const std::uint8_t* a, const std::uint8_t* b) noexcept;

// The bound of a lossy level, 0 to 100: 0 at 0, then a per-channel grey step
// that grows linearly with the level. A pixel that stands out from its
// neighbours may stray up to twice it (see loss above).
std::uint32_t lzwLossBound(unsigned level) noexcept;

// The share of an image's own error (against its true colours) that the
// stand-ins of a lossy level may add to it, in thousandths: 0 at 0, 3.5 a
// level up to 70, then twice as much every 6 levels.
std::uint32_t lzwLossShare(unsigned level) noexcept;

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
  // The same with loss or the clear policy as asked; default options give
  // the bytes of the call above. May also fail for lack of memory for the
  // children's lists.
  Result<void, IoError> compress(std::span<const std::uint8_t> indices, std::vector<std::uint8_t>& out,
                                 const LzwOptions& options);

 private:
  struct StringTable;
  struct Children;
  explicit LzwCompressor(std::unique_ptr<StringTable> table) noexcept;

  // `offset`: the position of the first index in the image options.source
  // covers; `own`: the indices' own error against it (the loss budget's base).
  template <bool kOptions>
  Result<void, IoError> compressWith(std::span<const std::uint8_t> indices, std::vector<std::uint8_t>& out,
                                     const LzwOptions& options, std::size_t offset = 0, std::uint64_t own = 0);

  std::unique_ptr<StringTable> table_;
  std::unique_ptr<Children> children_;  // made on the first lossy compress
  std::vector<std::uint8_t> trial_;     // the clear policies' trial output
  bool filled_ = false;                 // the last image filled the table
};

// The minimum code size m for an index image: the significant bits of the
// largest index, at least 2.
std::uint8_t lzwMinimumCodeSize(std::span<const std::uint8_t> indices) noexcept;

}  // namespace velmora

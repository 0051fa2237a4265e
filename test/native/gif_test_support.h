// Helpers shared by the GIF output tests: byte literals, a deterministic
// generator, a sink that records (or fails) pieces, and a reference LZW
// decoder written independently of the compressor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "gif_output/gif_stream.h"
#include "test_support.h"

namespace velmora::testing {

using Bytes = std::vector<std::uint8_t>;

// "47 49 46" -> {0x47, 0x49, 0x46}; quoted text in double quotes is taken as
// ASCII: "21 \"NETSCAPE2.0\" 03".
inline Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == ' ') {
      ++i;
    } else if (c == '"') {
      const std::size_t end = text.find('"', i + 1);
      for (std::size_t j = i + 1; j < end; ++j) out.push_back(static_cast<std::uint8_t>(text[j]));
      i = end + 1;
    } else {
      const auto digit = [](char d) { return d <= '9' ? d - '0' : (d | 0x20) - 'a' + 10; };
      out.push_back(static_cast<std::uint8_t>(digit(text[i]) * 16 + digit(text[i + 1])));
      i += 2;
    }
  }
  return out;
}


inline Bytes noise(std::size_t count, std::uint32_t seed, unsigned modulo = 256) {
  Lcg lcg(seed);
  Bytes out(count);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(lcg.next() % modulo);
  return out;
}

// Records every piece; fails the call numbered `failAt` (from 0) and, when
// `failAfter` is set, every later call too.
class RecordingSink final : public OutputSink {
 public:
  RecordingSink() = default;
  RecordingSink(std::size_t failAt, IoError failure, bool failAfter = false)
      : failAt_(failAt), failure_(failure), failAfter_(failAfter) {}

  Result<void, IoError> writeAll(std::span<const std::uint8_t> piece) override {
    const std::size_t call = calls++;
    if (failAt_ && (call == *failAt_ || (failAfter_ && call > *failAt_))) return fail(failure_);
    pieces.emplace_back(piece.begin(), piece.end());
    return {};
  }

  Bytes joined() const {
    Bytes out;
    for (const auto& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
    return out;
  }

  std::vector<Bytes> pieces;
  std::size_t calls = 0;

 private:
  std::optional<std::size_t> failAt_;
  IoError failure_{IoErrorKind::Os, 0};
  bool failAfter_ = false;
};

struct DecodedCodes {
  Bytes indices;
  std::size_t clearCodes = 0;  // including the leading one
  bool sawEnd = false;
};

// Plain GIF LZW decoder (code table of prefix and suffix); the width grows
// when the next free code reaches 2^width, as GIF decoders do.
inline DecodedCodes decodeLzw(unsigned m, std::span<const std::uint8_t> stream) {
  DecodedCodes result;
  const unsigned clear = 1u << m;
  const unsigned end = clear + 1;
  std::vector<std::uint16_t> prefix(4096);
  std::vector<std::uint8_t> suffix(4096);
  std::vector<std::uint8_t> first(4096);
  for (unsigned c = 0; c < clear; ++c) {
    suffix[c] = static_cast<std::uint8_t>(c);
    first[c] = static_cast<std::uint8_t>(c);
  }
  unsigned width = m + 1;
  unsigned nextFree = clear + 2;
  bool havePrevious = false;
  unsigned previous = 0;
  std::size_t bitPos = 0;
  Bytes string;
  const auto stringOf = [&](unsigned code) {
    string.clear();
    for (;;) {
      string.push_back(suffix[code]);
      if (code < clear) break;
      code = prefix[code];
    }
    result.indices.insert(result.indices.end(), string.rbegin(), string.rend());
  };
  while (bitPos + width <= stream.size() * 8) {
    unsigned code = 0;
    for (unsigned b = 0; b < width; ++b, ++bitPos)
      code |= ((stream[bitPos / 8] >> (bitPos % 8)) & 1u) << b;
    if (code == clear) {
      ++result.clearCodes;
      width = m + 1;
      nextFree = clear + 2;
      havePrevious = false;
      continue;
    }
    if (code == end) {
      result.sawEnd = true;
      break;
    }
    if (!havePrevious) {
      stringOf(code);
      havePrevious = true;
      previous = code;
      continue;
    }
    if (code > nextFree) break;  // corrupt stream: the test sees missing indices
    const bool known = code < nextFree;
    const std::uint8_t head = known ? first[code] : first[previous];
    if (nextFree < 4096) {
      prefix[nextFree] = static_cast<std::uint16_t>(previous);
      suffix[nextFree] = head;
      first[nextFree] = first[previous];
      ++nextFree;
      if (nextFree == (1u << width) && width < 12) ++width;
    }
    stringOf(code);
    previous = code;
  }
  return result;
}

}  // namespace velmora::testing

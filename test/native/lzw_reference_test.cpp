// The compressor against a plain LZW over std::map, byte for byte: its
// last-child memo and hash must agree with the obvious table through every
// table reset and from one image to the next.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <utility>

#include "gif_output/lzw.h"
#include "gif_test_support.h"

namespace velmora {
namespace {

using testing::Bytes;

Bytes referenceCompress(const Bytes& indices) {
  const unsigned m = lzwMinimumCodeSize(indices);
  const unsigned clearCode = 1u << m;
  Bytes out = {static_cast<std::uint8_t>(m)};
  std::uint32_t bits = 0;
  unsigned bitCount = 0;
  unsigned width = m + 1;
  const auto emit = [&](unsigned code) {
    for (unsigned b = 0; b < width; ++b) {
      bits |= ((code >> b) & 1u) << bitCount;
      if (++bitCount == 8) {
        out.push_back(static_cast<std::uint8_t>(bits));
        bits = 0;
        bitCount = 0;
      }
    }
  };
  std::map<std::pair<unsigned, unsigned>, unsigned> table;
  unsigned nextCode = clearCode + 2;
  emit(clearCode);
  if (!indices.empty()) {
    unsigned current = indices[0];
    for (std::size_t i = 1; i < indices.size(); ++i) {
      const auto found = table.find({current, indices[i]});
      if (found != table.end()) {
        current = found->second;
        continue;
      }
      emit(current);
      if (nextCode == 4096) {
        emit(clearCode);
        table.clear();
        nextCode = clearCode + 2;
        width = m + 1;
      } else {
        table[{current, indices[i]}] = nextCode;
        if (nextCode >= (1u << width) && width < 12) ++width;
        ++nextCode;
      }
      current = indices[i];
    }
    emit(current);
  }
  if (nextCode >= (1u << width) && width < 12) ++width;
  emit(clearCode + 1);
  if (bitCount > 0) out.push_back(static_cast<std::uint8_t>(bits));
  return out;
}

// Runs whose lengths (shortest to longest) and values wander: strings are
// extended both the way they were last time and other ways, as in drawn images.
Bytes wanderingRuns(std::size_t count, std::uint32_t seed, unsigned modulo, unsigned shortest = 1,
                    unsigned longest = 60) {
  testing::Lcg lcg(seed);
  Bytes out;
  while (out.size() < count) {
    const auto value = static_cast<std::uint8_t>(lcg.next() % modulo);
    const std::size_t length = shortest + lcg.next() % (longest - shortest + 1);
    out.insert(out.end(), std::min(length, count - out.size()), value);
  }
  return out;
}

// Runs of one index of every length from 1 up to `longest` and back down,
// each ended by another index: the strings of one index alone grow past the
// run lengths, so runs end short of the longest one known, at it and past it.
Bytes everyRunLength(std::size_t longest, unsigned modulo) {
  Bytes out;
  for (std::size_t step = 1; step < 2 * longest; ++step) {
    const std::size_t length = step <= longest ? step : 2 * longest - step;
    const auto value = static_cast<std::uint8_t>(length % modulo);
    out.insert(out.end(), length, value);
    out.push_back(static_cast<std::uint8_t>(value + 1));
  }
  return out;
}

// Noise and runs in turn: the noise fills the table, so it is emptied during
// runs and at their ends, and runs cross the compressor's chunks of pixels.
Bytes runsAmidNoise(std::size_t count, std::uint32_t seed) {
  testing::Lcg lcg(seed);
  Bytes out;
  while (out.size() < count) {
    const Bytes mess = testing::noise(lcg.next() % 3000, lcg.next());
    out.insert(out.end(), mess.begin(), mess.end());
    out.insert(out.end(), 1 + lcg.next() % 5000, static_cast<std::uint8_t>(lcg.next() % 4));
  }
  out.resize(count);
  return out;
}

Bytes ramp(std::size_t count, unsigned step, unsigned base) {
  Bytes out(count);
  for (std::size_t k = 0; k < count; ++k) out[k] = static_cast<std::uint8_t>(base + k * step / 97 % (256 - base));
  return out;
}

TEST(LzwReference, SameBytesAsAPlainTable) {
  const struct {
    const char* name;
    Bytes indices;
  } cases[] = {
      {"one pixel", Bytes{0}},
      {"one pixel of 200", Bytes{200}},
      {"all zero", Bytes(70000, 0)},
      {"all 255", Bytes(70000, 255)},
      {"noise over 256 indices, many resets", testing::noise(120000, 5)},
      {"noise over 2 indices", testing::noise(200000, 9, 2)},
      {"noise over 128..255 only", [] {
         Bytes b = testing::noise(60000, 13, 128);
         for (auto& v : b) v = static_cast<std::uint8_t>(v | 0x80);
         return b;
       }()},
      {"wandering runs over 256 indices", wanderingRuns(400000, 21, 256)},
      {"wandering runs over 6 indices", wanderingRuns(400000, 22, 6)},
      // Around the longest run string whose code is kept by length (64).
      {"wandering runs of 56 to 72 pixels over 3 indices", wanderingRuns(400000, 23, 3, 56, 72)},
      {"runs of every length to 400 and back, 3 indices", everyRunLength(400, 3)},
      {"runs of every length to 90 and back, 256 indices", everyRunLength(90, 256)},
      {"runs of zeros of every length to 600 and back, each ended by a 1", everyRunLength(600, 1)},
      {"runs amid noise", runsAmidNoise(600000, 31)},
      {"gradient", ramp(300000, 3, 0)},
      {"gradient above 128", ramp(300000, 5, 128)},
  };
  auto compressor = LzwCompressor::create();
  ASSERT_TRUE(compressor.hasValue());
  // One compressor for all cases, in both orders: what one image leaves in the
  // table never shows in the next, whatever their minimum code sizes.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t k = 0; k < std::size(cases); ++k) {
      const auto& c = cases[pass == 0 ? k : std::size(cases) - 1 - k];
      Bytes out;
      ASSERT_TRUE(compressor.value().compress(c.indices, out).hasValue()) << c.name;
      EXPECT_TRUE(out == referenceCompress(c.indices)) << c.name << ", pass " << pass;
    }
  }
}

}  // namespace
}  // namespace velmora

/*
 * Checks findUtf8Problem from two sides: an exhaustive sweep over the code points up to 0x10FFFF,
 * and a table of hand-written byte strings. The sweep builds its input with a local encoder, so it
 * does not depend on the library to produce the bytes. The table also passes each problem found to
 * utf8ProblemMessage and compares the exact wording, so a change to a message breaks it.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace velmora {
namespace {

// Surrogates are encoded like other three-byte values, which the sweep needs: 0xD800 becomes ED A0
// 80. The caller must keep cp at or below 0x10FFFF.
std::string encodeCodePoint(std::uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // For example, 0x20AC gives E2, 82 and AC: the top 4 bits, then two groups of 6.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

TEST(Utf8, EveryScalarValueIsValidAndEverySurrogateIsNot) {
  for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Behind an ASCII prefix of 9 bytes so the word-at-a-time path hands over mid-text.
    const std::string text = "abcdefghi" + encodeCodePoint(cp);
    const auto problem = findUtf8Problem(text);
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      // After ED a second byte of A0 or above is not allowed, so only the lead byte counts as
      // invalid: length 1 at index 9, just behind the prefix.
      ASSERT_EQ(problem, (Utf8Problem{Utf8ProblemKind::InvalidSequence, 9, 1})) << cp;
    } else {
      ASSERT_FALSE(problem.has_value()) << cp;
    }
  }
}

TEST(Utf8, FirstProblemAndItsMessage) {
  // The text is a std::string so that the case with an embedded NUL keeps all its 10 bytes. A
  // sequence broken by a wrong byte is invalid, with the length of its good prefix, while one cut
  // off by the end of the text is incomplete.
  const struct {
    std::string text;
    const char* message;  // nullptr: valid
  } cases[] = {
      {"", nullptr},
      {"plain ascii path/that is long enough.gif", nullptr},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", nullptr},
      {std::string("nul\0inside", 10), nullptr},
      {"\x80", "Failed to read utf8 string, invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xC0\xAF", "Failed to read utf8 string, invalid utf-8 sequence of 1 bytes from index 2"},
      {"a\xE0\x80\x80", "Failed to read utf8 string, invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xE2\x82Z", "Failed to read utf8 string, invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xF0\x9F\x98Z", "Failed to read utf8 string, invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xF4\x90\x80\x80", "Failed to read utf8 string, invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF5\x80", "Failed to read utf8 string, invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xFF", "Failed to read utf8 string, invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC3\xA9\xC3", "Failed to read utf8 string, incomplete utf-8 byte sequence from index 2"},
      {"0123456789\xE2\x82", "Failed to read utf8 string, incomplete utf-8 byte sequence from index 10"},
      {"\xF0\x9F\x98", "Failed to read utf8 string, incomplete utf-8 byte sequence from index 0"},
      // The first problem wins over a later one.
      {"\xE2\x82\xAC\x80\xC3", "Failed to read utf8 string, invalid utf-8 sequence of 1 bytes from index 3"},
  };
  for (const auto& c : cases) {
    const auto problem = findUtf8Problem(c.text);
    if (c.message == nullptr) {
      EXPECT_FALSE(problem.has_value()) << c.text;
    } else {
      // The assertion ends the test before an empty optional could be dereferenced below.
      ASSERT_TRUE(problem.has_value()) << c.message;
      EXPECT_EQ(utf8ProblemMessage(*problem), c.message);
    }
  }
}

}  // namespace
}  // namespace velmora

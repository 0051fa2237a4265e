// UTF-8 validity check for text read from JavaScript. Free of Node-API so the
// core library, its tests and a fuzzer can use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

enum class Utf8ProblemKind : std::uint8_t {
  InvalidSequence,     // a sequence that cannot be completed to a valid one
  IncompleteSequence,  // the text ends inside a sequence that was valid so far
};

struct Utf8Problem {
  Utf8ProblemKind kind;
  std::size_t validUpTo;       // bytes of valid text before the bad sequence
  std::size_t sequenceLength;  // bytes of the invalid sequence (InvalidSequence only)
  friend bool operator==(const Utf8Problem&, const Utf8Problem&) = default;
};

// The first problem of `text`, or nothing when it is valid UTF-8 (Unicode's
// well-formed sequences: no overlongs, no surrogates, nothing above U+10FFFF).
// The length of an invalid sequence is its longest prefix that could still
// have started a valid one, at least 1.
std::optional<Utf8Problem> findUtf8Problem(std::string_view text) noexcept;

// "Failed to read utf8 string, " and the description of the problem.
std::string utf8ProblemMessage(const Utf8Problem& problem);

}  // namespace velmora

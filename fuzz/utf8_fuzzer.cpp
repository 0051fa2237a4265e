// The UTF-8 check on text read from JavaScript, compared with a reference
// written straight from Unicode's table of well-formed byte sequences
// (Table 3-7) and its "maximal subpart" rule for the length of a bad sequence.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace {

using velmora::Utf8Problem;
using velmora::Utf8ProblemKind;

// `continuations` counts the bytes after the lead. The inclusive range secondLow..secondHigh binds
// only the first of them; later ones may be anything from 0x80 to 0xBF.
struct LeadByte {
  int continuations;  // -1: never starts a sequence
  std::uint8_t secondLow;
  std::uint8_t secondHigh;
};

// 0xED lies inside 0xE1..0xEF, so its test has to come before that range; otherwise ED A0 80, a
// surrogate, would pass. Bare continuation bytes, C0, C1 and F5 upwards match nothing and get -1.
LeadByte classify(std::uint8_t lead) {
  if (lead < 0x80) return {0, 0, 0};
  if (lead >= 0xC2 && lead <= 0xDF) return {1, 0x80, 0xBF};
  if (lead == 0xE0) return {2, 0xA0, 0xBF};
  if (lead == 0xED) return {2, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {2, 0x80, 0xBF};
  if (lead == 0xF0) return {3, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {3, 0x80, 0xBF};
  if (lead == 0xF4) return {3, 0x80, 0x8F};
  return {-1, 0, 0};
}

// Reports the first problem only. `i` stays at the start of a sequence, so on return it is also
// the length of the valid prefix. For 61 E2 82 41, `i` is 1 and 41 fails at k = 2, giving
// InvalidSequence at 1 with length 2.
std::optional<Utf8Problem> referenceProblem(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const LeadByte lead = classify(static_cast<std::uint8_t>(text[i]));
    if (lead.continuations < 0) return Utf8Problem{Utf8ProblemKind::InvalidSequence, i, 1};
    for (int k = 1; k <= lead.continuations; ++k) {
      // Bytes that are present are judged before the end is noticed: a final E2 82 is incomplete,
      // but a final E0 80 is invalid with length 1.
      if (i + k >= text.size()) return Utf8Problem{Utf8ProblemKind::IncompleteSequence, i, 0};
      const auto byte = static_cast<std::uint8_t>(text[i + k]);
      const std::uint8_t low = k == 1 ? lead.secondLow : 0x80;
      const std::uint8_t high = k == 1 ? lead.secondHigh : 0xBF;
      if (byte < low || byte > high)
        return Utf8Problem{Utf8ProblemKind::InvalidSequence, i, static_cast<std::size_t>(k)};
    }
    i += static_cast<std::size_t>(lead.continuations) + 1;
  }
  return std::nullopt;
}

std::string referenceMessage(const Utf8Problem& problem) {
  std::string message = "Failed to read utf8 string, ";
  switch (problem.kind) {
    case Utf8ProblemKind::InvalidSequence:
      return message + "invalid utf-8 sequence of " + std::to_string(problem.sequenceLength) +
             " bytes from index " + std::to_string(problem.validUpTo);
    case Utf8ProblemKind::IncompleteSequence:
      return message + "incomplete utf-8 byte sequence from index " +
             std::to_string(problem.validUpTo);
  }
  return message;
}

[[noreturn]] void mismatch(const char* what) {
  std::fprintf(stderr, "utf8 check disagrees with the reference: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<Utf8Problem> found = velmora::findUtf8Problem(text);
  const std::optional<Utf8Problem> expected = referenceProblem(text);

  if (found.has_value() != expected.has_value()) mismatch("valid or not");
  // Past this point both optionals hold a value, which the dereferences of `expected` below rely
  // on.
  if (!found) return 0;
  if (found->kind != expected->kind) mismatch("kind");
  if (found->validUpTo != expected->validUpTo) mismatch("validUpTo");
  if (found->kind == Utf8ProblemKind::InvalidSequence &&
      found->sequenceLength != expected->sequenceLength)
    mismatch("sequenceLength");
  // A check that needs no reference: everything before the reported index must pass on its own.
  if (velmora::findUtf8Problem(text.substr(0, found->validUpTo))) mismatch("valid prefix");
  if (velmora::utf8ProblemMessage(*found) != referenceMessage(*expected)) mismatch("message");
  return 0;
}

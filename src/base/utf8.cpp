#include "base/utf8.h"

#include <cstring>

namespace velmora {
namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// Allowed range of the second byte for a lead byte; the later continuation
// bytes are always 0x80..0xBF.
struct LeadRule {
  std::uint8_t length;  // 0 for a byte that never starts a sequence
  std::uint8_t secondLow;
  std::uint8_t secondHigh;
};

constexpr LeadRule leadRule(std::uint8_t lead) noexcept {
  if (lead < 0x80) return {1, 0, 0};
  if (lead < 0xC2) return {0, 0, 0};  // continuation byte or overlong 2-byte lead
  if (lead < 0xE0) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};  // no overlongs
  if (lead == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (lead < 0xF0) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};  // no overlongs
  if (lead < 0xF4) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

bool isContinuation(std::uint8_t byte) noexcept { return (byte & 0xC0) == 0x80; }

}  // namespace

std::optional<Utf8Problem> findUtf8Problem(std::string_view text) noexcept {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t size = text.size();
  std::size_t at = 0;
  while (at < size) {
    // ASCII runs eight bytes at a time; memcpy because `bytes` may be unaligned.
    while (size - at >= 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes + at, sizeof word);
      if (word & kHighBits) break;
      at += 8;
    }
    if (at == size) break;
    const LeadRule rule = leadRule(bytes[at]);
    if (rule.length == 1) {
      ++at;
      continue;
    }
    if (rule.length == 0) return Utf8Problem{Utf8ProblemKind::InvalidSequence, at, 1};
    for (std::size_t offset = 1; offset < rule.length; ++offset) {
      if (at + offset == size) return Utf8Problem{Utf8ProblemKind::IncompleteSequence, at, 0};
      const std::uint8_t byte = bytes[at + offset];
      const bool fits = offset == 1 ? byte >= rule.secondLow && byte <= rule.secondHigh
                                    : isContinuation(byte);
      if (!fits) return Utf8Problem{Utf8ProblemKind::InvalidSequence, at, offset};
    }
    at += rule.length;
  }
  return std::nullopt;
}

std::string utf8ProblemMessage(const Utf8Problem& problem) {
  std::string message = "Failed to read utf8 string, ";
  switch (problem.kind) {
    case Utf8ProblemKind::InvalidSequence:
      message += "invalid utf-8 sequence of " + std::to_string(problem.sequenceLength) +
                 " bytes from index " + std::to_string(problem.validUpTo);
      break;
    case Utf8ProblemKind::IncompleteSequence:
      message += "incomplete utf-8 byte sequence from index " + std::to_string(problem.validUpTo);
      break;
  }
  return message;
}

}  // namespace velmora

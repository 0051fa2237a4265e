// The file sink against a scripted write: short writes, interruptions and
// failures that a real file cannot be made to produce on demand.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "gif_output/file_sink.h"

namespace velmora {
namespace {

// One scripted answer: transfer `bytes` (at most what was asked), or fail
// with `error`.
struct Answer {
  ssize_t bytes;
  int error = 0;
};

std::deque<Answer> script;
std::vector<std::size_t> requested;
std::string received;
bool recordBytes = true;  // off where a piece's bytes do not exist

ssize_t scriptedWrite(int, const void* data, std::size_t count) {
  requested.push_back(count);
  if (script.empty()) ADD_FAILURE() << "write called more often than scripted";
  const Answer answer = script.empty() ? Answer{-1, EBADF} : script.front();
  if (!script.empty()) script.pop_front();
  if (answer.bytes < 0) {
    errno = answer.error;
    return -1;
  }
  const auto taken = std::min(count, static_cast<std::size_t>(answer.bytes));
  if (recordBytes) received.append(static_cast<const char*>(data), taken);
  return static_cast<ssize_t>(taken);
}

TEST(FileSink, WritesEveryByteOrFailsAsTheSystemSays) {
  const std::string piece = "0123456789";
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    std::optional<IoError> failure;
    std::vector<std::size_t> requests;
    std::string written;
  };
  const Case cases[] = {
      {"whole at once", {{10}}, std::nullopt, {10}, piece},
      {"short writes continue with the rest", {{3}, {1}, {6}}, std::nullopt, {10, 7, 6}, piece},
      {"interrupted calls are repeated", {{-1, EINTR}, {4}, {-1, EINTR}, {6}}, std::nullopt,
       {10, 10, 6, 6}, piece},
      {"nothing written is a failure", {{4}, {0}}, IoError::of(IoErrorKind::WriteZero), {10, 6}, "0123"},
      {"a system error carries its number", {{2}, {-1, ENOSPC}}, IoError::os(ENOSPC), {10, 8}, "01"},
  };
  for (const Case& c : cases) {
    script.assign(c.answers.begin(), c.answers.end());
    requested.clear();
    received.clear();
    FileSink sink(3, scriptedWrite);
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
    const auto result = sink.writeAll(bytes);
    if (c.failure) {
      ASSERT_FALSE(result.hasValue()) << c.name;
      EXPECT_EQ(result.error(), *c.failure) << c.name;
      EXPECT_EQ(sink.firstFailure(), c.failure) << c.name;
    } else {
      EXPECT_TRUE(result.hasValue()) << c.name;
      EXPECT_FALSE(sink.firstFailure().has_value()) << c.name;
    }
    EXPECT_EQ(requested, c.requests) << c.name;
    EXPECT_EQ(received, c.written) << c.name;
    EXPECT_TRUE(script.empty()) << c.name;
  }
}

TEST(FileSink, EmptyPieceMakesNoSystemCall) {
  script.clear();
  requested.clear();
  FileSink sink(3, scriptedWrite);
  EXPECT_TRUE(sink.writeAll({}).hasValue());
  EXPECT_TRUE(requested.empty());
}

TEST(FileSink, NoSingleWriteAsksForMoreThanTheSystemTransfers) {
  constexpr std::size_t kCap = 0x7FFFFFFF;
  // The piece stands for more bytes than exist; in a 32-bit address space its
  // end would wrap.
  if constexpr (sizeof(std::size_t) < 8) GTEST_SKIP() << "needs a 64-bit address space";
  const std::uint8_t byte = 0;
  script.assign({{static_cast<ssize_t>(kCap)}, {6}});
  requested.clear();
  recordBytes = false;  // the piece stands for more bytes than there are
  FileSink sink(3, scriptedWrite);
  EXPECT_TRUE(sink.writeAll(std::span(&byte, kCap + 6)).hasValue());
  recordBytes = true;
  EXPECT_EQ(requested, (std::vector<std::size_t>{kCap, 6}));
}

TEST(FileSink, RemembersOnlyTheFirstFailure) {
  const std::uint8_t byte = 7;
  script.assign({{-1, EIO}, {1}, {-1, ENOSPC}});
  requested.clear();
  FileSink sink(3, scriptedWrite);
  EXPECT_FALSE(sink.writeAll(std::span(&byte, 1)).hasValue());
  EXPECT_TRUE(sink.writeAll(std::span(&byte, 1)).hasValue());
  EXPECT_FALSE(sink.writeAll(std::span(&byte, 1)).hasValue());
  EXPECT_EQ(sink.firstFailure(), IoError::os(EIO));
}

}  // namespace
}  // namespace velmora

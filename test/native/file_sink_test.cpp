// The file sink against a scripted write and writev: short writes,
// interruptions and failures that a real file cannot be made to produce on
// demand.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gif_output/file_sink.h"

namespace velmora {
namespace {

// The system's limit of vectors per writev, and its "interrupted" error.
constexpr std::size_t kIovMax = platform::kMaxIoVectors;
constexpr int kInterrupted = platform::kInterrupted;

// One scripted answer: transfer `bytes` (at most what was asked), or fail
// with `error`.
struct Answer {
  std::ptrdiff_t bytes;
  int error = 0;
};

std::deque<Answer> script;
std::vector<std::size_t> requested;
std::string received;
bool recordBytes = true;  // off where a piece's bytes do not exist

// The next answer of `answers`, capped at `count` bytes; -1 with the
// system error set.
std::ptrdiff_t answer(std::deque<Answer>& answers, std::size_t count, const char* call) {
  if (answers.empty()) ADD_FAILURE() << call << " called more often than scripted";
  const Answer next = answers.empty() ? Answer{-1, EBADF} : answers.front();
  if (!answers.empty()) answers.pop_front();
  if (next.bytes < 0) {
    platform::setLastError(next.error);
    return -1;
  }
  return static_cast<std::ptrdiff_t>(std::min(count, static_cast<std::size_t>(next.bytes)));
}

std::ptrdiff_t scriptedWrite(platform::FileHandle, const void* data, std::size_t count) {
  requested.push_back(count);
  const std::ptrdiff_t taken = answer(script, count, "write");
  if (taken > 0 && recordBytes) received.append(static_cast<const char*>(data), static_cast<std::size_t>(taken));
  return taken;
}

// writev's own script; each call is recorded as (vectors, bytes asked).
struct VectorRequest {
  int vectors;
  std::size_t bytes;
  bool operator==(const VectorRequest&) const = default;
};
std::deque<Answer> vectorScript;
std::vector<VectorRequest> vectorRequests;

std::ptrdiff_t scriptedWritev(platform::FileHandle, const platform::IoVector* vectors, int count) {
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) total += vectors[i].iov_len;
  vectorRequests.push_back({count, total});
  const std::ptrdiff_t taken = answer(vectorScript, total, "writev");
  std::size_t left = taken > 0 ? static_cast<std::size_t>(taken) : 0;
  for (int i = 0; i < count && left > 0 && recordBytes; ++i) {
    const std::size_t part = std::min(left, vectors[i].iov_len);
    received.append(static_cast<const char*>(vectors[i].iov_base), part);
    left -= part;
  }
  return taken;
}

void resetScripts(std::vector<Answer> writes, std::vector<Answer> writevs) {
  script.assign(writes.begin(), writes.end());
  vectorScript.assign(writevs.begin(), writevs.end());
  requested.clear();
  vectorRequests.clear();
  received.clear();
}

std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Five pieces, one of them empty: 16 bytes.
const std::vector<std::string> kPieceTexts = {"abc", "", "defgh", "i", "jklmnop"};
const std::string kAllBytes = "abcdefghijklmnop";

std::vector<std::span<const std::uint8_t>> piecesOf(const std::vector<std::string>& texts) {
  std::vector<std::span<const std::uint8_t>> pieces;
  for (const std::string& text : texts) pieces.push_back(bytesOf(text));
  return pieces;
}

// The same pieces cut from one buffer, so each starts where the one before
// ends: a writev takes them as one vector.
std::vector<std::span<const std::uint8_t>> sideBySidePiecesOf(const std::vector<std::string>& texts,
                                                               const std::string& whole) {
  std::vector<std::span<const std::uint8_t>> pieces;
  std::size_t at = 0;
  for (const std::string& text : texts) {
    pieces.push_back(bytesOf(whole).subspan(at, text.size()));
    at += text.size();
  }
  return pieces;
}

// The call's result and the failure the sink remembers: `failure`, or none.
void expectOutcome(const Result<void, IoError>& result, const FileSink& sink,
                   const std::optional<IoError>& failure, const char* name) {
  if (failure) {
    ASSERT_FALSE(result.hasValue()) << name;
    EXPECT_EQ(result.error(), *failure) << name;
    EXPECT_EQ(sink.firstFailure(), failure) << name;
  } else {
    EXPECT_TRUE(result.hasValue()) << name;
    EXPECT_FALSE(sink.firstFailure().has_value()) << name;
  }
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
      {"interrupted calls are repeated", {{-1, kInterrupted}, {4}, {-1, kInterrupted}, {6}}, std::nullopt,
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
    expectOutcome(result, sink, c.failure, c.name);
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
  script.assign({{static_cast<std::ptrdiff_t>(kCap)}, {6}});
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

TEST(FileSinkGathered, OneWritevOrTheRestPieceByPiece) {
  struct Case {
    const char* name;
    std::vector<Answer> writevs;
    std::vector<Answer> writes;
    std::optional<IoError> failure;
    std::vector<std::size_t> writeRequests;
    std::string written;
  };
  const Case cases[] = {
      {"all in one call", {{16}}, {}, std::nullopt, {}, kAllBytes},
      {"short in the middle of a piece: its rest, then each later piece", {{5}}, {{3}, {1}, {7}}, std::nullopt,
       {3, 1, 7}, kAllBytes},
      {"short at the end of a piece: the empty one makes no call", {{3}}, {{5}, {1}, {7}}, std::nullopt,
       {5, 1, 7}, kAllBytes},
      {"a short write of the fallback continues with the rest of its piece", {{4}}, {{2}, {2}, {1}, {7}},
       std::nullopt, {4, 2, 1, 7}, kAllBytes},
      {"interrupted: every piece from the first byte", {{-1, kInterrupted}}, {{3}, {5}, {1}, {7}}, std::nullopt,
       {3, 5, 1, 7}, kAllBytes},
      {"interrupted again in the fallback", {{-1, kInterrupted}}, {{3}, {-1, kInterrupted}, {5}, {1}, {7}}, std::nullopt,
       {3, 5, 5, 1, 7}, kAllBytes},
      {"nothing written: the first piece's write decides", {{0}}, {{0}}, IoError::of(IoErrorKind::WriteZero),
       {3}, ""},
      {"writev fails: the piece's write carries the error", {{-1, ENOSPC}}, {{-1, ENOSPC}}, IoError::os(ENOSPC),
       {3}, ""},
      {"a failure after a short writev stops at its piece", {{5}}, {{-1, EIO}}, IoError::os(EIO), {3}, "abcde"},
  };
  for (const bool sideBySide : {false, true}) {
    SCOPED_TRACE(sideBySide ? "pieces side by side" : "pieces apart");
    for (const Case& c : cases) {
      resetScripts(c.writes, c.writevs);
      FileSink sink(3, scriptedWrite, scriptedWritev);
      const auto pieces = sideBySide ? sideBySidePiecesOf(kPieceTexts, kAllBytes) : piecesOf(kPieceTexts);
      const auto result = sink.writeGathered(pieces);
      expectOutcome(result, sink, c.failure, c.name);
      EXPECT_EQ(vectorRequests, (std::vector<VectorRequest>{{sideBySide ? 1 : 4, 16}})) << c.name;
      EXPECT_EQ(requested, c.writeRequests) << c.name;
      EXPECT_EQ(received, c.written) << c.name;
      EXPECT_TRUE(script.empty() && vectorScript.empty()) << c.name;
    }
  }
}

// For every piece k and every byte where a short writev may stop before it,
// a failure of piece k leaves what one writeAll per piece leaves when the
// system fails at the same byte: the same result, the same file, and no
// call for a later piece.
TEST(FileSinkGathered, FailureAtEveryPieceLeavesWhatPieceByPieceLeaves) {
  for (const bool sideBySide : {false, true}) {
    SCOPED_TRACE(sideBySide ? "pieces side by side" : "pieces apart");
    const auto pieces = sideBySide ? sideBySidePiecesOf(kPieceTexts, kAllBytes) : piecesOf(kPieceTexts);
    std::size_t pieceStart = 0;
    for (std::size_t k = 0; k < pieces.size(); pieceStart += pieces[k].size(), ++k) {
      if (pieces[k].empty()) continue;
      for (std::size_t into = 0; into < pieces[k].size(); ++into) {
        const std::size_t stop = pieceStart + into;
        const std::string where = "piece " + std::to_string(k) + ", byte " + std::to_string(stop);

        // The one-piece path: every piece before k whole, piece k taking
        // `into` bytes, then failing.
        std::vector<Answer> serialWrites;
        for (std::size_t j = 0; j < k; ++j)
          if (!pieces[j].empty()) serialWrites.push_back({static_cast<std::ptrdiff_t>(pieces[j].size())});
        if (into > 0) serialWrites.push_back({static_cast<std::ptrdiff_t>(into)});
        serialWrites.push_back({-1, ENOSPC});
        resetScripts(serialWrites, {});
        FileSink serialSink(3, scriptedWrite, scriptedWritev);
        std::optional<IoError> serialFailure;
        for (const auto piece : pieces) {
          const auto written = serialSink.writeAll(piece);
          if (!written) {
            serialFailure = written.error();
            break;
          }
        }
        const std::string serialFile = received;

        for (const bool writevFails : {false, true}) {
          // Gathered: writev stops at the byte, or fails and leaves every byte
          // to the pieces' writes.
          std::vector<Answer> writes;
          if (writevFails) {
            writes = serialWrites;
          } else {
            writes.push_back({-1, ENOSPC});
          }
          resetScripts(writes, {writevFails ? Answer{-1, EIO} : Answer{static_cast<std::ptrdiff_t>(stop)}});
          FileSink sink(3, scriptedWrite, scriptedWritev);
          const auto result = sink.writeGathered(pieces);
          ASSERT_FALSE(result.hasValue()) << where;
          EXPECT_EQ(result.error(), serialFailure) << where;
          EXPECT_EQ(sink.firstFailure(), serialFailure) << where;
          EXPECT_EQ(received, serialFile) << where;
          EXPECT_EQ(received, kAllBytes.substr(0, stop)) << where;
          EXPECT_EQ(requested.back(), pieces[k].size() - into) << where;  // the failing call: the rest of piece k
          EXPECT_TRUE(script.empty()) << where << (writevFails ? ", writev failed" : "");
        }
      }
    }
  }
}

// One-byte pieces, apart in memory or side by side (one vector per call).
TEST(FileSinkGathered, AtMostIovMaxPiecesPerCall) {
  const std::string bytes(2 * kIovMax + 10, 'x');
  const std::string spaced(2 * bytes.size(), 'x');
  for (const bool sideBySide : {false, true}) {
      std::vector<std::span<const std::uint8_t>> pieces;
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        pieces.push_back(sideBySide ? bytesOf(bytes).subspan(i, 1) : bytesOf(spaced).subspan(2 * i, 1));
      }
      const auto full = static_cast<std::ptrdiff_t>(kIovMax);
      resetScripts({}, {{full}, {full}, {10}});
      FileSink sink(3, scriptedWrite, scriptedWritev);
      EXPECT_TRUE(sink.writeGathered(pieces).hasValue());
      const int vectors = sideBySide ? 1 : static_cast<int>(kIovMax);
      EXPECT_EQ(vectorRequests,
                (std::vector<VectorRequest>{{vectors, kIovMax}, {vectors, kIovMax}, {sideBySide ? 1 : 10, 10}}))
          << sideBySide;
      EXPECT_EQ(received, bytes) << sideBySide;
  }
}

TEST(FileSinkGathered, EmptyPiecesMakeNoSystemCall) {
  resetScripts({}, {});
  FileSink sink(3, scriptedWrite, scriptedWritev);
  const std::vector<std::span<const std::uint8_t>> empties(3);
  EXPECT_TRUE(sink.writeGathered({}).hasValue());
  EXPECT_TRUE(sink.writeGathered(empties).hasValue());
  EXPECT_TRUE(requested.empty());
  EXPECT_TRUE(vectorRequests.empty());
}

TEST(FileSinkGathered, NoCallAsksForMoreThanTheSystemTransfers) {
  constexpr std::size_t kCap = 0x7FFFFFFF;
  if constexpr (sizeof(std::size_t) < 8) GTEST_SKIP() << "needs a 64-bit address space";
  // Pieces that stand for more bytes than exist: two that together pass the
  // cap go in two calls, and one alone above it goes through write.
  const std::uint8_t byte = 0;
  const std::vector<std::span<const std::uint8_t>> pieces = {
      std::span(&byte, kCap - 1), std::span(&byte, 2), std::span(&byte, kCap + 6), std::span(&byte, 1)};
  resetScripts({{static_cast<std::ptrdiff_t>(kCap)}, {6}}, {{static_cast<std::ptrdiff_t>(kCap - 1)}, {2}, {1}});
  recordBytes = false;
  FileSink sink(3, scriptedWrite, scriptedWritev);
  EXPECT_TRUE(sink.writeGathered(pieces).hasValue());
  recordBytes = true;
  EXPECT_EQ(vectorRequests, (std::vector<VectorRequest>{{1, kCap - 1}, {1, 2}, {1, 1}}));
  EXPECT_EQ(requested, (std::vector<std::size_t>{kCap, 6}));
}

}  // namespace
}  // namespace velmora

#include "gif_output/file_sink.h"

#include <algorithm>
#include <array>
#include <string>

namespace velmora {
namespace {

// Linux transfers at most this much per write; larger requests are cut.
// macOS refuses more than INT_MAX at once, and Windows more than a DWORD.
constexpr std::size_t kMaxWriteBytes = 0x7FFFFFFF;
constexpr std::size_t kMaxVectors = platform::kMaxIoVectors;

}  // namespace

Result<void, IoError> FileSink::writeAll(std::span<const std::uint8_t> piece) {
  while (!piece.empty()) {
    const std::ptrdiff_t written = write_(descriptor_, piece.data(), std::min(piece.size(), kMaxWriteBytes));
    const int error = written < 0 ? platform::lastError() : 0;
    if (written < 0 && error == platform::kInterrupted) continue;
    IoError failure = IoError::of(IoErrorKind::WriteZero);
    if (written < 0) {
      failure = IoError::os(error);
    } else if (written > 0) {
      piece = piece.subspan(static_cast<std::size_t>(written));
      continue;
    }
    if (!firstFailure_) firstFailure_ = failure;
    return fail(failure);
  }
  return {};
}

Result<void, IoError> FileSink::writeGathered(std::span<const std::span<const std::uint8_t>> pieces) {
  std::array<platform::IoVector, kMaxVectors> vectors;
  std::size_t next = 0;
  while (next < pieces.size()) {
    // One writev: up to kMaxVectors pieces, at most kMaxWriteBytes in all (the
    // sum must fit ssize_t); empty ones take no vector, and a piece that
    // starts where the one before ends extends its vector: the system copies
    // one long stretch faster than many short ones.
    std::size_t count = 0;
    std::size_t total = 0;
    std::size_t end = next;
    for (; end < pieces.size() && end - next < kMaxVectors; ++end) {
      const std::span<const std::uint8_t> piece = pieces[end];
      if (piece.empty()) continue;
      if (piece.size() > kMaxWriteBytes - total) break;
      platform::IoVector* const last = count > 0 ? &vectors[count - 1] : nullptr;
      if (last != nullptr && static_cast<const std::uint8_t*>(last->iov_base) + last->iov_len == piece.data()) {
        last->iov_len += piece.size();
      } else {
        vectors[count++] = {const_cast<std::uint8_t*>(piece.data()), piece.size()};
      }
      total += piece.size();
    }
    if (count == 0) {
      // Only empty pieces, or one too large for a single call.
      if (end < pieces.size()) VELMORA_TRY(writeAll(pieces[end++]));
      next = end;
      continue;
    }
    const std::ptrdiff_t written = writev_(descriptor_, vectors.data(), static_cast<int>(count));
    if (written >= 0 && static_cast<std::size_t>(written) == total) {
      next = end;
      continue;
    }
    // Short, interrupted or failed: the rest of these pieces one by one, from
    // the first byte not written.
    std::size_t done = written > 0 ? static_cast<std::size_t>(written) : 0;
    for (; next < end; ++next) {
      const std::span<const std::uint8_t> piece = pieces[next];
      const std::size_t skipped = std::min(done, piece.size());
      done -= skipped;
      VELMORA_TRY(writeAll(piece.subspan(skipped)));
    }
  }
  return {};
}

Result<OutputFile, IoError> OutputFile::open(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail(IoError::of(IoErrorKind::NulInPath));
  const std::string terminated(path);
  for (;;) {
    const platform::FileHandle descriptor = platform::openForWriting(terminated.c_str());
    if (descriptor != platform::kNoFile) return OutputFile(descriptor);
    const int error = platform::lastError();
    if (error != platform::kInterrupted) return fail(IoError::os(error));
  }
}

OutputFile::~OutputFile() {
  // Only on paths that already carry a failure; close's own result adds nothing.
  if (descriptor_ != platform::kNoFile) (void)platform::closeFile(descriptor_);
}

Result<void, IoError> OutputFile::close() {
  const platform::FileHandle descriptor = descriptor_;
  descriptor_ = platform::kNoFile;
  if (platform::closeFile(descriptor) == 0) return {};
  const int error = platform::lastError();
  if (error == platform::kInterrupted) return {};
  return fail(IoError::os(error));
}

}  // namespace velmora

#include "gif_output/file_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace velmora {
namespace {

// Linux transfers at most this much per write; larger requests are cut.
constexpr std::size_t kMaxWriteBytes = 0x7FFFFFFF;

constexpr int kOpenFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
constexpr mode_t kNewFileMode = 0666;  // reduced by the umask

}  // namespace

Result<void, IoError> FileSink::writeAll(std::span<const std::uint8_t> piece) {
  while (!piece.empty()) {
    const ssize_t written = write_(descriptor_, piece.data(), std::min(piece.size(), kMaxWriteBytes));
    if (written < 0 && errno == EINTR) continue;
    IoError failure = IoError::of(IoErrorKind::WriteZero);
    if (written < 0) {
      failure = IoError::os(errno);
    } else if (written > 0) {
      piece = piece.subspan(static_cast<std::size_t>(written));
      continue;
    }
    if (!firstFailure_) firstFailure_ = failure;
    return fail(failure);
  }
  return {};
}

Result<OutputFile, IoError> OutputFile::open(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail(IoError::of(IoErrorKind::NulInPath));
  const std::string terminated(path);
  for (;;) {
    const int descriptor = ::open(terminated.c_str(), kOpenFlags, kNewFileMode);
    if (descriptor >= 0) return OutputFile(descriptor);
    if (errno != EINTR) return fail(IoError::os(errno));
  }
}

OutputFile::~OutputFile() {
  // Only on paths that already carry a failure; close's own result adds nothing.
  if (descriptor_ >= 0) ::close(descriptor_);
}

Result<void, IoError> OutputFile::close() {
  const int descriptor = descriptor_;
  descriptor_ = -1;
  if (::close(descriptor) == 0 || errno == EINTR) return {};
  return fail(IoError::os(errno));
}

}  // namespace velmora

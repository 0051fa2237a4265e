// The output file: created only once the frames are converted, written with
// no buffering of its own (the pieces the writer gathers go in one writev),
// closed exactly once.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/platform.h"
#include "gif_output/gif_stream.h"

namespace velmora {

// Writes the pieces straight to the descriptor.
class FileSink final : public OutputSink {
 public:
  // The system's write and writev; tests hand in ones that write short, are
  // interrupted or fail, which a real file cannot be made to do on demand.
  using WriteFunction = std::ptrdiff_t (*)(platform::FileHandle file, const void* bytes, std::size_t count);
  using WritevFunction = std::ptrdiff_t (*)(platform::FileHandle file, const platform::IoVector* vectors,
                                            int count);

  explicit FileSink(platform::FileHandle descriptor, WriteFunction write = platform::writeFile,
                    WritevFunction writev = platform::writeFileGathered)
      : descriptor_(descriptor), write_(write), writev_(writev) {}

  Result<void, IoError> writeAll(std::span<const std::uint8_t> piece) override;

  // Up to platform::kMaxIoVectors pieces per writev, those side by side in memory in one
  // vector. When one writes short or fails (EINTR
  // too), the rest of its pieces go one writeAll each from the first byte not
  // written, so a failure lands on the piece, nothing after it is tried, and
  // the file holds what writeAll of each piece would have left.
  Result<void, IoError> writeGathered(std::span<const std::span<const std::uint8_t>> pieces) override;

  // The first failed piece, also when the writer goes on to ignore it (the
  // trailer): a stream whose trailer never reached the file is not complete.
  const std::optional<IoError>& firstFailure() const { return firstFailure_; }

 private:
  platform::FileHandle descriptor_;
  WriteFunction write_;
  WritevFunction writev_;
  std::optional<IoError> firstFailure_;
};

// Owns one descriptor from a successful open to its single close.
class OutputFile {
 public:
  // Create or truncate for writing; a path holding a NUL byte is refused
  // before any system call.
  static Result<OutputFile, IoError> open(std::string_view path);

  OutputFile(OutputFile&& other) noexcept : descriptor_(other.descriptor_) {
    other.descriptor_ = platform::kNoFile;
  }
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile();

  platform::FileHandle descriptor() const { return descriptor_; }

  // Never retried: on Linux the descriptor is released even when close fails,
  // and EINTR counts as closed.
  Result<void, IoError> close();

 private:
  explicit OutputFile(platform::FileHandle descriptor) : descriptor_(descriptor) {}
  platform::FileHandle descriptor_;
};

}  // namespace velmora

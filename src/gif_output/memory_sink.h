// A sink that keeps the stream in memory, for output to a Buffer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/allocate.h"
#include "gif_output/gif_stream.h"

namespace velmora {

class MemorySink final : public OutputSink {
 public:
  Result<void, IoError> writeAll(std::span<const std::uint8_t> piece) override {
    if (!tryAllocate([&] { bytes_.insert(bytes_.end(), piece.begin(), piece.end()); })) {
      if (!firstFailure_) firstFailure_ = IoError::of(IoErrorKind::OutOfMemory);
      return fail(IoError::of(IoErrorKind::OutOfMemory));
    }
    return {};
  }

  // As for the file sink: a trailer that did not fit leaves the stream incomplete.
  const std::optional<IoError>& firstFailure() const { return firstFailure_; }
  std::vector<std::uint8_t>& bytes() { return bytes_; }
  std::size_t size() const noexcept { return bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::optional<IoError> firstFailure_;
};

}  // namespace velmora

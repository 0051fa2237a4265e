// GIF output: the GIF89a stream writer over a byte sink, and the finish
// computation that turns a FinishTask into a file on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "binding/failure.h"
#include "binding/result.h"
#include "convert/convert.h"

namespace velmora {

// A byte destination. The writer hands it the stream piece by piece.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual Result<void, IoError> writeAll(std::span<const std::uint8_t> piece) = 0;
};

// Writes the whole stream; the trailer byte is the last write on every path.
// The failure is the writer's own (GifWriteFailure). `parts` as for
// convertFrames: 1 compresses each frame on the calling thread just before it
// is written; more compress frames ahead on the shared pool. The pieces
// written, also after a failure, are the same for every value.
Result<void, IoError> writeGifStream(OutputSink& sink, const ConvertedAnimation& animation,
                                     std::optional<std::size_t> parts = std::nullopt);

// One frame's bytes as handed over from JavaScript; kept alive and unchanged
// by the caller until computeFinish returns: they are read in place.
struct FrameEntry {
  const std::uint8_t* data = nullptr;
  std::size_t length = 0;
};

// The hand-over record from `finish`: plain data, read by the worker.
struct FinishTask {
  std::string path;  // UTF-8 bytes, no terminator; may contain NUL (refused)
  std::vector<FrameEntry> frames;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t frameRate = 25;
  std::uint32_t sampleFactor = 10;
  std::optional<std::uint16_t> repeat;
};

// `parts` as for convertFrames and writeGifStream.
Result<void, Failure> computeFinish(const FinishTask& task,
                                    std::optional<std::size_t> parts = std::nullopt);

}  // namespace velmora

// The GIF89a stream writer over a byte sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/failure.h"
#include "base/finish_control.h"
#include "base/result.h"
#include "convert/convert.h"
#include "gif_output/frame_diff.h"

namespace velmora {

// A byte destination. The writer hands it the stream in pieces, those of the
// header and of each frame together.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual Result<void, IoError> writeAll(std::span<const std::uint8_t> piece) = 0;
  // The pieces in order, stopping at the first that fails, as writeAll of each
  // would; that is what this one does. A sink may hand them over at once.
  virtual Result<void, IoError> writeGathered(std::span<const std::span<const std::uint8_t>> pieces);
};

// Writes the whole stream; the trailer byte is the last piece on every path,
// written alone with writeAll. The failure is the writer's own
// (GifWriteFailure). One part compresses each frame on the calling thread
// just before it is written; more compress frames ahead on the shared pool.
// The pieces written, also after a failure, are the same for every count.
// A control, when given, is asked before each frame whether to stop (the
// failure is then Stopped) and told after each frame is written. A plan, when
// given, replaces the animation's full frames by the areas that changed
// (optimizeFrames over the animation's images).
Result<void, IoError> writeGifStream(OutputSink& sink, const ConvertedAnimation& animation,
                                     Parts parts = Parts::ofPool(), FinishControl* control = nullptr,
                                     std::span<const OptimizedFrame> plan = {});

}  // namespace velmora

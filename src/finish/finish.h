// The finish computation: the frames handed over by `finish`, converted, and
// only then the file created and the stream written into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/failure.h"
#include "base/result.h"
#include "base/settings.h"
#include "base/thread_pool.h"

namespace velmora {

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
  EncodeSettings settings;
};

Result<void, Failure> computeFinish(const FinishTask& task, Parts parts = Parts::ofPool());

}  // namespace velmora

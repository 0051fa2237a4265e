// The finish computation: the frames handed over by `finish`, converted, and
// only then the file created and the stream written into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/failure.h"
#include "base/finish_control.h"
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
  // Hundredths of a second per frame; empty: every frame takes the frame rate's delay.
  std::vector<std::uint16_t> frameDelays;
  FinishControl* control = nullptr;  // asked to stop and told of progress, when given
};

// Writes the file at the task's path. A stop asked for after the file was
// created removes it.
Result<void, Failure> computeFinish(const FinishTask& task, Parts parts = Parts::ofPool());

// The bytes computeFinish would write, without any file; the path is not read.
Result<std::vector<std::uint8_t>, Failure> computeFinishToMemory(const FinishTask& task,
                                                                 Parts parts = Parts::ofPool());

}  // namespace velmora

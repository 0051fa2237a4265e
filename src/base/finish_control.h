// What the caller of a finish may ask of the work while it runs: to stop, and
// to hear how far it got. Both are called from the finish's own thread and
// from the pool threads working for it, so an implementation is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora {

// Fitting: compressing again at other settings to meet a byte budget, done
// of total trials at most.
enum class FinishPhase : std::uint8_t { Sampling, Training, Indexing, Fitting, Writing };

class FinishControl {
 public:
  virtual ~FinishControl() = default;
  // Checked between steps and frames, and every few thousand pixels inside the
  // long steps; once true it stays true, and the work ends with a Stopped failure.
  virtual bool stopRequested() const noexcept = 0;
  // `done` of `total` frames of the phase (training: 0 or 1 of 1).
  virtual void progress(FinishPhase phase, std::size_t done, std::size_t total) noexcept = 0;
};

}  // namespace velmora

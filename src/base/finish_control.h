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

// What a byte budget chose: the settings that make the file written, the
// same bytes when given without the budget.
struct FitChoice {
  std::uint8_t lossy = 0;
  std::uint16_t colors = 0;
};

class FinishControl {
 public:
  virtual ~FinishControl() = default;
  // Checked between steps and frames, and every few thousand pixels inside the
  // long steps; once true it stays true, and the work ends with a Stopped failure.
  virtual bool stopRequested() const noexcept = 0;
  // `done` of `total` frames of the phase (training: 0 or 1 of 1).
  virtual void progress(FinishPhase phase, std::size_t done, std::size_t total) noexcept = 0;
  // The last Fitting report, once the budget's file is chosen; a control
  // that does not tell the choice hears it as a plain report.
  virtual void fitted(std::size_t done, std::size_t total, FitChoice) noexcept {
    progress(FinishPhase::Fitting, done, total);
  }
};

}  // namespace velmora

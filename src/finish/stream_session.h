// A GIF written in steps, as its frames come: a palette trained on a window
// of frames, further frames mapped to it, and (in scene mode) a new palette,
// written as local colour tables, when the picture no longer fits the one
// before. Only one frame's worth of state is kept between steps: the frame
// written last (held back, as its delay may still grow) and, with optimize,
// the canvas shown after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/failure.h"
#include "base/finish_control.h"
#include "base/result.h"
#include "base/settings.h"
#include "base/thread_pool.h"
#include "convert/convert.h"

namespace velmora {

struct StreamStep {
  std::vector<std::uint8_t> bytes;  // the stream's next bytes
  // Frames of the step written (or held back); the rest did not fit the
  // palette, and the next step is a window that starts with them.
  std::size_t taken = 0;
};

class StreamSession {
 public:
  explicit StreamSession(const EncodeSettings& settings) noexcept : settings_(settings) {}

  // True for the first step and after a step that did not take all its frames.
  bool wantsWindow() const noexcept { return wantsWindow_; }

  // Frames of the canvas (width x height x 4 bytes each), with their delays
  // in hundredths of a second. A window trains a palette on all of them and
  // takes them all; other steps map them to the current palette.
  Result<StreamStep, Failure> write(std::span<const RgbaFrame> frames, std::span<const std::uint16_t> delays,
                                    FinishControl* control = nullptr, Parts parts = Parts::ofPool());

  // The frame held back and the trailer; NoFrames when no frame came.
  Result<std::vector<std::uint8_t>, Failure> finish();

  std::size_t scenes() const noexcept { return scenes_; }
  const EncodeSettings& settings() const noexcept { return settings_; }

 private:
  struct Pending {
    std::vector<std::uint8_t> bytes;  // the frame as written, from its graphic control extension on
    bool whole = true;                // it covers the canvas
  };

  Result<StreamStep, Failure> writeWindow(std::span<const RgbaFrame> frames, std::span<const std::uint16_t> delays,
                                          FinishControl* control, Parts parts);
  Result<StreamStep, Failure> writeMapped(std::span<const RgbaFrame> frames, std::span<const std::uint16_t> delays,
                                          FinishControl* control, Parts parts);
  // Writes the images (of the current palette) to `out`, holding the last one back.
  Result<void, Failure> writeImages(std::vector<std::vector<std::uint8_t>> images,
                                    std::span<const std::uint16_t> delays, std::vector<std::uint8_t>& out,
                                    FinishControl* control, Parts parts);
  // Frames that store only what changed since the canvas shown.
  Result<void, Failure> writeOptimized(std::vector<std::vector<std::uint8_t>> images,
                                       std::span<const std::uint16_t> delays, std::vector<std::uint8_t>& out,
                                       FinishControl* control, Parts parts);
  // `firstPixel`: the index a one-pixel frame that changes nothing holds.
  Result<void, Failure> addPendingDelay(std::uint32_t hundredths, std::uint8_t firstPixel,
                                        std::vector<std::uint8_t>& out);
  // The frames written (each ending at its frameEnds entry) go to `out` but
  // the last, which is held back: a later unchanged frame may lengthen it.
  Result<void, Failure> holdBackLast(std::span<const std::uint8_t> bytes, std::span<const std::size_t> frameEnds,
                                     bool lastWhole, std::vector<std::uint8_t>& out);
  Result<void, Failure> releasePending(std::vector<std::uint8_t>& out);
  bool usesPlan() const noexcept { return settings_.optimize && !scene_.restoreBackground; }

  EncodeSettings settings_;
  bool wantsWindow_ = true;
  bool headerOut_ = false;
  std::size_t scenes_ = 0;
  ConvertedAnimation scene_;  // the current palette and what goes with it; no images
  PaletteMapping mapping_;
  bool localTables_ = false;  // the current scene's frames carry their palette
  double windowFit_ = 0;      // the window's mean colour error under its own palette
  std::optional<Pending> pending_;
  // With a plan: the indices shown once the pending frame is drawn; absent
  // before the first such frame (a canvas without pixels has an empty one).
  std::optional<std::vector<std::uint8_t>> canvas_;
};

}  // namespace velmora

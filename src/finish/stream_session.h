// A GIF written in steps, as its frames come: a palette trained on a window
// of frames, further frames mapped to it, and (in scene mode) a new palette,
// written as local colour tables, when the picture no longer fits the one
// before. A step has two halves: its frames are indexed (trained on, or
// mapped to the palette), and then their images are compressed and written.
// The writing of one step runs beside the indexing of the next, so a step's
// bytes come out with the step after it (or with finish). Between steps the
// session keeps the images of the step indexed last, the frame written last
// (held back, as its delay may still grow) and, with optimize, the canvas
// shown after it; never the frames themselves.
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
  std::vector<std::uint8_t> bytes;  // the stream's next bytes: those of the step before
  // Frames of the step indexed, to be written with the next step; the next
  // step starts with the rest (a window when they did not fit the palette).
  // The frames taken are no longer needed.
  std::size_t taken = 0;
  std::size_t written = 0;  // frames of the step before whose bytes these are (the last held back)
};

class StreamSession {
 public:
  explicit StreamSession(const EncodeSettings& settings) noexcept : settings_(settings) {}

  // True for the first step and after a step whose frames after those it
  // took need a new palette.
  bool wantsWindow() const noexcept { return wantsWindow_; }

  // Frames of the canvas (width x height x 4 bytes each), with their delays
  // in hundredths of a second. A window trains a palette on all of them and
  // takes them all; other steps map them to the current palette. Meanwhile
  // the step before is written. No frames: only that.
  Result<StreamStep, Failure> write(std::span<const RgbaFrame> frames, std::span<const std::uint16_t> delays,
                                    FinishControl* control = nullptr, Parts parts = Parts::ofPool());

  // Whether a step's images wait to be written (by write or finish).
  bool hasUnwritten() const noexcept { return indexed_.has_value(); }

  // The step not yet written, the frame held back and the trailer; NoFrames
  // when no frame came. The session then lets go of its palette and images
  // and takes no more frames.
  Result<std::vector<std::uint8_t>, Failure> finish(FinishControl* control = nullptr, Parts parts = Parts::ofPool());

  std::size_t scenes() const noexcept { return scenes_; }
  const EncodeSettings& settings() const noexcept { return settings_; }

 private:
  struct Pending {
    std::vector<std::uint8_t> bytes;  // the frame as written, from its graphic control extension on
    bool whole = true;                // it covers the canvas
  };

  // A step indexed, not yet written.
  struct Indexed {
    std::vector<std::vector<std::uint8_t>> images;  // of the frames taken
    std::vector<std::uint16_t> delays;
    // A window: the palette it trained and what goes with it (no images).
    std::optional<ConvertedAnimation> scene;
    std::optional<std::uint8_t> transparentIndex;  // otherwise: the palette's, as found so far
  };

  // The indexing half: reads only the frames and the members of its own below.
  Result<Indexed, Failure> indexWindow(std::span<const RgbaFrame> frames, std::span<const std::uint16_t> delays,
                                       FinishControl* control, Parts parts);
  // `storage`: images to index into.
  Result<Indexed, Failure> indexMapped(std::span<const RgbaFrame> frames, std::span<const std::uint16_t> delays,
                                       Parts parts, std::vector<std::vector<std::uint8_t>> storage);
  // The writing half, of the steps in order.
  Result<void, Failure> writeIndexed(Indexed step, std::vector<std::uint8_t>& out, FinishControl* control,
                                     Parts parts);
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
  // Of the frames written to `out` from `stepStart` on (each ending at its
  // frameEnds entry), the last is taken off and held back: a later unchanged
  // frame may lengthen it.
  Result<void, Failure> holdBackLast(std::vector<std::uint8_t>& out, std::size_t stepStart,
                                     std::span<const std::size_t> frameEnds, bool lastWhole);
  Result<void, Failure> releasePending(std::vector<std::uint8_t>& out);
  // Images written go to spareImages_, for a later step to index into.
  void recycle(std::vector<std::vector<std::uint8_t>>& images) noexcept;
  bool usesPlan() const noexcept { return settings_.optimize && !scene_.restoreBackground; }

  EncodeSettings settings_;
  // The indexing half's: the palette frames are mapped to, its fit and its
  // transparent index as found so far (ahead of the writing half's scene_).
  bool wantsWindow_ = true;
  std::size_t scenes_ = 0;
  PaletteMapping mapping_;
  std::vector<std::uint8_t> palette_;
  std::optional<std::uint8_t> transparentIndex_;
  double windowFit_ = 0;  // the window's mean colour error under its own palette
  // Between the halves: the step indexed last.
  std::optional<Indexed> indexed_;
  // The writing half's.
  bool headerOut_ = false;
  ConvertedAnimation scene_;  // the palette written with and what goes with it; no images
  bool localTables_ = false;  // the current scene's frames carry their palette
  std::optional<Pending> pending_;
  // Images of the step written last, handed to the indexing of the next.
  std::vector<std::vector<std::uint8_t>> spareImages_;
  // With a plan: the indices shown once the pending frame is drawn; absent
  // before the first such frame (a canvas without pixels has an empty one).
  std::optional<std::vector<std::uint8_t>> canvas_;
};

}  // namespace velmora

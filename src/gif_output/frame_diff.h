// Frames that store only what changed.
//
// The full frames are written with "do not dispose", and a pixel holding the
// animation's transparent index keeps what was shown before; so what a viewer
// shows after frame k is, per pixel, the last index other than the
// transparent one up to frame k (or nothing yet). Frame 0 is kept whole.
// Every later frame becomes the smallest rectangle around the pixels whose
// shown index changes, again with "do not dispose", written one of two ways,
// whichever a trial compression of a sample of its rows finds smaller (a tie
// keeps the first):
//
//   plain  the frame's own indices in the rectangle, with the animation's
//          transparent index, if any;
//   keep   the changed pixels' indices, and every run of unchanged pixels
//          along a row at least as long as the frame's threshold (1 or 8) a
//          transparent index: the animation's, else the lowest index below
//          the colour table's size that no changed pixel of the rectangle
//          takes (else, with a colour table given, one past its colours
//          while the table stays within `colors`). Shorter runs, and flat
//          runs of the colour written before them or of the changed pixel
//          after them, keep their own indices, which continue the strings
//          around them; but a run that ends its row stays transparent when
//          the next row starts with at least the threshold unchanged, whose
//          transparent run it then continues. Without a transparent index,
//          with under a quarter of the rectangle unchanged, or none, only
//          plain.
//
// With a ColourTable to fill, the frames use a colour table of only the
// colours they show: the palette's entries that a written pixel takes, those
// written by more frames first (so a frame of few colours takes low indices
// and short codes), then in the palette's order, entries of one colour
// merged, the transparent entry kept (a canvas without pixels keeps the
// palette as it is). The plan's indices are then those of that table, and
// the source images of whole frames are to be mapped through `newIndex`
// before they are written (mapWholeFrames).
//
// A frame that changes nothing adds its delay to the frame before, unless the
// sum would not fit the 16 bits of a delay; then it is a 1 x 1 plain frame.
// Bands of rows are compared on the pool and frames are chosen on it, each
// a pure function of the images, so the result is the same for every cut.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/failure.h"
#include "base/finish_control.h"
#include "base/result.h"
#include "base/thread_pool.h"

namespace velmora {

inline constexpr std::uint8_t kDisposalDoNotDispose = 1;

struct FrameArea {
  std::uint16_t left = 0;
  std::uint16_t top = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  friend bool operator==(const FrameArea&, const FrameArea&) = default;
};

struct OptimizedFrame {
  FrameArea area;
  // area.width x area.height indices, row by row; empty when `whole`.
  std::vector<std::uint8_t> indices;
  // The frame is the source image as it is: its first width x height indices.
  bool whole = false;
  // The image data as the stream holds it, when the differ compressed the
  // frame (FrameDiffInput::compress); `indices` is then empty.
  std::vector<std::uint8_t> data;
  std::size_t source = 0;  // the input frame shown first
  std::size_t shown = 1;   // input frames it stands for: it and the unchanged ones after it
  std::optional<std::uint8_t> transparentIndex;
  std::uint8_t disposal = kDisposalDoNotDispose;
  std::uint16_t delay = 0;  // hundredths of a second, for all frames it stands for
};

struct FrameDiffInput {
  std::span<const std::vector<std::uint8_t>> images;  // full canvas each, one palette
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::optional<std::uint8_t> transparentIndex;  // that of the full frames
  unsigned tableEntries = 256;  // global colour table size: a free index is sought below it
  std::uint16_t delay = 0;      // of every input frame, hundredths of a second
  // Per input frame instead, where given: a merge is made exactly while the
  // sum of the real delays fits.
  std::span<const std::uint16_t> delays;
  // Red, green, blue per entry; read only to make a ColourTable. An index
  // past its end counts as black, as the writer's fill entries are.
  std::span<const std::uint8_t> palette;
  unsigned colors = 256;  // the ColourTable's largest size: no entry past the colours beyond it
  // Each frame compressed without loss as soon as its form is chosen, while
  // the thread that chose it holds it in cache, into OptimizedFrame::data:
  // with the LZW table frozen when full, or emptied where a frame of 64 Ki
  // pixels or more is found smaller so (a trial on its middle, or both made).
  bool compress = false;
};

struct ColourTable {
  std::vector<std::uint8_t> palette;  // red, green, blue per entry
  std::optional<std::uint8_t> transparentIndex;
  std::array<std::uint8_t, 256> newIndex{};  // per index of the input's palette
  bool identity = true;                       // newIndex maps every index to itself
};

// Fails with FrameTooSmall when an image has fewer than width x height
// indices, OutOfMemory when memory runs out, Stopped when the control (asked
// before each frame of each step) wants a stop.
Result<std::vector<OptimizedFrame>, IoError> optimizeFrames(const FrameDiffInput& input,
                                                            Parts parts = Parts::ofPool(),
                                                            FinishControl* control = nullptr,
                                                            ColourTable* table = nullptr);

// optimizeFrames in two steps, so that its first pass over the frames (where
// each changes what is shown) runs as they are made, in order, while later
// ones are being made: optimizeFrames is create, add of every frame, and
// finish. The plan is the same however the frames are cut into adds.
class FrameDiffer {
 public:
  // For `frameCount` frames of a `width` x `height` canvas with that
  // transparent index (the full frames'); `colourTable`: finish is given a
  // ColourTable to fill. Looks at bands of rows on the pool, `parts` of them.
  static Result<FrameDiffer, IoError> create(std::uint16_t width, std::uint16_t height,
                                             std::optional<std::uint8_t> transparentIndex, std::size_t frameCount,
                                             bool colourTable, Parts parts = Parts::ofPool());
  FrameDiffer(FrameDiffer&&) noexcept;
  FrameDiffer& operator=(FrameDiffer&&) noexcept;
  ~FrameDiffer();

  // Looks at the frames from the first not added yet up to `end`; `images`
  // holds at least every frame before `end`, unchanged until finish. A
  // failure (as optimizeFrames's; the control is asked before each frame) is
  // kept for finish, and no frame is added after it.
  void add(std::span<const std::vector<std::uint8_t>> images, std::size_t end,
           FinishControl* control = nullptr) noexcept;
  std::size_t added() const noexcept;

  // optimizeFrames of `input`, whose canvas, transparent index and images
  // are those added, every one of them.
  Result<std::vector<OptimizedFrame>, IoError> finish(const FrameDiffInput& input, FinishControl* control = nullptr,
                                                      ColourTable* table = nullptr);

 private:
  struct State;
  explicit FrameDiffer(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

// Maps the source images of the plan's whole frames without data through the
// table, in place: each source is a frame of its own, so each image is mapped
// once.
void mapWholeFrames(std::span<std::vector<std::uint8_t>> images, std::span<const OptimizedFrame> plan,
                    const ColourTable& table, Parts parts = Parts::ofPool());

// The indices to write for a frame: its own, or its source image's.
inline std::span<const std::uint8_t> indicesOf(const OptimizedFrame& frame,
                                               std::span<const std::vector<std::uint8_t>> images) {
  if (!frame.whole) return frame.indices;
  return std::span(images[frame.source].data(), std::size_t{frame.area.width} * frame.area.height);
}

}  // namespace velmora

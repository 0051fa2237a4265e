// Frame conversion: RGBA frames in, one shared 256-colour palette, an optional
// transparent index and one index image per frame out.
#pragma once

#include <algorithm>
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
#include "base/settings.h"
#include "base/thread_pool.h"

namespace velmora {

// One input frame, borrowed from the caller for the length of the call.
// Pixels are row-major 4-byte red, green, blue, alpha; `pixels` may start at
// any address (read it byte-wise or through memcpy, never as uint32_t*).
struct RgbaFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  const std::uint8_t* pixels = nullptr;
  std::size_t pixelCount = 0;
};

// The pixels of all frames (at most SIZE_MAX).
inline std::size_t pixelTotal(std::span<const RgbaFrame> frames) noexcept {
  std::size_t total = 0;
  for (const RgbaFrame& frame : frames) total += std::min(frame.pixelCount, SIZE_MAX - total);
  return total;
}

struct ConvertedAnimation {
  std::vector<std::uint8_t> palette;  // 256 x (red, green, blue)
  std::optional<std::uint8_t> transparentIndex;
  std::vector<std::vector<std::uint8_t>> images;  // one index per pixel, per frame
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t delay = 0;  // milliseconds
  std::optional<std::uint16_t> repeat;
  // Hundredths of a second per frame; empty: every frame shows for delay / 10.
  std::vector<std::uint16_t> frameDelays;
  // Each frame is disposed to the background (transparent) before the next is
  // drawn, instead of left in place.
  bool restoreBackground = false;
  // The settings' lossy level, 0 to 100, for the compressor.
  std::uint8_t lossy = 0;
  // The frames the images were made from, one per image, when the caller
  // keeps them while the animation is written: under loss, a stand-in is
  // then judged against the pixel's true colour. Empty: against its index's.
  std::span<const RgbaFrame> sources;
};

// Takes index images from the conversion as soon as no later frame needs
// them, to hold them in a form of its own (the stream writer's compressed
// data); a taken frame's image is left empty and its memory is reused for
// later frames. Called on the pool for several frames at once, each call with
// its own `slot`, below the parts the conversion was given.
class IndexImageTaker {
 public:
  virtual ~IndexImageTaker() = default;
  // Whether frames like this one, the first, are worth taking; asked once,
  // before any frame is offered.
  virtual bool worthTaking(std::span<const std::uint8_t> firstImage) noexcept = 0;
  // Whether the frame is now held by the taker.
  virtual bool take(std::size_t frame, std::span<const std::uint8_t> image, std::size_t slot) noexcept = 0;
  // False once taking more frames does not pay (their own form is larger):
  // the rest keep their images.
  virtual bool wantsMore() const noexcept = 0;
};

// Told of the frames as they are indexed, in order, while the later ones are
// indexed: the frame differ of optimize looks at each meanwhile. Told only
// while no transparent pixel was met: then what a frame shows is what it
// holds. Once one is met, it is told no more (and the conversion's
// transparent index says so: the frames told of were then looked at without
// it). The frames keep their images.
class IndexedFrameWatcher {
 public:
  virtual ~IndexedFrameWatcher() = default;
  // The frames before `end` are indexed in `images` (one per frame; those
  // from `end` on are not yet); calls come one at a time, `end` growing, the
  // last with every frame.
  virtual void indexed(std::span<const std::vector<std::uint8_t>> images, std::size_t end) noexcept = 0;
};

// How a conversion mapped its frames to its palette, kept to map further
// frames the same way: those of a stream after the frames its palette was
// trained on.
class PaletteMapping {
 public:
  PaletteMapping() noexcept;
  ~PaletteMapping();
  PaletteMapping(PaletteMapping&&) noexcept;
  PaletteMapping& operator=(PaletteMapping&&) noexcept;

  struct Mapped {
    std::vector<std::vector<std::uint8_t>> images;  // one index per pixel, per frame
    // That of the frames as convertFrames would give it: with 'first'
    // transparency and the default quantiser, the index of the first fully
    // transparent colour met, if any (one that frames mapped before met
    // already may go untold: a caller keeps the first it is told);
    // otherwise the palette's.
    std::optional<std::uint8_t> transparentIndex;
  };
  // Frames of the conversion's canvas. A pixel the palette cannot show as
  // transparent (it has no transparent entry) takes its nearest colour. The
  // images are made in `storage`'s where it has them (images of frames
  // mapped before, whose pages are touched already). The colour caches of
  // one call serve the next, when the frames are cut alike (the same
  // canvas and parts): a stream's steps look each colour up once.
  Result<Mapped, EncodeError> map(std::span<const RgbaFrame> frames, Parts parts = Parts::ofPool(),
                                  std::vector<std::vector<std::uint8_t>> storage = {});

  struct State;  // defined by the conversion
  std::unique_ptr<State> state;
};

// Reads frameRate, sampleFactor, repeat and the transparency of the
// settings; the canvas is that of the first frame. The result is the same for
// every `parts`. A control, when given, is asked between steps whether to stop
// and told of each step's progress. A taker, when given, may take frames of
// the default palette (NeuQuant, 256 colours, no dither) while they are
// converted, so only some frames' images are held at a time. A mapping, when
// given, receives how the frames were mapped to the palette. A watcher, when
// given, is told of frames of the default palette (as for a taker) as they
// are indexed, when no pixel is transparent.
Result<ConvertedAnimation, EncodeError> convertFrames(std::span<const RgbaFrame> frames,
                                                      const EncodeSettings& settings,
                                                      Parts parts = Parts::ofPool(),
                                                      FinishControl* control = nullptr,
                                                      IndexImageTaker* taker = nullptr,
                                                      PaletteMapping* mapping = nullptr,
                                                      IndexedFrameWatcher* watcher = nullptr);

// The pixels of each index over a set of images.
using IndexCounts = std::array<std::uint64_t, 256>;

// Animations at fewer colours taken from one that convertFrames made with
// the default quantiser at 256 colours and no dither: at each count the
// images and palette convertFrames makes at it, without training or
// indexing again, the base's pixels counted once for every count.
class ColourReduction {
 public:
  static Result<ColourReduction, EncodeError> of(ConvertedAnimation base, Parts parts = Parts::ofPool());

  // At `colors` (2 to 256), the images written into `spare`'s memory (that
  // of a count made before, whose pages are touched already).
  Result<ConvertedAnimation, EncodeError> at(unsigned colors, std::vector<std::vector<std::uint8_t>> spare = {},
                                             Parts parts = Parts::ofPool()) const;

 private:
  ColourReduction() = default;
  std::vector<std::vector<std::uint8_t>> images_;
  ConvertedAnimation rest_;  // the base but its images
  IndexCounts counts_{};
};

}  // namespace velmora

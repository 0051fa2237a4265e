// The settings of one animation, as the encoder object holds them and as
// every layer below reads them: set in one place, used where they matter.
#pragma once

#include <cstdint>
#include <optional>

namespace velmora {

enum class TransparencyMode : std::uint8_t {
  // The first fully transparent colour met becomes the transparent index and
  // every frame is drawn over the one before: a transparent pixel keeps what
  // the frame before showed there.
  First,
  // A pixel whose alpha is below alphaThreshold is transparent, every other
  // pixel opaque in its own colour, and each frame shows only its own pixels.
  Exact,
};

enum class QuantizerKind : std::uint8_t {
  NeuQuant,  // trained on every sampleFactor-th pixel
  Quality,   // from a histogram of every pixel of every frame
};

enum class DitherKind : std::uint8_t { None, Ordered, FloydSteinberg };

// How a stream picks its palettes; read by the stream session only.
enum class StreamPalette : std::uint8_t {
  First,  // one palette, trained on the first window
  Scene,  // a new one whenever the frames no longer fit the current one
};

struct EncodeSettings {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t frameRate = 25;    // frames per second; the frame delay is 1000 / frameRate ms
  std::uint32_t sampleFactor = 10; // sub-sampling step of palette training
  std::optional<std::uint16_t> repeat;  // absent: loop forever; 0: play once
  TransparencyMode transparency = TransparencyMode::First;
  std::uint8_t alphaThreshold = 128;  // read in TransparencyMode::Exact only
  QuantizerKind quantizer = QuantizerKind::NeuQuant;
  std::uint16_t colors = 256;  // the palette's largest size, the transparent entry included: 2 to 256
  DitherKind dither = DitherKind::None;
  bool optimize = false;  // frames after the first store only what changed
  std::uint8_t lossy = 0;  // 0 to 100: how far the compressor may stray from each pixel's colour; 0 lossless
  // The largest file, in bytes, that a finish may write: it then searches the
  // loss (and the colours) that fits. 0: no limit.
  std::uint64_t maxBytes = 0;
  StreamPalette streamPalette = StreamPalette::Scene;  // createEncodeStream's `palette`
};

}  // namespace velmora

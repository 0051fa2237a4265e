// A minimal GIF89a writer of frames with their own rectangle, transparent
// index, disposal and delay, for reading optimised frames back with other
// decoders. Image data comes from the project's LZW compressor.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gif_output/frame_diff.h"
#include "gif_output/lzw.h"
#include "gif_test_support.h"

namespace velmora::testing {

struct GifFrameSpec {
  FrameArea area;
  std::span<const std::uint8_t> indices;
  std::optional<std::uint8_t> transparent;
  std::uint8_t disposal = 1;
  std::uint16_t delay = 0;
};

// `palette` holds 256 entries of red, green, blue.
inline Bytes writeGif(std::uint16_t width, std::uint16_t height, const Bytes& palette,
                      const std::vector<GifFrameSpec>& frames) {
  Bytes out = {'G', 'I', 'F', '8', '9', 'a'};
  const auto put16 = [&](unsigned v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  put16(width);
  put16(height);
  out.insert(out.end(), {0xF7, 0, 0});  // global table of 256 entries
  out.insert(out.end(), palette.begin(), palette.end());
  LzwCompressor compressor = LzwCompressor::create().value();
  for (const GifFrameSpec& frame : frames) {
    out.insert(out.end(), {0x21, 0xF9, 4,
                           static_cast<std::uint8_t>(frame.disposal << 2 | (frame.transparent ? 1 : 0))});
    put16(frame.delay);
    out.insert(out.end(), {frame.transparent.value_or(0), 0, 0x2C});
    put16(frame.area.left);
    put16(frame.area.top);
    put16(frame.area.width);
    put16(frame.area.height);
    out.push_back(0);
    Bytes data;
    (void)compressor.compress(frame.indices, data);
    out.push_back(data[0]);
    for (std::size_t at = 1; at < data.size(); at += 255) {
      const std::size_t length = std::min<std::size_t>(255, data.size() - at);
      out.push_back(static_cast<std::uint8_t>(length));
      out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                 data.begin() + static_cast<std::ptrdiff_t>(at + length));
    }
    out.push_back(0);
  }
  out.push_back(0x3B);
  return out;
}

}  // namespace velmora::testing

// giflib reads a GIF held in memory through this callback; shared by the fuzz
// targets that decode what the encoder wrote.
#pragma once

#include <gif_lib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

struct MemoryReader {
  const std::vector<std::uint8_t>* bytes;
  std::size_t position = 0;
};

inline int readMemory(GifFileType* gif, GifByteType* destination, int wanted) {
  auto* reader = static_cast<MemoryReader*>(gif->UserData);
  const std::size_t count =
      std::min(static_cast<std::size_t>(wanted), reader->bytes->size() - reader->position);
  std::memcpy(destination, reader->bytes->data() + reader->position, count);
  reader->position += count;
  return static_cast<int>(count);
}

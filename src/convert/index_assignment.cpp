#include "convert/index_assignment.h"

#include <atomic>
#include <new>
#include <stdexcept>

namespace velmora {

bool allocateImages(std::span<const RgbaFrame> frames,
                    std::vector<std::vector<std::uint8_t>>& images, std::size_t parts) {
  try {
    images.resize(frames.size());
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  std::atomic<bool> failed = false;
  ThreadPool::shared().forEachRange(frames.size(), parts, [&](std::size_t begin, std::size_t end) {
    try {
      for (std::size_t f = begin; f < end; ++f) images[f].resize(frames[f].pixelCount);
    } catch (const std::bad_alloc&) {
      failed = true;
    } catch (const std::length_error&) {
      failed = true;
    }
  });
  return !failed;
}

}  // namespace velmora

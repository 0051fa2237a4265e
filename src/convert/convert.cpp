#include "convert/convert.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "base/allocate.h"
#include "convert/neuquant.h"
#include "convert/palette_build.h"
#include "base/thread_pool.h"

namespace velmora {
namespace {

constexpr std::size_t kBytesPerPixel = 4;

Unexpected<EncodeError> outOfMemory() {
  return fail(EncodeError::of(EncodeErrorKind::OutOfMemory));
}

std::size_t ceilDivide(std::size_t value, std::size_t divisor) noexcept {
  return value / divisor + (value % divisor != 0 ? 1 : 0);
}

// Writes the frame's samples in pixel order; `out` has room for exactly
// sampleCountOf(...) samples.
void sampleFrame(const RgbaFrame& frame, std::uint32_t width, std::uint32_t sampleFactor,
                 std::uint8_t transparentBelow, std::uint8_t* out) noexcept {
  const std::size_t pixelCount = frame.pixelCount;
  if (pixelCount == 0) return;
  const std::size_t rowCount = ceilDivide(pixelCount, width);
  for (std::size_t row = 0;;) {
    const std::size_t rowStart = row * width;  // at most pixelCount
    const std::size_t rowLength = std::min<std::size_t>(width, pixelCount - rowStart);
    const std::uint8_t* pixel = frame.pixels + rowStart * kBytesPerPixel;
    const std::size_t columns = (rowLength - 1) / sampleFactor + 1;
    const std::size_t pixelStep = std::size_t{sampleFactor} * kBytesPerPixel;
    for (std::size_t c = 0;;) {
      if (pixel[3] < transparentBelow) {
        std::memset(out, 0, 4);
      } else {
        out[0] = pixel[0];
        out[1] = pixel[1];
        out[2] = pixel[2];
        out[3] = 255;
      }
      out += 4;
      if (++c == columns) break;  // no step past the row's end
      pixel += pixelStep;
    }
    if (rowCount - row <= sampleFactor) break;
    row += sampleFactor;
  }
}

// Whether any pixel of any frame has an alpha below `limit`.
bool anyAlphaBelow(std::span<const RgbaFrame> frames, std::uint8_t limit, std::size_t parts) {
  std::atomic<bool> found = false;
  ThreadPool::shared().forEachRange(frames.size(), parts, [&](std::size_t begin, std::size_t end) {
    for (std::size_t f = begin; f < end && !found.load(std::memory_order_relaxed); ++f) {
      const std::uint8_t* pixel = frames[f].pixels;
      for (std::size_t j = 0; j < frames[f].pixelCount; ++j, pixel += kBytesPerPixel) {
        if (pixel[3] < limit) {
          found = true;
          break;
        }
      }
    }
  });
  return found;
}

// The palette entry nearest to (r, g, b) other than `excluded`; the first of equals.
std::uint8_t nearestOtherEntry(std::span<const std::uint8_t> palette, std::uint8_t excluded,
                               std::uint8_t r, std::uint8_t g, std::uint8_t b) noexcept {
  unsigned best = UINT_MAX;
  std::uint8_t bestIndex = excluded == 0 ? 1 : 0;
  for (std::size_t i = 0; i + 2 < palette.size() && i / 3 < 256; i += 3) {
    const auto index = static_cast<std::uint8_t>(i / 3);
    if (index == excluded) continue;
    const unsigned distance = static_cast<unsigned>(std::abs(palette[i] - r) + std::abs(palette[i + 1] - g) +
                                                    std::abs(palette[i + 2] - b));
    if (distance < best) {
      best = distance;
      bestIndex = index;
    }
  }
  return bestIndex;
}

}  // namespace

std::size_t sampleCountOf(std::size_t pixelCount, std::uint32_t width,
                          std::uint32_t sampleFactor) noexcept {
  if (pixelCount == 0) return 0;
  const std::size_t fullRows = pixelCount / width;
  const std::size_t lastRowLength = pixelCount % width;
  std::size_t count = ceilDivide(fullRows, sampleFactor) * ceilDivide(width, sampleFactor);
  if (lastRowLength != 0 && fullRows % sampleFactor == 0) {
    count += ceilDivide(lastRowLength, sampleFactor);
  }
  return count;
}

Result<SampleBuffer, EncodeError> collectSamples(std::span<const RgbaFrame> frames,
                                                 std::uint32_t width, std::uint32_t sampleFactor,
                                                 std::size_t parts, std::uint8_t transparentBelow) {
  // Byte offset of each frame's samples; the total is checked in 64 bits, so
  // a 32-bit size_t never wraps.
  std::unique_ptr<std::size_t[]> offsets(new (std::nothrow) std::size_t[frames.size() + 1]);
  if (!offsets) return outOfMemory();
  constexpr std::uint64_t kAddressable =
      std::min<std::uint64_t>(std::numeric_limits<std::size_t>::max(),
                              static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()));
  std::uint64_t total = 0;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    offsets[f] = static_cast<std::size_t>(total);
    const std::uint64_t bytes =
        std::uint64_t{sampleCountOf(frames[f].pixelCount, width, sampleFactor)} * kBytesPerPixel;
    if (bytes > kAddressable - total) return outOfMemory();
    total += bytes;
  }
  offsets[frames.size()] = static_cast<std::size_t>(total);

  SampleBuffer samples;
  samples.size = static_cast<std::size_t>(total);
  samples.bytes.reset(new (std::nothrow) std::uint8_t[std::max<std::size_t>(samples.size, 1)]);
  if (!samples.bytes) return outOfMemory();

  std::uint8_t* const base = samples.bytes.get();
  ThreadPool::shared().forEachRange(frames.size(), parts, [&](std::size_t begin, std::size_t end) {
    for (std::size_t f = begin; f < end; ++f) {
      sampleFrame(frames[f], width, sampleFactor, transparentBelow, base + offsets[f]);
    }
  });
  return samples;
}

bool ColourCache::init(unsigned limitBits) noexcept {
  bits_ = limitBits >= kMaxBits ? kInitialBits : std::min(limitBits, kBoundedInitialBits);
  limitBits_ = std::max(limitBits, bits_);
  const std::size_t capacity = std::size_t{1} << bits_;
  slots_.reset(new (std::nothrow) std::uint64_t[capacity]());
  mask_ = capacity - 1;
  count_ = 0;
  hits_ = 0;
  added_ = 0;
  return slots_ != nullptr;
}

void ColourCache::place(std::uint64_t entry) noexcept {
  std::size_t slot = home(static_cast<std::uint32_t>(entry));
  while (slots_[slot] != 0) slot = (slot + 1) & mask_;
  slots_[slot] = entry;
}

// Doubles the table once it is half full. At 32 bits it holds every colour
// there is, so it stops growing.
bool ColourCache::grow() noexcept {
  if (bits_ == kMaxBits || (std::size_t{1} << (bits_ + 1)) > SIZE_MAX / sizeof(std::uint64_t) / 2) {
    return bits_ == kMaxBits;
  }
  const std::size_t oldCapacity = mask_ + 1;
  const std::size_t capacity = oldCapacity * 2;
  std::unique_ptr<std::uint64_t[]> old = std::move(slots_);
  slots_.reset(new (std::nothrow) std::uint64_t[capacity]());
  if (!slots_) {
    slots_ = std::move(old);
    return false;
  }
  ++bits_;
  mask_ = capacity - 1;
  for (std::size_t i = 0; i < oldCapacity; ++i) {
    if (old[i] != 0) place(old[i]);
  }
  return true;
}

bool ColourCache::insert(std::uint32_t colour, std::uint8_t index) noexcept {
  if ((count_ + 1) * 2 > mask_ + 1) {
    const bool pays = limitBits_ >= kMaxBits || hits_ >= added_ / 32;
    if (bits_ >= limitBits_ || !pays) {
      std::fill(slots_.get(), slots_.get() + mask_ + 1, std::uint64_t{0});
      count_ = 0;
    } else if (!grow()) {
      return false;
    } else {
      hits_ = 0;
      added_ = 0;
    }
  }
  ++added_;
  place(kOccupied | (std::uint64_t{index} << 32) | colour);
  ++count_;
  return true;
}

Result<ConvertedAnimation, EncodeError> convertFrames(std::span<const RgbaFrame> frames,
                                                      const EncodeSettings& settings, Parts parts,
                                                      FinishControl* control) {
  const std::uint32_t frameRate = settings.frameRate;
  const std::uint32_t sampleFactor = settings.sampleFactor;
  if (frames.empty()) return fail(EncodeError::of(EncodeErrorKind::NoFrames));
  const std::uint32_t width = frames[0].width;
  const std::uint32_t height = frames[0].height;
  for (const RgbaFrame& frame : frames) {
    if (frame.width != width || frame.height != height) {
      return fail(EncodeError::sizeMismatch({width, height, frame.width, frame.height}));
    }
  }
  // Both are divisors below.
  if (frameRate == 0 || sampleFactor == 0) {
    return fail(EncodeError::of(EncodeErrorKind::ArgumentTooSmall));
  }
  // The sampling rule divides pixel positions by the width.
  if (width == 0 && std::any_of(frames.begin(), frames.end(),
                                [](const RgbaFrame& frame) { return frame.pixelCount != 0; })) {
    return fail(EncodeError::of(EncodeErrorKind::ZeroWidthWithPixels));
  }

  const std::size_t pieces = parts.count;
  const bool exact = settings.transparency == TransparencyMode::Exact;
  // Exact transparency: below the threshold is transparent; else alpha 0 only.
  const std::uint8_t transparentBelow = exact ? settings.alphaThreshold : 1;
  const auto stopped = [&] { return control != nullptr && control->stopRequested(); };
  const auto report = [&](FinishPhase phase, std::size_t done, std::size_t total) {
    if (control != nullptr) control->progress(phase, done, total);
  };
  if (stopped()) return fail(EncodeError::of(EncodeErrorKind::Stopped));
  report(FinishPhase::Sampling, 0, frames.size());
  auto samples = collectSamples(frames, width, sampleFactor, pieces, transparentBelow);
  if (!samples) return fail(std::move(samples).error());
  report(FinishPhase::Sampling, frames.size(), frames.size());
  if (stopped()) return fail(EncodeError::of(EncodeErrorKind::Stopped));

  std::unique_ptr<NeuQuant> quantiser(new (std::nothrow) NeuQuant());
  if (!quantiser) return outOfMemory();
  bool anyTransparent = false;
  const auto train = [&] {
    quantiser->learn(samples.value().view());
    samples.value() = {};  // not needed past training
    quantiser->inxbuild();
  };
  // Training is serial; meanwhile the pool makes the index images, whose
  // first touch of fresh pages costs about as long.
  std::vector<std::vector<std::uint8_t>> images;
  bool imagesMade = true;
  report(FinishPhase::Training, 0, 1);
  if (pieces > 1) {
    ThreadPool::shared().join(train, [&] {
      imagesMade = allocateImages(frames, images, pieces);
      if (exact) anyTransparent = anyAlphaBelow(frames, transparentBelow, pieces);
    });
  } else {
    train();
    if (exact) anyTransparent = anyAlphaBelow(frames, transparentBelow, pieces);
  }
  if (!imagesMade) return outOfMemory();
  report(FinishPhase::Training, 1, 1);
  if (stopped()) return fail(EncodeError::of(EncodeErrorKind::Stopped));

  ConvertedAnimation animation;
  if (!tryAllocate([&] { animation.palette.resize(NeuQuant::kColourMapBytes); })) return outOfMemory();
  quantiser->colourMap(std::span<std::uint8_t, NeuQuant::kColourMapBytes>(animation.palette.data(),
                                                                         NeuQuant::kColourMapBytes));

  const NeuQuant& trained = *quantiser;
  report(FinishPhase::Indexing, 0, frames.size());
  Result<IndexedFrames, EncodeError> indexed = [&] {
    if (!exact) {
      return assignIndices(
          frames,
          [&trained](std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
            return trained.inxsearch(r, g, b, a);
          },
          pieces, std::move(images));
    }
    // The transparent pixels' entry is theirs alone: an opaque colour that
    // finds it takes the nearest other entry.
    const std::optional<std::uint8_t> transparent =
        anyTransparent ? std::optional(trained.inxsearch(0, 0, 0, 0)) : std::nullopt;
    const std::span<const std::uint8_t> palette(animation.palette);
    return assignIndices(
        frames,
        [&](std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) -> std::uint8_t {
          if (a < transparentBelow) return *transparent;
          const std::uint8_t index = trained.inxsearch(r, g, b, 255);
          return index == transparent ? nearestOtherEntry(palette, *transparent, r, g, b) : index;
        },
        pieces, std::move(images));
  }();
  if (!indexed) return fail(std::move(indexed).error());
  report(FinishPhase::Indexing, frames.size(), frames.size());

  if (exact) {
    animation.transparentIndex = anyTransparent ? std::optional(trained.inxsearch(0, 0, 0, 0)) : std::nullopt;
    // Each frame is drawn on a cleared canvas, so nothing of the one before shows through.
    animation.restoreBackground = anyTransparent;
  } else {
    animation.transparentIndex = indexed.value().transparentIndex;
  }
  animation.images = std::move(indexed.value().images);
  // The encoder keeps the canvas within 16 bits.
  animation.width = static_cast<std::uint16_t>(width);
  animation.height = static_cast<std::uint16_t>(height);
  animation.delay = static_cast<std::uint16_t>(1000 / frameRate);
  animation.repeat = settings.repeat;
  return animation;
}

}  // namespace velmora

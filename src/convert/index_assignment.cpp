/*
 * Prepares and sums up the indexing that the header's templates carry out. The longest frame
 * decides how pixel positions are cut into pieces, and each piece owns one cache and one outcome
 * under the same number, so pieces share no mutable state of this class. Once the pieces have run,
 * their outcomes are reduced to one transparent index or a failure.
 */
#include "convert/index_assignment.h"

#include <algorithm>
#include <atomic>

namespace velmora {
namespace {

Unexpected<EncodeError> outOfMemory() {
  return fail(EncodeError::of(EncodeErrorKind::OutOfMemory));
}

}  // namespace

Result<IndexImages, EncodeError> makeIndexImages(std::span<const RgbaFrame> frames, Parts parts,
                                                 IndexImages storage) {
  IndexImages images = std::move(storage);
  if (!tryAllocate([&] { images.resize(frames.size()); })) return outOfMemory();
  // Several ranges may fail at once, hence the atomic; a failed range only raises the flag, which
  // is read after the pool call.
  std::atomic<bool> failed = false;
  const auto sizeImages = [&](std::size_t begin, std::size_t end) {
    const auto resize = [&] {
      for (std::size_t f = begin; f < end; ++f) images[f].resize(frames[f].pixelCount);
    };
    if (!tryAllocate(resize)) failed = true;
  };
  ThreadPool::shared().forEachRange(frames.size(), parts.count, sizeImages);
  if (failed) return outOfMemory();
  return images;
}

namespace indexing {

// Orders by frame, then pixel; an outcome without a transparent index never comes before another.
bool PieceOutcome::transparentBefore(const PieceOutcome& other) const noexcept {
  if (!transparentIndex) return false;
  if (!other.transparentIndex) return true;
  return transparentFrame != other.transparentFrame ? transparentFrame < other.transparentFrame
                                                    : transparentPixel < other.transparentPixel;
}

namespace {
constexpr std::size_t kLine = 64;  // bytes of index image per cache line
}  // namespace

Pieces Pieces::of(std::span<const RgbaFrame> frames, Parts parts) noexcept {
  std::size_t positions = 0;
  for (const RgbaFrame& frame : frames) positions = std::max(positions, frame.pixelCount);
  Pieces pieces;
  // The added one keeps the count above zero when there are no pixels: 0 positions give 1 line,
  // 100 give 2, 128 give 3.
  pieces.lines = positions / kLine + 1;
  pieces.count =
      std::max<std::size_t>(1, std::min({parts.count, ThreadPool::kMaxParts, pieces.lines}));
  pieces.cacheBits = parts.serial() ? ColourCache::kMaxBits : ColourCache::kPieceBits;
  return pieces;
}

std::size_t Pieces::from(std::size_t piece) const noexcept {
  return shareEnd(lines, piece, count) * kLine;
}

std::size_t Pieces::to(std::size_t piece) const noexcept {
  // The open end is cut to each frame's pixel count in indexRegion.
  return piece + 1 == count ? SIZE_MAX : from(piece + 1);
}

Result<std::optional<std::uint8_t>, EncodeError> transparentIndexOf(
    std::span<const PieceOutcome> outcomes) {
  const PieceOutcome* first = nullptr;
  for (const PieceOutcome& outcome : outcomes) {
    // Checked for every outcome, so a failure in a late piece outweighs an index already found.
    if (outcome.outOfMemory) return outOfMemory();
    // Frame 1, pixel 900 beats frame 2, pixel 5.
    if (!first || outcome.transparentBefore(*first)) first = &outcome;
  }
  return first ? first->transparentIndex : std::nullopt;
}

}  // namespace indexing

Result<IndexAssignment, EncodeError> IndexAssignment::create(std::span<const RgbaFrame> frames, Parts parts) {
  IndexAssignment assignment;
  assignment.pieces_ = indexing::Pieces::of(frames, parts);
  if (!tryAllocate([&] {
        assignment.caches_.resize(assignment.pieces_.count);
        assignment.outcomes_.resize(assignment.pieces_.count);
      })) {
    return outOfMemory();
  }
  for (ColourCache& cache : assignment.caches_) {
    if (!cache.init(assignment.pieces_.cacheBits)) return outOfMemory();
  }
  return assignment;
}

bool IndexAssignment::cutsAlike(std::span<const RgbaFrame> frames, Parts parts) const noexcept {
  const indexing::Pieces pieces = indexing::Pieces::of(frames, parts);
  // Equal line and piece counts give the same boundaries, so frames of 100 and 120 pixels can
  // match.
  return pieces.count == pieces_.count && pieces.lines == pieces_.lines && pieces.cacheBits == pieces_.cacheBits;
}

void IndexAssignment::restart() noexcept {
  // Also clears the out-of-memory marks.
  for (indexing::PieceOutcome& outcome : outcomes_) outcome = {};
}

bool IndexAssignment::failed() const noexcept {
  return std::any_of(outcomes_.begin(), outcomes_.end(),
                     [](const indexing::PieceOutcome& outcome) { return outcome.outOfMemory; });
}

}  // namespace velmora

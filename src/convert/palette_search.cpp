#include "convert/palette_search.h"

#include <algorithm>
#include <climits>
#include <new>

namespace velmora {
namespace {

// A cube of colours, lo to lo + side - 1 on every channel.
struct Box {
  int red;
  int green;
  int blue;
  int side;
};

// The least and the greatest squared distance from a colour to any colour
// of the box, branch-free so that the loops over a list vectorise.
struct Reach {
  int nearest;
  int farthest;
};

Reach reachOf(const Box& box, int red, int green, int blue) noexcept {
  const auto axis = [&](int lo, int value, int& near, int& far) {
    const int hi = lo + box.side - 1;
    const int below = lo - value;
    const int above = value - hi;
    const int gap = std::max(below, 0) + std::max(above, 0);
    const int most = std::max(-below, -above);  // max(value - lo, hi - value)
    near += gap * gap;
    far += most * most;
  };
  Reach reach{0, 0};
  axis(box.red, red, reach.nearest, reach.farthest);
  axis(box.green, green, reach.nearest, reach.farthest);
  axis(box.blue, blue, reach.nearest, reach.farthest);
  return reach;
}

// Whether `other` is nearer than `entry` to every colour of the box, or as
// near everywhere and of lower index, so that `entry` answers none of them.
// The difference of the squared distances is linear in the colour, so its
// least over the box is at a corner, taken per channel.
template <class Candidate>
bool dominated(const Box& box, const Candidate& entry, const Candidate& other) noexcept {
  const auto axis = [&](int lo, int e, int o) {
    const int toward = o - e;  // d(colour, entry) - d(colour, other) = toward (2 colour - e - o)
    const int at = toward > 0 ? lo : lo + box.side - 1;
    return toward * (2 * at - e - o);
  };
  const int least = axis(box.red, entry.red, other.red) + axis(box.green, entry.green, other.green) +
                    axis(box.blue, entry.blue, other.blue);
  return least > 0 || (least == 0 && other.index < entry.index);
}

// Writes to `out` the entries of `from` that can be nearest to a colour of
// the box and returns their count: the nearest entry of any colour lies no
// farther than the entry whose farthest colour is nearest, and so do all
// entries at that same distance, so the lowest index among equals is always
// listed. With `pairs`, an entry that another listed one beats over the whole
// box is dropped too (the nearest entry of a colour is beaten by none); that
// costs the square of the list, so it is done only for lists made when first
// needed, whose look-ups are many. Keeps the order of `from`; the count is
// made a whole number of `group`s with repeats of the first entry, which
// change no answer.
template <class Candidate>
std::size_t listCandidates(const Box& box, std::span<const Candidate> from, std::size_t group, bool pairs,
                           Candidate* out) noexcept {
  int nearest[PaletteSearch::kMaxEntries];
  int bound = INT_MAX;
  for (std::size_t i = 0; i < from.size(); ++i) {
    const Reach reach = reachOf(box, from[i].red, from[i].green, from[i].blue);
    nearest[i] = reach.nearest;
    bound = std::min(bound, reach.farthest);
  }
  std::size_t count = 0;
  for (std::size_t i = 0; i < from.size(); ++i) {
    out[count] = from[i];
    count += nearest[i] <= bound ? 1 : 0;
  }
  if (pairs) {
    Candidate kept[PaletteSearch::kMaxEntries];
    std::size_t left = 0;
    for (std::size_t i = 0; i < count; ++i) {
      bool beaten = false;
      for (std::size_t j = 0; j < count && !beaten; ++j) beaten = j != i && dominated(box, out[i], out[j]);
      kept[left] = out[i];
      left += beaten ? 0 : 1;
    }
    std::copy(kept, kept + left, out);
    count = left;
  }
  for (; count % group != 0; ++count) out[count] = out[0];
  return count;
}

// Room for the lists made after the coarse ones, in candidates: past it (a
// palette of many equal entries, or threads racing for the same cells), a
// cell answers from its parent's list, which is slower but as exact.
constexpr std::size_t kLaterRoom = std::size_t{1} << 21;

}  // namespace

Result<PaletteSearch, EncodeError> PaletteSearch::create(std::span<const std::uint8_t> rgb,
                                                         std::optional<std::uint8_t> excluded) {
  const std::size_t entries = rgb.size() / 3;
  if (entries > kMaxEntries) return fail(EncodeError::of(EncodeErrorKind::ArgumentTooLarge));
  Candidate all[kMaxEntries];
  std::size_t count = 0;
  for (std::size_t i = 0; i < entries; ++i) {
    if (excluded == i) continue;
    all[count++] = {rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], static_cast<std::uint8_t>(i)};
  }
  if (count == 0) return fail(EncodeError::of(EncodeErrorKind::ArgumentTooSmall));

  std::unique_ptr<Lists> lists(new (std::nothrow) Lists());
  if (!lists) return fail(EncodeError::of(EncodeErrorKind::OutOfMemory));
  // The coarse lists, into a buffer of their greatest size until their total is known.
  const std::size_t grouped = (count + kGroup - 1) / kGroup * kGroup;
  std::unique_ptr<Candidate[]> coarse(new (std::nothrow) Candidate[kCoarseCells * grouped]);
  lists->middle.reset(new (std::nothrow) std::atomic<std::uint32_t>[kMiddleCells]());
  lists->fine.reset(new (std::nothrow) std::atomic<std::uint32_t>[kFineCells]());
  if (!coarse || !lists->middle || !lists->fine) return fail(EncodeError::of(EncodeErrorKind::OutOfMemory));
  constexpr int kCoarseSide = 64;
  std::size_t total = 0;
  for (int r = 0; r < 4; ++r) {
    for (int g = 0; g < 4; ++g) {
      for (int b = 0; b < 4; ++b) {
        const Box box{r * kCoarseSide, g * kCoarseSide, b * kCoarseSide, kCoarseSide};
        const std::size_t listed =
            listCandidates(box, std::span<const Candidate>(all, count), kGroup, false, coarse.get() + total);
        lists->coarse[(r * 4 + g) * 4 + b] = static_cast<std::uint32_t>(total << kCountBits | listed);
        total += listed;
      }
    }
  }
  // A list is at most its parent's; each coarse cell holds 64 middle ones,
  // each of them 8 fine ones.
  lists->capacity = total + std::min(total * (64 + 64 * 8), kLaterRoom);
  lists->candidates.reset(new (std::nothrow) Candidate[lists->capacity]);
  if (!lists->candidates) return fail(EncodeError::of(EncodeErrorKind::OutOfMemory));
  std::copy(coarse.get(), coarse.get() + total, lists->candidates.get());
  lists->used.store(total, std::memory_order_relaxed);

  PaletteSearch search;
  search.fine_ = lists->fine.get();
  search.candidates_ = lists->candidates.get();
  search.coarse_ = lists->coarse;
  // kCoarseGroups over a coarse list's mean length in groups, total / kGroup / kCoarseCells.
  search.coarseLookups_ = kCoarseGroups * kCoarseCells * kGroup / total;
  search.lists_ = std::move(lists);
  search.entryCount_ = entries;
  return search;
}

std::uint32_t PaletteSearch::makeFineList(std::size_t cell) const noexcept {
  const int r = static_cast<int>(cell >> 10);
  const int g = static_cast<int>(cell >> 5 & 31);
  const int b = static_cast<int>(cell & 31);
  std::atomic<std::uint32_t>& middle = lists_->middle[(r >> 1 << 8) | (g >> 1 << 4) | (b >> 1)];
  std::uint32_t parent = middle.load(std::memory_order_acquire);
  if (parent == 0) {
    constexpr int kMiddleSide = 16;
    parent = makeList(middle, lists_->coarse[(r >> 3 << 4) | (g >> 3 << 2) | (b >> 3)], (r >> 1) * kMiddleSide,
                      (g >> 1) * kMiddleSide, (b >> 1) * kMiddleSide, kMiddleSide, false);
  }
  constexpr int kFineSide = 8;
  // Only the fine lists are pruned by pairs: the look-ups read them; a
  // middle list is read only to make its fine ones.
  return makeList(fine_[cell], parent, r * kFineSide, g * kFineSide, b * kFineSide, kFineSide, true);
}

// The list of the box at (red, green, blue) from its parent's, into `slot`;
// `pairs` as for listCandidates.
std::uint32_t PaletteSearch::makeList(std::atomic<std::uint32_t>& slot, std::uint32_t parent, int red, int green,
                                      int blue, int side, bool pairs) const noexcept {
  const std::span<const Candidate> from(candidates_ + (parent >> kCountBits), parent & kCountMask);
  Candidate listed[kMaxEntries];
  const std::size_t count = listCandidates(Box{red, green, blue, side}, from, kGroup, pairs, listed);
  std::uint32_t list = parent;
  // A fine list of one entry holds just that entry and its repeats (a list
  // is never empty).
  const std::uint8_t first = count > 0 ? listed[0].index : 0;
  const bool one = pairs && std::all_of(listed, listed + count, [&](const Candidate& c) { return c.index == first; });
  if (one) {
    list = kOneEntry | first;
  } else if (const std::size_t at = lists_->used.fetch_add(count, std::memory_order_relaxed);
             at + count <= lists_->capacity) {
    // Only this thread writes [at, at + count); the release below publishes it.
    std::copy(listed, listed + count, lists_->candidates.get() + at);
    list = static_cast<std::uint32_t>(at << kCountBits | count);
  }
  std::uint32_t expected = 0;
  if (!slot.compare_exchange_strong(expected, list, std::memory_order_acq_rel, std::memory_order_acquire)) {
    return expected;  // another thread's list, the same entries
  }
  return list;
}

}  // namespace velmora

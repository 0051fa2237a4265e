// The work of one `finish`, on a worker thread: convert the frames, read in
// place, and only then create the file and write the stream into it.
#include "finish/finish.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "base/allocate.h"
#include "base/platform.h"
#include "convert/convert.h"
#include "gif_output/file_sink.h"
#include "gif_output/frame_diff.h"
#include "gif_output/gif_stream.h"
#include "gif_output/memory_sink.h"
#include "finish/budget_search.h"

namespace velmora {
namespace {

constexpr std::size_t kBytesPerPixel = 4;

// Whole 4-byte pixels of each buffer, read in place (the caller keeps the
// buffers alive); 1 to 3 trailing bytes are left out.
Result<std::vector<RgbaFrame>, EncodeError> framesOf(const FinishTask& task) {
  std::vector<RgbaFrame> frames;
  if (!tryAllocate([&] { frames.reserve(task.frames.size()); })) {
    return fail(EncodeError::of(EncodeErrorKind::OutOfMemory));
  }
  for (const FrameEntry& entry : task.frames) {
    // A detached Buffer arrives as a null address with length 0.
    const std::size_t pixelCount = entry.data ? entry.length / kBytesPerPixel : 0;
    frames.push_back({task.settings.width, task.settings.height, pixelCount > 0 ? entry.data : nullptr, pixelCount});
  }
  return frames;
}

Failure gifEncodingFailure(const FinishTask& task, const IoError& cause) {
  Failure failure = failureFromEncodeError(EncodeError::gifEncoding(cause));
  if (failure.reason == FailureReason::FrameTooShort) {
    // The writer stops at the first frame shorter than the canvas.
    const std::uint64_t canvas = std::uint64_t{task.settings.width} * task.settings.height;
    for (std::size_t f = 0; f < task.frames.size(); ++f) {
      const FrameEntry& entry = task.frames[f];
      if ((entry.data ? entry.length / kBytesPerPixel : 0) < canvas) {
        failure.frame = f;
        break;
      }
    }
  }
  return failure;
}

// The frames converted, with their own delays where they have them.
// The converted frames, and the plan of the areas that changed when frames
// are to store only that.
struct Converted {
  ConvertedAnimation animation;
  std::vector<OptimizedFrame> plan;
  // Frames compressed while converting, held instead of their images.
  std::unique_ptr<CompressedFrames> compressed;
  // The task's frames, which the animation's sources view.
  std::vector<RgbaFrame> frames;

  std::span<const std::vector<std::uint8_t>> compressedFrames() const noexcept {
    return compressed ? compressed->frames() : std::span<const std::vector<std::uint8_t>>();
  }
};

// The differ's first pass over the frames as the conversion indexes them
// (frames without transparent pixels: what each shows is then its own).
class DifferWatcher final : public IndexedFrameWatcher {
 public:
  DifferWatcher(FrameDiffer& differ, FinishControl* control) noexcept : differ_(differ), control_(control) {}
  void indexed(std::span<const std::vector<std::uint8_t>> images, std::size_t end) noexcept override {
    differ_.add(images, end, control_);
  }

 private:
  FrameDiffer& differ_;
  FinishControl* control_;
};

// What a plan changes of a conversion: its palette and transparent index,
// and the source images of whole frames, mapped to the plan's colour table.
// Kept, so that the conversion can be had back as convertFrames made it.
struct Unplanned {
  std::vector<std::uint8_t> palette;
  std::optional<std::uint8_t> transparentIndex;
  std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> wholeImages;  // by frame

  // `animation`, planned since this was kept, as it was before.
  void restore(ConvertedAnimation& animation) && {
    animation.palette = std::move(palette);
    animation.transparentIndex = transparentIndex;
    for (auto& [frame, image] : wholeImages) animation.images[frame] = std::move(image);
    animation.frameDelays.clear();
    animation.sources = {};
  }
};

// The source images of the plan's whole frames (every frame, on grain),
// copied into `unplanned` on the pool.
Result<void, Failure> keepWholeImages(const ConvertedAnimation& animation, std::span<const OptimizedFrame> plan,
                                      Parts parts, Unplanned& unplanned) {
  const auto outOfMemory = [] { return fail(failureFromEncodeError(EncodeError::of(EncodeErrorKind::OutOfMemory))); };
  if (!tryAllocate([&] {
        for (const OptimizedFrame& frame : plan) {
          if (frame.whole && frame.data.empty()) {
            unplanned.wholeImages.emplace_back(frame.source, std::vector<std::uint8_t>());
          }
        }
      })) {
    return outOfMemory();
  }
  std::atomic<bool> failed{false};
  ThreadPool::shared().forEachRange(unplanned.wholeImages.size(), parts.count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      auto& whole = unplanned.wholeImages[i];
      if (!tryAllocate([&] { whole.second = animation.images[whole.first]; })) {
        failed.store(true, std::memory_order_relaxed);
      }
    }
  });
  if (failed.load(std::memory_order_relaxed)) return outOfMemory();
  return {};
}

// Frames drawn on a cleared canvas each (exact transparency with transparent
// pixels) are written whole: the plan assumes each frame is drawn over the one
// before. The animation then takes the plan's colour table of the colours
// written. `differ`, when given, has looked at frames already: when it saw
// them all, without a transparent index, only its last step is left.
// `unplanned`, when given, receives what the plan changes.
Result<std::vector<OptimizedFrame>, Failure> planOf(const FinishTask& task, const EncodeSettings& settings,
                                                    ConvertedAnimation& animation, Parts parts,
                                                    FinishControl* control, FrameDiffer* differ,
                                                    Unplanned* unplanned) {
  if (unplanned != nullptr && !tryAllocate([&] { unplanned->palette = animation.palette; })) {
    return fail(failureFromEncodeError(EncodeError::of(EncodeErrorKind::OutOfMemory)));
  }
  if (unplanned != nullptr) unplanned->transparentIndex = animation.transparentIndex;
  if (!settings.optimize || animation.restoreBackground || animation.images.empty()) {
    return std::vector<OptimizedFrame>();
  }
  FrameDiffInput input;
  input.images = animation.images;
  input.width = animation.width;
  input.height = animation.height;
  input.transparentIndex = animation.transparentIndex;
  input.tableEntries = colourTableEntries(animation.palette.size() / 3);
  input.delay = static_cast<std::uint16_t>(animation.delay / 10);
  input.delays = animation.frameDelays;
  input.palette = animation.palette;
  input.colors = settings.colors;
  // A lossy writer and a budget's trials compress the images themselves.
  input.compress = settings.lossy == 0 && settings.maxBytes == 0;
  ColourTable table;
  const bool watched =
      differ != nullptr && differ->added() == animation.images.size() && !animation.transparentIndex;
  auto plan = watched ? differ->finish(input, control, &table) : optimizeFrames(input, parts, control, &table);
  if (!plan) return fail(gifEncodingFailure(task, plan.error()));
  if (unplanned != nullptr) VELMORA_TRY(keepWholeImages(animation, plan.value(), parts, *unplanned));
  mapWholeFrames(animation.images, plan.value(), table, parts);
  animation.palette = std::move(table.palette);
  animation.transparentIndex = table.transparentIndex;
  return std::move(plan).value();
}

// A conversion of the task's frames made ready to write: the frames' own
// delays, the plan when frames store only what changed (`differ`, when
// given, has looked at frames while they were converted), and the frames as
// the true colours of the images (`unplanned`: as planOf's).
Result<Converted, Failure> readyToWrite(const FinishTask& task, const EncodeSettings& settings,
                                        ConvertedAnimation animation, std::vector<RgbaFrame> frames,
                                        std::unique_ptr<CompressedFrames> compressed, Parts parts,
                                        FinishControl* control, FrameDiffer* differ = nullptr,
                                        Unplanned* unplanned = nullptr) {
  // The task's own vector is shared with nothing else; copying keeps the task const.
  if (!tryAllocate([&] { animation.frameDelays = task.frameDelays; })) {
    return fail(failureFromEncodeError(EncodeError::of(EncodeErrorKind::OutOfMemory)));
  }
  VELMORA_TRY_ASSIGN(plan, planOf(task, settings, animation, parts, control, differ, unplanned));
  Converted result{std::move(animation), std::move(plan), std::move(compressed), std::move(frames)};
  // The task's frames stay as they are until the finish returns: the loss is judged against them.
  if (result.animation.images.size() == result.frames.size()) result.animation.sources = result.frames;
  return result;
}

// The task's frames converted with `settings` (the task's own, or those of a
// budget's trial), asking and telling `control` (`unplanned`: as planOf's).
Result<Converted, Failure> convertTask(const FinishTask& task, const EncodeSettings& settings, Parts parts,
                                       FinishControl* control, Unplanned* unplanned = nullptr) {
  auto frames = framesOf(task);
  if (!frames) return fail(failureFromEncodeError(frames.error()));
  // The differ needs every image; otherwise frames wait for the file in the
  // smaller of their two forms (compressed without loss: a lossy writer and
  // a budget's trials need the images). Without memory for the taker, all
  // images are held.
  std::unique_ptr<CompressedFrames> compressed;
  if (!settings.optimize && settings.lossy == 0 && settings.maxBytes == 0) {
    compressed.reset(new (std::nothrow) CompressedFrames());
    const std::uint64_t canvas = std::uint64_t{task.settings.width} * task.settings.height;
    if (compressed && !compressed->prepare(task.frames.size(), canvas, parts.count)) compressed.reset();
  }
  // With optimize, the differ looks at frames while later ones are indexed;
  // without memory for it, after the conversion.
  std::optional<FrameDiffer> differ;
  if (settings.optimize) {
    auto created = FrameDiffer::create(static_cast<std::uint16_t>(task.settings.width),
                                       static_cast<std::uint16_t>(task.settings.height), std::nullopt,
                                       task.frames.size(), true, parts);
    if (created) differ.emplace(std::move(created).value());
  }
  std::optional<DifferWatcher> watcher;
  if (differ) watcher.emplace(*differ, control);
  auto converted = convertFrames(frames.value(), settings, parts, control, compressed.get(), nullptr,
                                 watcher ? &*watcher : nullptr);
  if (!converted) return fail(failureFromEncodeError(std::move(converted).error()));
  return readyToWrite(task, settings, std::move(converted).value(), std::move(frames).value(), std::move(compressed),
                      parts, control, differ ? &*differ : nullptr, unplanned);
}

// What convertTask makes at `settings.colors`, from `reduction` (of the
// task's frames converted with the default quantiser at 256 colours and no
// dither). The images are written into `spare`'s (those of a count tried
// before, whose pages are touched already).
Result<Converted, Failure> convertFromBase(const FinishTask& task, const EncodeSettings& settings,
                                           const ColourReduction& reduction,
                                           std::vector<std::vector<std::uint8_t>> spare, Parts parts,
                                           FinishControl* control) {
  auto frames = framesOf(task);
  if (!frames) return fail(failureFromEncodeError(frames.error()));
  auto animation = reduction.at(settings.colors, std::move(spare), parts);
  if (!animation) return fail(failureFromEncodeError(std::move(animation).error()));
  return readyToWrite(task, settings, std::move(animation).value(), std::move(frames).value(), nullptr, parts, control);
}

Result<Converted, Failure> convertTask(const FinishTask& task, Parts parts) {
  return convertTask(task, task.settings, parts, task.control);
}

// Conversions at other colour counts that a budget may make beyond the first.
constexpr unsigned kMaxConversions = 7;

// A budget's trials and the conversions after the first: asked to stop as
// the finish is, silent otherwise (their phases are reported as fitting).
class TrialControl final : public FinishControl {
 public:
  explicit TrialControl(FinishControl* outer) noexcept : outer_(outer) {}
  bool stopRequested() const noexcept override { return outer_ != nullptr && outer_->stopRequested(); }
  void progress(FinishPhase, std::size_t, std::size_t) noexcept override {}

 private:
  FinishControl* outer_;
};

Result<std::vector<std::uint8_t>, Failure> writeToMemory(const FinishTask& task, const Converted& converted,
                                                         Parts parts, FinishControl* control) {
  MemorySink sink;
  const auto written = writeGifStream(sink, converted.animation, parts, control, converted.plan,
                                      converted.compressedFrames());
  if (!written) return fail(gifEncodingFailure(task, written.error()));
  if (sink.firstFailure()) return fail(gifEncodingFailure(task, *sink.firstFailure()));
  return std::move(sink.bytes());
}

// How far a budget's estimate missed the last whole file made, kept from
// one colour count to the next.
struct EstimateMiss {
  std::uint64_t made = 1;
  std::uint64_t estimated = 1;
  bool known = false;
};

// A budget's levels at one colour count. Whole files cost a compression
// of every frame each, so the levels are first searched on an estimate:
// the image data of the first frame and of every kSampleStride-th after it,
// those after it scaled by the pixels of all their images to theirs, and
// all by how far the estimate missed the last whole file made. The level
// the estimate settles on is then made whole, a few rounds at most; a whole
// file that fits and uses 90% of the budget (or is at the floor) ends the
// search. Otherwise the whole files decide the rest by BudgetSearch, with
// those made so far. The sample is a function of the frame count, so the
// same file comes out for every worker count.
class LevelTrials {
 public:
  LevelTrials(const FinishTask& task, Converted& converted, Parts parts, FinishControl* control,
              EstimateMiss& miss)
      : task_(task), converted_(converted), parts_(parts), control_(control), miss_(miss) {}

  struct Found {
    std::vector<std::uint8_t> fitting;  // empty: no level fits
    // The smallest size known, made or (at a count ruled out by its
    // estimate) estimated; and the smallest made.
    std::uint64_t smallest = UINT64_MAX;
    std::uint64_t smallestMade = UINT64_MAX;
    unsigned fittingLevel = 0;  // the level of `fitting`
  };

  // `mayRuleOut`: a colour count whose strongest level's estimate is far
  // over the budget is taken as too many without a whole file. `whole`:
  // told after each whole file made.
  template <typename Told>
  Result<Found, Failure> search(unsigned floor, bool strongestFirst, bool mayRuleOut, Told&& whole) {
    const std::uint64_t budget = task_.settings.maxBytes;
    VELMORA_TRY(chooseSample());
    for (unsigned round = 0; !sample_.empty() && round < kEstimatedRounds; ++round) {
      BudgetSearch estimate(floor, budget, strongestFirst);
      while (const std::optional<unsigned> level = estimate.next()) {
        VELMORA_TRY_ASSIGN(bytes, estimated(*level));
        estimate.record(*level, bytes);
      }
      const unsigned level = estimate.fitting().value_or(kStrongestLoss);
      if (sizes_[level]) break;  // made whole already: the estimate adds nothing
      // Far over: a tenth once a miss is known; a third before (the sample
      // alone has missed whole files by up to 11%).
      const std::uint64_t margin = miss_.known ? budget / 10 : budget / 3;
      if (!estimate.fitting() && mayRuleOut && estimate.smallest() > budget + margin) {
        return Found{{}, estimate.smallest(), smallestMade_};
      }
      VELMORA_TRY(makeWhole(level));
      whole();
      const std::uint64_t made = *sizes_[level];
      if (made <= budget && (made >= budget - budget / 10 || level == floor)) return found();
      if (made > budget && level == kStrongestLoss) return found();
    }
    BudgetSearch search(floor, budget, strongestFirst);
    for (unsigned level = 0; level <= kStrongestLoss; ++level) {
      if (sizes_[level]) search.record(level, *sizes_[level]);
    }
    while (const std::optional<unsigned> level = search.next()) {
      if (!sizes_[*level]) {
        VELMORA_TRY(makeWhole(*level));
        whole();
      }
      search.record(*level, *sizes_[*level]);
    }
    return found();
  }

 private:
  static constexpr std::size_t kSampleStride = 8;
  // Fewer frames are searched whole.
  static constexpr std::size_t kSampledFrames = 2 * kSampleStride;
  static constexpr unsigned kEstimatedRounds = 3;

  std::span<const OptimizedFrame> plan() const noexcept { return converted_.plan; }

  std::uint64_t pixelsOf(std::size_t frame) const noexcept {
    return plan().empty() ? converted_.animation.images[frame].size()
                          : std::uint64_t{plan()[frame].area.width} * plan()[frame].area.height;
  }

  Result<void, Failure> chooseSample() {
    const std::size_t frames = plan().empty() ? converted_.animation.images.size() : plan().size();
    if (frames < kSampledFrames || !sample_.empty()) return {};
    if (!tryAllocate([&] { sample_.reserve(frames / kSampleStride + 1); })) return fail(outOfMemory());
    for (std::size_t frame = 0; frame < frames; ++frame) {
      if (frame > 0) laterPixels_ += pixelsOf(frame);
      if (frame % kSampleStride == 0) {
        sample_.push_back(frame);
        if (frame > 0) sampledPixels_ += pixelsOf(frame);
      }
    }
    if (sampledPixels_ == 0) sample_.clear();
    return {};
  }

  static Failure outOfMemory() { return failureFromEncodeError(EncodeError::of(EncodeErrorKind::OutOfMemory)); }

  // A whole file's size where made, else the sample's scaled to the whole
  // and by the last miss.
  Result<std::uint64_t, Failure> estimated(unsigned level) {
    if (sizes_[level]) return *sizes_[level];
    if (!sampled_[level]) {
      if (control_ != nullptr && control_->stopRequested()) {
        return fail(failureFromEncodeError(EncodeError::of(EncodeErrorKind::Stopped)));
      }
      converted_.animation.lossy = static_cast<std::uint8_t>(level);
      auto sizes = imageDataSizes(converted_.animation, plan(), sample_, parts_);
      if (!sizes) return fail(gifEncodingFailure(task_, sizes.error()));
      std::uint64_t later = 0;
      for (std::size_t i = 1; i < sizes.value().size(); ++i) later += sizes.value()[i];
      sampled_[level] = sizes.value()[0] + mulDiv(later, laterPixels_, sampledPixels_);
    }
    return mulDiv(*sampled_[level], miss_.made, miss_.estimated);
  }

  Result<void, Failure> makeWhole(unsigned level) {
    converted_.animation.lossy = static_cast<std::uint8_t>(level);
    VELMORA_TRY_ASSIGN(bytes, writeToMemory(task_, converted_, parts_, control_));
    sizes_[level] = bytes.size();
    smallestMade_ = std::min<std::uint64_t>(smallestMade_, bytes.size());
    if (bytes.size() <= task_.settings.maxBytes && (!fittingLevel_ || level < *fittingLevel_)) {
      fittingLevel_ = level;
      fitting_ = std::move(bytes);
    }
    if (sampled_[level] && *sampled_[level] > 0) miss_ = {*sizes_[level], *sampled_[level], true};
    return {};
  }

  Found found() { return {std::move(fitting_), smallestMade_, smallestMade_, fittingLevel_.value_or(0)}; }

  // a * b / c, b and c shifted down first until the product fits 64 bits.
  static std::uint64_t mulDiv(std::uint64_t a, std::uint64_t b, std::uint64_t c) noexcept {
    while (a != 0 && b > UINT64_MAX / a) {
      b >>= 1;
      c >>= 1;
    }
    return c == 0 ? a : a * b / c;
  }

  const FinishTask& task_;
  Converted& converted_;
  const Parts parts_;
  FinishControl* const control_;
  EstimateMiss& miss_;
  // The frames sampled, the first first; the pixels of the images after the
  // first, all and sampled.
  std::vector<std::size_t> sample_;
  std::uint64_t laterPixels_ = 0;
  std::uint64_t sampledPixels_ = 0;
  // Per level: the whole file's size, and the sample's scaled estimate.
  std::array<std::optional<std::uint64_t>, kStrongestLoss + 1> sizes_{};
  std::array<std::optional<std::uint64_t>, kStrongestLoss + 1> sampled_{};
  std::optional<unsigned> fittingLevel_;
  std::vector<std::uint8_t> fitting_;
  std::uint64_t smallestMade_ = UINT64_MAX;
};

// The file within the task's maxBytes at the lowest lossy level from the
// one asked for, at the task's colours, else at fewer (nextColourCount) down
// to 2: the conversion is made once per colour count and only the
// compression is tried again (LevelTrials).
Result<std::vector<std::uint8_t>, Failure> fitBudget(const FinishTask& task, Parts parts) {
  TrialControl quiet(task.control);
  const auto tell = [&](std::size_t done, std::size_t total) {
    if (task.control != nullptr) task.control->progress(FinishPhase::Fitting, done, total);
  };
  EncodeSettings settings = task.settings;
  std::uint64_t smallest = UINT64_MAX;
  std::size_t done = 0;
  std::size_t total = 0;
  // The file that fits at the most colours so far, and the fewest colours
  // known to be too many even at the strongest level.
  std::vector<std::uint8_t> best;
  unsigned bestColours = 0;
  unsigned bestLevel = 0;
  std::uint64_t bestSmallest = 0;
  std::optional<unsigned> tooMany;
  std::uint64_t tooManySmallest = 0;
  // The count too many before that, whose line to it places the next.
  std::optional<unsigned> previousTooMany;
  std::uint64_t previousTooManySmallest = 0;
  EstimateMiss miss;
  // With the default quantiser and no dither, a conversion at fewer colours
  // is the one at 256 with its palette reduced: once a count is too many,
  // that one is had (the first conversion with its plan undone, where it is
  // at 256, else made), and each further count taken from it.
  const bool reducible = settings.quantizer == QuantizerKind::NeuQuant && settings.dither == DitherKind::None;
  std::optional<ColourReduction> reduction;
  std::vector<std::vector<std::uint8_t>> spare;  // the images of the count tried last
  for (unsigned conversions = 1;; ++conversions) {
    // The first conversion reports its phases; the later ones are trials.
    const bool first = conversions == 1;
    FinishControl* const told = first ? task.control : &quiet;
    if (!first && reducible && !reduction) {
      auto frames = framesOf(task);
      if (!frames) return fail(failureFromEncodeError(frames.error()));
      EncodeSettings at256 = settings;
      at256.colors = 256;
      auto converted = convertFrames(frames.value(), at256, parts, &quiet);
      if (!converted) return fail(failureFromEncodeError(std::move(converted).error()));
      auto made = ColourReduction::of(std::move(converted).value(), parts);
      if (!made) return fail(failureFromEncodeError(std::move(made).error()));
      reduction.emplace(std::move(made).value());
    }
    const bool keepsBase = first && reducible && settings.colors == 256;
    Unplanned unplanned;
    VELMORA_TRY_ASSIGN(converted, reduction
                                      ? convertFromBase(task, settings, *reduction, std::move(spare), parts, told)
                                      : convertTask(task, settings, parts, told, keepsBase ? &unplanned : nullptr));
    total += BudgetSearch::kMaxTrials;
    tell(done, total);
    LevelTrials trials(task, converted, parts, &quiet, miss);
    VELMORA_TRY_ASSIGN(found, trials.search(settings.lossy, !first, settings.colors > 2, [&] { tell(++done, total); }));
    if (keepsBase && found.fitting.empty()) {
      std::move(unplanned).restore(converted.animation);
      converted.animation.lossy = task.settings.lossy;
      auto made = ColourReduction::of(std::move(converted.animation), parts);
      if (!made) return fail(failureFromEncodeError(std::move(made).error()));
      reduction.emplace(std::move(made).value());
    } else if (reducible) {
      spare = std::move(converted.animation.images);
    }
    smallest = std::min(smallest, found.smallestMade);
    const unsigned colours = settings.colors;
    if (!found.fitting.empty()) {
      best = std::move(found.fitting);
      bestColours = colours;
      bestLevel = found.fittingLevel;
      bestSmallest = found.smallest;
    } else {
      previousTooMany = tooMany;
      previousTooManySmallest = tooManySmallest;
      tooMany = colours;
      tooManySmallest = found.smallest;
    }
    // Fewer colours than needed leave the budget unused: counts between the
    // best that fits and the fewest too many are tried, a few times at most.
    if (!best.empty()) {
      const bool used = best.size() >= settings.maxBytes - settings.maxBytes / 10;
      if (used || !tooMany || *tooMany - bestColours <= 1 || conversions >= kMaxConversions) {
        // The search is over: every trial it may make is made.
        if (task.control != nullptr) {
          task.control->fitted(done, done,
                               {static_cast<std::uint8_t>(bestLevel), static_cast<std::uint16_t>(bestColours)});
        }
        return best;
      }
      settings.colors = static_cast<std::uint16_t>(
          colourCountBetween(bestColours, bestSmallest, *tooMany, tooManySmallest, settings.maxBytes));
      continue;
    }
    if (colours <= 2) break;
    settings.colors = static_cast<std::uint16_t>(
        previousTooMany ? colourCountBeyond(colours, found.smallest, *previousTooMany, previousTooManySmallest,
                                            settings.maxBytes)
                        : nextColourCount(colours, found.smallest, settings.maxBytes));
  }
  Failure failure{Status::GenericFailure,
                  "no GIF within maxBytes " + std::to_string(task.settings.maxBytes) + ": the smallest made was " +
                      std::to_string(smallest) + " bytes (lossy 100, 2 colours)",
                  FailureReason::TooLarge};
  return fail(std::move(failure));
}

// The whole stream in memory, within the budget when there is one.
Result<std::vector<std::uint8_t>, Failure> streamInMemory(const FinishTask& task, Parts parts) {
  if (task.settings.maxBytes > 0) return fitBudget(task, parts);
  VELMORA_TRY_ASSIGN(converted, convertTask(task, parts));
  return writeToMemory(task, converted, parts, task.control);
}

// The output file, opened at the last moment a stop leaves an existing file
// untouched.
Result<OutputFile, Failure> openUnlessStopped(const FinishTask& task) {
  if (task.control != nullptr && task.control->stopRequested()) {
    return fail(failureFromEncodeError(EncodeError::of(EncodeErrorKind::Stopped)));
  }
  auto opened = OutputFile::open(task.path);
  if (!opened) return fail(failureFromIoError(opened.error()));
  return std::move(opened).value();
}

// Within a budget: the file is opened only once the bytes that fit are made,
// so a budget that no setting meets leaves any file at the path untouched.
Result<void, Failure> writeFittedFile(const FinishTask& task, Parts parts) {
  VELMORA_TRY_ASSIGN(bytes, fitBudget(task, parts));
  VELMORA_TRY_ASSIGN(file, openUnlessStopped(task));
  FileSink sink(file.descriptor());
  const auto written = sink.writeAll(bytes);
  const auto closed = file.close();
  if (!written) return fail(gifEncodingFailure(task, written.error()));
  if (!closed) return fail(gifEncodingFailure(task, closed.error()));
  if (task.control != nullptr) task.control->progress(FinishPhase::Writing, task.frames.size(), task.frames.size());
  return {};
}

}  // namespace

Result<void, Failure> computeFinish(const FinishTask& task, Parts parts) {
  if (task.settings.maxBytes > 0) return writeFittedFile(task, parts);
  VELMORA_TRY_ASSIGN(converted, convertTask(task, parts));
  VELMORA_TRY_ASSIGN(file, openUnlessStopped(task));
  FileSink sink(file.descriptor());
  const auto written = writeGifStream(sink, converted.animation, parts, task.control, converted.plan,
                                      converted.compressedFrames());
  const auto closed = file.close();
  if (!written) {
    if (written.error().kind == IoErrorKind::Stopped) {
      // Created or truncated by this finish and never completed.
      const std::string terminated(task.path);
      (void)platform::removeFile(terminated.c_str());
    }
    return fail(gifEncodingFailure(task, written.error()));
  }
  // The writer ignores a failed trailer; the file without it is incomplete.
  if (sink.firstFailure()) return fail(gifEncodingFailure(task, *sink.firstFailure()));
  if (!closed) return fail(gifEncodingFailure(task, closed.error()));
  return {};
}

Result<std::vector<std::uint8_t>, Failure> computeFinishToMemory(const FinishTask& task, Parts parts) {
  VELMORA_TRY_ASSIGN(bytes, streamInMemory(task, parts));
  if (task.settings.maxBytes > 0 && task.control != nullptr) {
    task.control->progress(FinishPhase::Writing, task.frames.size(), task.frames.size());
  }
  return bytes;
}

}  // namespace velmora

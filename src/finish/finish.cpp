// The work of one `finish`, on a worker thread: convert the frames, read in
// place, and only then create the file and write the stream into it.
#include "finish/finish.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <new>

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

  std::span<const std::vector<std::uint8_t>> compressedFrames() const noexcept {
    return compressed ? compressed->frames() : std::span<const std::vector<std::uint8_t>>();
  }
};

// Frames drawn on a cleared canvas each (exact transparency with transparent
// pixels) are written whole: the plan assumes each frame is drawn over the one
// before. The animation then takes the plan's colour table of the colours
// written.
Result<std::vector<OptimizedFrame>, Failure> planOf(const FinishTask& task, const EncodeSettings& settings,
                                                    ConvertedAnimation& animation, Parts parts,
                                                    FinishControl* control) {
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
  ColourTable table;
  auto plan = optimizeFrames(input, parts, control, &table);
  if (!plan) return fail(gifEncodingFailure(task, plan.error()));
  mapWholeFrames(animation.images, plan.value(), table, parts);
  animation.palette = std::move(table.palette);
  animation.transparentIndex = table.transparentIndex;
  return std::move(plan).value();
}

// The task's frames converted with `settings` (the task's own, or those of a
// budget's trial), asking and telling `control`.
Result<Converted, Failure> convertTask(const FinishTask& task, const EncodeSettings& settings, Parts parts,
                                       FinishControl* control) {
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
  auto converted = convertFrames(frames.value(), settings, parts, control, compressed.get());
  if (!converted) return fail(failureFromEncodeError(std::move(converted).error()));
  // The task's own vector is shared with nothing else; copying keeps the task const.
  if (!tryAllocate([&] { converted.value().frameDelays = task.frameDelays; })) {
    return fail(failureFromEncodeError(EncodeError::of(EncodeErrorKind::OutOfMemory)));
  }
  VELMORA_TRY_ASSIGN(plan, planOf(task, settings, converted.value(), parts, control));
  return Converted{std::move(converted).value(), std::move(plan), std::move(compressed)};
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

// The file within the task's maxBytes at the lowest lossy level from the
// one asked for, at the task's colours, else at fewer (nextColourCount) down
// to 2: the conversion is made once per colour count and only the
// compression is tried again (BudgetSearch).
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
  for (unsigned conversions = 1;; ++conversions) {
    // The first conversion reports its phases; the later ones are trials.
    const bool first = conversions == 1;
    VELMORA_TRY_ASSIGN(converted, convertTask(task, settings, parts, first ? task.control : &quiet));
    BudgetSearch search(settings.lossy, settings.maxBytes, !first);
    total += BudgetSearch::kMaxTrials;
    tell(done, total);
    std::vector<std::uint8_t> fitting;
    while (const std::optional<unsigned> level = search.next()) {
      converted.animation.lossy = static_cast<std::uint8_t>(*level);
      VELMORA_TRY_ASSIGN(bytes, writeToMemory(task, converted, parts, &quiet));
      search.record(*level, bytes.size());
      if (search.fitting() == level) fitting = std::move(bytes);
      tell(++done, total);
    }
    smallest = std::min(smallest, search.smallest());
    const unsigned colours = settings.colors;
    if (search.fitting()) {
      best = std::move(fitting);
      bestColours = colours;
      bestLevel = *search.fitting();
      bestSmallest = search.smallest();
    } else {
      tooMany = colours;
      tooManySmallest = search.smallest();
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
    settings.colors = static_cast<std::uint16_t>(nextColourCount(colours, search.smallest(), settings.maxBytes));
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

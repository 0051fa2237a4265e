// The work of one `finish`, on a worker thread: convert the frames, read in
// place, and only then create the file and write the stream into it.
#include "finish/finish.h"

#include "base/allocate.h"
#include "convert/convert.h"
#include "gif_output/file_sink.h"
#include "gif_output/gif_stream.h"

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

Failure gifEncodingFailure(const IoError& cause) {
  return failureFromEncodeError(EncodeError::gifEncoding(cause));
}

}  // namespace

Result<void, Failure> computeFinish(const FinishTask& task, Parts parts) {
  auto frames = framesOf(task);
  if (!frames) return fail(failureFromEncodeError(frames.error()));

  auto converted = convertFrames(frames.value(), task.settings, parts);
  if (!converted) return fail(failureFromEncodeError(std::move(converted).error()));

  auto opened = OutputFile::open(task.path);
  if (!opened) return fail(failureFromIoError(opened.error()));
  OutputFile file = std::move(opened).value();

  FileSink sink(file.descriptor());
  const auto written = writeGifStream(sink, converted.value(), parts);
  const auto closed = file.close();
  if (!written) return fail(gifEncodingFailure(written.error()));
  // The writer ignores a failed trailer; the file without it is incomplete.
  if (sink.firstFailure()) return fail(gifEncodingFailure(*sink.firstFailure()));
  if (!closed) return fail(gifEncodingFailure(closed.error()));
  return {};
}

}  // namespace velmora

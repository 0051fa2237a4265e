// The work of one `finish`, on a worker thread: copy the frames, convert them,
// and only then create the file and write the stream into it.
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "gif_output/file_sink.h"
#include "gif_output/gif_output.h"

namespace velmora {
namespace {

constexpr std::size_t kBytesPerPixel = 4;

// Whole 4-byte pixels of each buffer; 1 to 3 trailing bytes are left out.
struct FrameList {
  std::vector<std::unique_ptr<std::uint8_t[]>> copies;
  std::vector<RgbaFrame> frames;
};

Result<FrameList, EncodeError> copyFrames(const FinishTask& task) {
  FrameList list;
  try {
    list.copies.reserve(task.frames.size());
    list.frames.reserve(task.frames.size());
    for (const FrameEntry& entry : task.frames) {
      // A detached Buffer arrives as a null address with length 0.
      const std::size_t pixelCount = entry.data ? entry.length / kBytesPerPixel : 0;
      std::unique_ptr<std::uint8_t[]> copy;
      if (pixelCount > 0) {
        copy.reset(new std::uint8_t[pixelCount * kBytesPerPixel]);
        std::memcpy(copy.get(), entry.data, pixelCount * kBytesPerPixel);
      }
      list.frames.push_back({task.width, task.height, copy.get(), pixelCount});
      list.copies.push_back(std::move(copy));
    }
  } catch (const std::bad_alloc&) {
    return fail(EncodeError::of(EncodeErrorKind::OutOfMemory));
  } catch (const std::length_error&) {
    return fail(EncodeError::of(EncodeErrorKind::OutOfMemory));
  }
  return list;
}

Failure gifEncodingFailure(const IoError& cause) {
  return failureFromEncodeError(EncodeError::gifEncoding(cause));
}

}  // namespace

Result<void, Failure> computeFinish(const FinishTask& task) {
  auto frameList = copyFrames(task);
  if (!frameList) return fail(failureFromEncodeError(frameList.error()));

  auto converted = convertFrames(frameList.value().frames, task.frameRate, task.sampleFactor, task.repeat);
  if (!converted) return fail(failureFromEncodeError(std::move(converted).error()));

  auto opened = OutputFile::open(task.path);
  if (!opened) return fail(failureFromIoError(opened.error()));
  OutputFile file = std::move(opened).value();

  FileSink sink(file.descriptor());
  const auto written = writeGifStream(sink, converted.value());
  const auto closed = file.close();
  if (!written) return fail(gifEncodingFailure(written.error()));
  // The writer ignores a failed trailer; the file without it is incomplete.
  if (sink.firstFailure()) return fail(gifEncodingFailure(*sink.firstFailure()));
  if (!closed) return fail(gifEncodingFailure(closed.error()));
  return {};
}

}  // namespace velmora

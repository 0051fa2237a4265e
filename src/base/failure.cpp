/*
 * Turns status numbers, I/O errors and encode errors into Failure values and their texts. Encode
 * errors lose their detail on the way: most share one message and differ only by a reason, which
 * for writer errors comes from reasonOfWriterFailure. A bare I/O error instead keeps its own text,
 * built by ioErrorMessage.
 */
#include "base/failure.h"

#include "base/platform.h"

namespace velmora {

std::string_view statusName(Status status) noexcept {
  // The map expands to one case per status, so a name added there appears here by itself. Values
  // outside it fall through to "Unknown".
  switch (status) {
#define VELMORA_STATUS_NAME(name, number) \
  case Status::name:                      \
    return #name;
    VELMORA_STATUS_MAP(VELMORA_STATUS_NAME)
#undef VELMORA_STATUS_NAME
  }
  return "Unknown";
}

Status statusFromNapi(int napiStatus) noexcept {
  // The cast is made only for 0 to 22; -1 or 23, for example, becomes Unknown instead of an
  // unnamed enum value.
  if (napiStatus < 0 || napiStatus > 22) return Status::Unknown;
  return static_cast<Status>(napiStatus);
}

std::string ioErrorMessage(const IoError& error) {
  switch (error.kind) {
    case IoErrorKind::Os:
      return platform::errorText(error.osError) + " (os error " + std::to_string(error.osError) + ")";
    case IoErrorKind::NulInPath:
      return "file name contained an unexpected NUL byte";
    case IoErrorKind::FrameTooSmall:
      return "frame.buffer is too small for its width/height";
    case IoErrorKind::WriteZero:
      return "failed to write whole buffer";
    case IoErrorKind::OutOfMemory:
      return "out of memory";
    case IoErrorKind::Stopped:
      return "stopped";
  }
  return "unknown I/O failure";
}

std::string_view reasonName(FailureReason reason) noexcept {
  switch (reason) {
    case FailureReason::None:
      // An empty name means there is no reason to report.
      return {};
    case FailureReason::NoFrames:
      return "noFrames";
    case FailureReason::FrameTooShort:
      return "frameTooShort";
    case FailureReason::WriteFailed:
      return "writeFailed";
    case FailureReason::OutOfMemory:
      return "outOfMemory";
    case FailureReason::Stopped:
      return "stopped";
    case FailureReason::TooLarge:
      return "tooLarge";
  }
  return {};
}

Failure failureFromStatus(int napiStatus) { return {statusFromNapi(napiStatus), {}}; }

namespace {

// Groups the causes more coarsely: the three that concern the output itself all become
// WriteFailed.
FailureReason reasonOfWriterFailure(const IoError& cause) noexcept {
  switch (cause.kind) {
    case IoErrorKind::FrameTooSmall:
      return FailureReason::FrameTooShort;
    case IoErrorKind::OutOfMemory:
      return FailureReason::OutOfMemory;
    case IoErrorKind::Stopped:
      return FailureReason::Stopped;
    case IoErrorKind::Os:
    case IoErrorKind::WriteZero:
    case IoErrorKind::NulInPath:
      return FailureReason::WriteFailed;
  }
  return FailureReason::WriteFailed;
}

}  // namespace

Failure failureFromEncodeError(EncodeError error) {
  // Fixes the status and message, so each case below chooses only the reason.
  const auto encoderFailure = [](FailureReason reason) {
    return Failure{Status::GenericFailure, std::string(kEncoderErrorMessage), reason};
  };
  switch (error.kind) {
    case EncodeErrorKind::ArgumentTooLarge:
      // The two argument errors have messages of their own and bypass the shared encoder message.
      return {Status::GenericFailure, std::string(kTooLargeMessage)};
    case EncodeErrorKind::ArgumentTooSmall:
      return {Status::GenericFailure, std::string(kTooSmallMessage)};
    case EncodeErrorKind::NoFrames:
      return encoderFailure(FailureReason::NoFrames);
    case EncodeErrorKind::GifEncoding:
      return encoderFailure(reasonOfWriterFailure(error.ioError));
    case EncodeErrorKind::OutOfMemory:
      return encoderFailure(FailureReason::OutOfMemory);
    case EncodeErrorKind::Stopped:
      return encoderFailure(FailureReason::Stopped);
    case EncodeErrorKind::SizeMismatch:
    case EncodeErrorKind::ZeroWidthWithPixels:
      // These two have no reason of their own, so the caller sees only the general message.
      return encoderFailure(FailureReason::None);
  }
  return encoderFailure(FailureReason::None);
}

Failure failureFromIoError(const IoError& error) {
  return {Status::GenericFailure, ioErrorMessage(error)};
}

}  // namespace velmora

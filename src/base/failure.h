// Failure values of the whole system. Plain data with no Node-API in it, so
// they can be made on any thread and tested natively.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmora {

// Numbers 0 to 22 are the napi_status numbers; the names are what JavaScript
// sees as an error's `code`.
#define VELMORA_STATUS_MAP(X)              \
  X(Ok, 0)                                 \
  X(InvalidArg, 1)                         \
  X(ObjectExpected, 2)                     \
  X(StringExpected, 3)                     \
  X(NameExpected, 4)                       \
  X(FunctionExpected, 5)                   \
  X(NumberExpected, 6)                     \
  X(BooleanExpected, 7)                    \
  X(ArrayExpected, 8)                      \
  X(GenericFailure, 9)                     \
  X(PendingException, 10)                  \
  X(Cancelled, 11)                         \
  X(EscapeCalledTwice, 12)                 \
  X(HandleScopeMismatch, 13)               \
  X(CallbackScopeMismatch, 14)             \
  X(QueueFull, 15)                         \
  X(Closing, 16)                           \
  X(BigintExpected, 17)                    \
  X(DateExpected, 18)                      \
  X(ArrayBufferExpected, 19)               \
  X(DetachableArraybufferExpected, 20)     \
  X(WouldDeadlock, 21)                     \
  X(NoExternalBuffersAllowed, 22)          \
  X(Unknown, 23)

enum class Status : std::uint8_t {
#define VELMORA_STATUS_ENUM(name, number) name = number,
  VELMORA_STATUS_MAP(VELMORA_STATUS_ENUM)
#undef VELMORA_STATUS_ENUM
};

std::string_view statusName(Status status) noexcept;

// Any number Node-API returns outside 0..22 is the single status Unknown.
Status statusFromNapi(int napiStatus) noexcept;

// Which failure of the work it was, where several share one message.
enum class FailureReason : std::uint8_t {
  None,
  NoFrames,
  FrameTooShort,
  WriteFailed,
  OutOfMemory,
  Stopped,  // the caller asked the work to stop (an abort, or a progress callback that threw)
  TooLarge,  // no setting tried made a file within maxBytes
};

// The name JavaScript sees as the error's `reason`; empty for None.
std::string_view reasonName(FailureReason reason) noexcept;

// Never carries Status::Ok.
struct Failure {
  Failure(Status status, std::string message = {}, FailureReason reason = FailureReason::None) noexcept
      : status(status), message(std::move(message)), reason(reason) {}

  Status status;
  std::string message;
  FailureReason reason = FailureReason::None;
  std::optional<std::size_t> frame;  // the frame at fault, where there is one
};

// An I/O failure of the output file or of the stream written to it: a system
// error number, or a kind with a fixed message.
enum class IoErrorKind : std::uint8_t {
  Os,             // osError holds the errno value
  NulInPath,      // "file name contained an unexpected NUL byte"
  FrameTooSmall,  // "frame.buffer is too small for its width/height"
  WriteZero,      // "failed to write whole buffer"
  OutOfMemory,
  Stopped,        // the caller asked the work to stop
};

struct IoError {
  IoErrorKind kind;
  int osError = 0;

  static IoError os(int errorNumber) noexcept { return {IoErrorKind::Os, errorNumber}; }
  static IoError of(IoErrorKind kind) noexcept { return {kind, 0}; }
  friend bool operator==(const IoError&, const IoError&) = default;
};

// The C library's text for an error number then " (os error N)", or the
// kind's fixed text.
std::string ioErrorMessage(const IoError& error);

struct SizeMismatch {
  std::uint32_t expectedWidth;
  std::uint32_t expectedHeight;
  std::uint32_t foundWidth;
  std::uint32_t foundHeight;
  friend bool operator==(const SizeMismatch&, const SizeMismatch&) = default;
};

enum class EncodeErrorKind : std::uint8_t {
  NoFrames,
  SizeMismatch,        // sizes holds the expected and found sizes
  GifEncoding,         // ioError holds the writer's own failure
  ArgumentTooLarge,
  ArgumentTooSmall,    // a frame rate or sample factor of 0
  ZeroWidthWithPixels, // a first frame 0 pixels wide while some frame has pixels
  OutOfMemory,
  Stopped,             // the caller asked the work to stop
};

struct EncodeError {
  EncodeErrorKind kind;
  SizeMismatch sizes{};
  IoError ioError{IoErrorKind::Os, 0};

  static EncodeError of(EncodeErrorKind kind) noexcept { return {kind}; }
  static EncodeError sizeMismatch(SizeMismatch sizes) noexcept {
    return {EncodeErrorKind::SizeMismatch, sizes};
  }
  static EncodeError gifEncoding(IoError cause) noexcept {
    return {EncodeErrorKind::GifEncoding, {}, cause};
  }
  friend bool operator==(const EncodeError&, const EncodeError&) = default;
};

inline constexpr std::string_view kEncoderErrorMessage = "GIF encoder encountered an error";
inline constexpr std::string_view kTooLargeMessage = "The provided argument was too large";
inline constexpr std::string_view kTooSmallMessage = "The provided argument was too small";

Failure failureFromStatus(int napiStatus);
Failure failureFromEncodeError(EncodeError error);
Failure failureFromIoError(const IoError& error);

}  // namespace velmora

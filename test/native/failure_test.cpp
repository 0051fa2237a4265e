/*
 * Checks how error values of three sources, status numbers, encode errors and I/O errors, turn
 * into a Failure with a status, a message and a reason. Each test runs a table of inputs through
 * one conversion function and compares the fields with literal or system-supplied text. Several
 * encode errors share one message, so message and reason have separate tables: the reason is what
 * tells those errors apart. The tests share no state and can run in any order.
 */
#include "base/failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/platform.h"

namespace velmora {
namespace {

TEST(FailureValues, StatusNamesAreSpelledExactly) {
  // The last three rows are numbers without a name of their own: 23, just past the last named row,
  // a far larger one and a negative one must all come out as "Unknown".
  const std::pair<int, const char*> cases[] = {
      {1, "InvalidArg"},       {3, "StringExpected"},
      {6, "NumberExpected"},   {9, "GenericFailure"},
      {10, "PendingException"}, {17, "BigintExpected"},
      {20, "DetachableArraybufferExpected"},
      {22, "NoExternalBuffersAllowed"},
      {23, "Unknown"},         {1000, "Unknown"},
      {-1, "Unknown"},
  };
  for (const auto& [number, name] : cases) {
    const Failure failure = failureFromStatus(number);
    EXPECT_EQ(statusName(failure.status), name) << number;
    // A bare status number brings no text with it, so the message stays empty.
    EXPECT_TRUE(failure.message.empty()) << number;
  }
  EXPECT_EQ(statusName(Status::Ok), "Ok");
}

TEST(FailureValues, EncodeErrorMessages) {
  // The first five rows lose their detail in the message: neither the mismatched sizes nor ENOSPC
  // shows up in it. Only the two argument errors have their own wording.
  const std::pair<EncodeError, const char*> cases[] = {
      {EncodeError::of(EncodeErrorKind::NoFrames), "GIF encoder encountered an error"},
      {EncodeError::sizeMismatch({10, 10, 10, 12}), "GIF encoder encountered an error"},
      {EncodeError::gifEncoding(IoError::os(ENOSPC)), "GIF encoder encountered an error"},
      {EncodeError::of(EncodeErrorKind::ZeroWidthWithPixels), "GIF encoder encountered an error"},
      {EncodeError::of(EncodeErrorKind::OutOfMemory), "GIF encoder encountered an error"},
      {EncodeError::of(EncodeErrorKind::ArgumentTooLarge), "The provided argument was too large"},
      {EncodeError::of(EncodeErrorKind::ArgumentTooSmall), "The provided argument was too small"},
  };
  for (const auto& [error, message] : cases) {
    const Failure failure = failureFromEncodeError(error);
    EXPECT_EQ(failure.status, Status::GenericFailure);
    EXPECT_EQ(failure.message, message);
  }
}

// A system error's number is the system's own (errno on POSIX, a Win32
// code on Windows), its text the system's.
TEST(FailureValues, IoErrorMessages) {
  const std::string enoent = platform::errorText(ENOENT) + " (os error 2)";
  // The exact English wording is compared only where interruption is reported as EINTR; elsewhere
  // the expected text comes from errorText alone.
  if (platform::kInterrupted == EINTR) {  // POSIX
    EXPECT_EQ(enoent, "No such file or directory (os error 2)");
    EXPECT_EQ(platform::errorText(ENOSPC), std::strerror(ENOSPC));
  }
  // Only errors built with os() end in "(os error N)", for example 28 for ENOSPC; those built with
  // of() have fixed text without a number.
  const std::pair<IoError, std::string> cases[] = {
      {IoError::os(ENOENT), enoent},
      {IoError::os(ENOSPC), platform::errorText(ENOSPC) + " (os error 28)"},
      {IoError::of(IoErrorKind::NulInPath), "file name contained an unexpected NUL byte"},
      {IoError::of(IoErrorKind::FrameTooSmall), "frame.buffer is too small for its width/height"},
      {IoError::of(IoErrorKind::WriteZero), "failed to write whole buffer"},
  };
  for (const auto& [error, message] : cases) {
    const Failure failure = failureFromIoError(error);
    EXPECT_EQ(failure.status, Status::GenericFailure);
    EXPECT_EQ(failure.message, message);
  }
}

TEST(FailureValues, ReasonsSayWhichOfTheSharedMessageItWas) {
  // For a gifEncoding error the wrapped I/O error decides: FrameTooSmall gives "frameTooShort",
  // while ENOSPC and WriteZero both give "writeFailed". Running out of memory and being stopped
  // give the same reason wrapped or not. An empty name means that no reason is given.
  const std::pair<EncodeError, const char*> cases[] = {
      {EncodeError::of(EncodeErrorKind::NoFrames), "noFrames"},
      {EncodeError::gifEncoding(IoError::of(IoErrorKind::FrameTooSmall)), "frameTooShort"},
      {EncodeError::gifEncoding(IoError::os(ENOSPC)), "writeFailed"},
      {EncodeError::gifEncoding(IoError::of(IoErrorKind::WriteZero)), "writeFailed"},
      {EncodeError::gifEncoding(IoError::of(IoErrorKind::OutOfMemory)), "outOfMemory"},
      {EncodeError::of(EncodeErrorKind::OutOfMemory), "outOfMemory"},
      {EncodeError::of(EncodeErrorKind::Stopped), "stopped"},
      {EncodeError::gifEncoding(IoError::of(IoErrorKind::Stopped)), "stopped"},
      {EncodeError::sizeMismatch({10, 10, 10, 12}), ""},
      {EncodeError::of(EncodeErrorKind::ArgumentTooSmall), ""},
  };
  for (const auto& [error, reason] : cases) {
    EXPECT_EQ(reasonName(failureFromEncodeError(error).reason), reason) << reason;
  }
  // An I/O error converted directly has no reason; a system error gets "writeFailed" above only
  // because gifEncoding wraps it.
  EXPECT_EQ(failureFromIoError(IoError::os(ENOENT)).reason, FailureReason::None);
}

}  // namespace
}  // namespace velmora

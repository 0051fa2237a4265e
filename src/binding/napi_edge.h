// Where failure values meet JavaScript: errors and exceptions, argument
// conversion, and the guard that keeps C++ exceptions inside every callback.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "base/result.h"

// Returns the failure of a Node-API call whose status is not ok.
#define VELMORA_NAPI_CALL(call)                                                        \
  do {                                                                                 \
    const napi_status velmoraNapiStatus_ = (call);                                     \
    if (velmoraNapiStatus_ != napi_ok)                                                 \
      return ::velmora::fail(::velmora::failureFromStatus(velmoraNapiStatus_));        \
  } while (0)

namespace velmora {

napi_value makeJsError(napi_env env, Failure failure);

// Throws `failure`, unless a JavaScript exception is already pending: that one
// stays the exception of the call.
void throwFailure(napi_env env, Failure failure);

Result<std::uint32_t, Failure> readUint32(napi_env env, napi_value value);
Result<std::string, Failure> readString(napi_env env, napi_value value);

struct BufferBytes {
  const std::uint8_t* data;
  std::size_t length;
};
Result<BufferBytes, Failure> readBuffer(napi_env env, napi_value value);

// The bytes as a Buffer: moved into an external buffer that owns them where
// Node.js allows one, copied where it does not (as in Electron).
Result<napi_value, Failure> bufferOf(napi_env env, std::vector<std::uint8_t>& bytes);

// A broken internal invariant. Raised with raiseFatal, stopped by a guard.
class FatalFailure : public std::exception {
 public:
  explicit FatalFailure(const char* text) noexcept : text_(text) {}
  const char* what() const noexcept override { return text_; }

 private:
  const char* text_;
};

[[noreturn]] void raiseFatal(const char* text);

// Call only inside a catch block: the caught exception as a GenericFailure,
// after a diagnostic on standard error naming `where`.
Failure failureOfCaughtException(std::string_view where) noexcept;

// Runs a member's body (returning Result<napi_value, Failure>); a failure or
// an exception is thrown into JavaScript and the member returns no value.
template <class Body>
napi_value guardMember(napi_env env, std::string_view where, Body&& body) noexcept {
  try {
    Result<napi_value, Failure> outcome = body();
    if (outcome) return outcome.value();
    throwFailure(env, std::move(outcome).error());
  } catch (...) {
    Failure failure = failureOfCaughtException(where);
    try {
      throwFailure(env, std::move(failure));
    } catch (...) {
      // Making the error itself failed (no memory left): nothing can be thrown.
      failureOfCaughtException(where);
    }
  }
  return nullptr;
}

// For callbacks that have no JavaScript caller to throw to (finalisers, hooks).
template <class Body>
void guardSilent(std::string_view where, Body&& body) noexcept {
  try {
    body();
  } catch (...) {
    failureOfCaughtException(where);
  }
}

}  // namespace velmora

#include "binding/napi_edge.h"

#include <cstdio>
#include <limits>
#include <memory>
#include <new>

#include "base/utf8.h"

namespace velmora {
namespace {

constexpr std::string_view kUnknownFatalText = "internal failure of velmora-gif-encoder";

}  // namespace

napi_value makeJsError(napi_env env, Failure failure) {
  const std::string_view code = statusName(failure.status);
  napi_value codeValue = nullptr;
  napi_value messageValue = nullptr;
  napi_value error = nullptr;
  // Not examined: on failure the error is null and the caller throws or
  // rejects with nothing better to offer.
  napi_create_string_utf8(env, code.data(), code.size(), &codeValue);
  napi_create_string_utf8(env, failure.message.data(), failure.message.size(), &messageValue);
  napi_create_error(env, codeValue, messageValue, &error);
  if (error == nullptr) return error;
  // Which of the failures that share a message it was.
  if (const std::string_view reason = reasonName(failure.reason); !reason.empty()) {
    napi_value reasonValue = nullptr;
    if (napi_create_string_utf8(env, reason.data(), reason.size(), &reasonValue) == napi_ok)
      napi_set_named_property(env, error, "reason", reasonValue);
  }
  if (failure.frame) {
    napi_value frameValue = nullptr;
    if (napi_create_double(env, static_cast<double>(*failure.frame), &frameValue) == napi_ok)
      napi_set_named_property(env, error, "frame", frameValue);
  }
  return error;
}

void throwFailure(napi_env env, Failure failure) {
  if (failure.status == Status::PendingException) return;
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok)
    napi_fatal_error("velmora-gif-encoder", NAPI_AUTO_LENGTH, "napi_is_exception_pending failed",
                     NAPI_AUTO_LENGTH);
  if (pending) {
    napi_value earlier = nullptr;
    if (napi_get_and_clear_last_exception(env, &earlier) != napi_ok)
      napi_fatal_error("velmora-gif-encoder", NAPI_AUTO_LENGTH,
                       "napi_get_and_clear_last_exception failed", NAPI_AUTO_LENGTH);
    // Not examined: rethrowing what was just pending has no fallback.
    napi_throw(env, earlier);
    return;
  }
  // Not examined: if throwing fails there is nothing left to report with.
  napi_throw(env, makeJsError(env, std::move(failure)));
}

Result<std::uint32_t, Failure> readUint32(napi_env env, napi_value value) {
  // Node.js refuses a value that is no number; Deno's Node-API converts it
  // (a string '1' reads as 1), so the type is checked here for both.
  napi_valuetype type = napi_undefined;
  VELMORA_NAPI_CALL(napi_typeof(env, value, &type));
  if (type != napi_number) return fail(failureFromStatus(napi_number_expected));
  std::uint32_t number = 0;
  VELMORA_NAPI_CALL(napi_get_value_uint32(env, value, &number));
  return number;
}

Result<std::string, Failure> readString(napi_env env, napi_value value) {
  std::size_t length = 0;
  VELMORA_NAPI_CALL(napi_get_value_string_utf8(env, value, nullptr, 0, &length));
  if (length == std::numeric_limits<std::size_t>::max()) raiseFatal("string length overflows size_t");
  std::string text(length + 1, '\0');
  std::size_t written = 0;
  VELMORA_NAPI_CALL(napi_get_value_string_utf8(env, value, text.data(), text.size(), &written));
  text.resize(written);
  if (const auto problem = findUtf8Problem(text))
    return fail(Failure{Status::InvalidArg, utf8ProblemMessage(*problem)});
  return text;
}

Result<BufferBytes, Failure> readBuffer(napi_env env, napi_value value) {
  // Node.js before 20.12 ends the process in napi_get_buffer_info for a value
  // that is no view; later ones refuse it with InvalidArg, as this does.
  bool typedArray = false;
  bool dataView = false;
  VELMORA_NAPI_CALL(napi_is_typedarray(env, value, &typedArray));
  if (!typedArray) VELMORA_NAPI_CALL(napi_is_dataview(env, value, &dataView));
  if (!typedArray && !dataView) return fail(failureFromStatus(napi_invalid_arg));
  void* data = nullptr;
  std::size_t length = 0;
  // Deno's napi_get_buffer_info refuses a DataView; its own call reads it everywhere.
  if (dataView) {
    VELMORA_NAPI_CALL(napi_get_dataview_info(env, value, &length, &data, nullptr, nullptr));
  } else {
    VELMORA_NAPI_CALL(napi_get_buffer_info(env, value, &data, &length));
  }
  return BufferBytes{static_cast<const std::uint8_t*>(data), length};
}

void raiseFatal(const char* text) { throw FatalFailure(text); }

Failure failureOfCaughtException(std::string_view where) noexcept {
  const char* text = kUnknownFatalText.data();
  try {
    throw;
  } catch (const std::exception& caught) {
    text = caught.what();
  } catch (...) {
  }
  std::fprintf(stderr, "velmora-gif-encoder: fatal failure in %.*s: %s\n",
               static_cast<int>(where.size()), where.data(), text);
  try {
    return {Status::GenericFailure, text};
  } catch (...) {
    return {Status::GenericFailure, {}};
  }
}

Result<napi_value, Failure> bufferOf(napi_env env, std::vector<std::uint8_t>& bytes) {
  napi_value buffer = nullptr;
  auto owned = std::make_unique<std::vector<std::uint8_t>>(std::move(bytes));
  const napi_status status = napi_create_external_buffer(
      env, owned->size(), owned->data(),
      [](napi_env, void*, void* hint) { delete static_cast<std::vector<std::uint8_t>*>(hint); },
      owned.get(), &buffer);
  if (status == napi_ok) {
    owned.release();  // the Buffer's finaliser frees it
    return buffer;
  }
  if (status != napi_no_external_buffers_allowed) return fail(failureFromStatus(status));
  void* copy = nullptr;
  VELMORA_NAPI_CALL(napi_create_buffer_copy(env, owned->size(), owned->data(), &copy, &buffer));
  return buffer;
}

}  // namespace velmora

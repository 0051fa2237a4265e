// The native side of createEncodeStream: a session object whose `write`
// runs one step off the JavaScript thread (its frames indexed while the step
// before is compressed and written) and hands back the bytes made, and whose
// `finish` gives the rest of the stream. Used only by lib/stream.js, which
// keeps one step in flight at a time; the frames are referenced until the
// step that indexes them completes.
#include <array>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "base/thread_pool.h"
#include "binding/napi_edge.h"
#include "encoder/encoder.h"
#include "finish/stream_session.h"

namespace velmora {
namespace {

constexpr std::string_view kClassName = "StreamSession";
// The key lib/stream.js finds the class by: a symbol, so the module's own
// property names stay those of the GIFEncoder class alone.
constexpr std::string_view kSymbolKey = "velmora.StreamSession";
constexpr std::array<std::uint8_t, 16> kSessionTag = {0x76, 0x65, 0x6c, 0x6d, 0x6f, 0x72, 0x61, 0x2e,
                                                      0x53, 0x74, 0x72, 0x65, 0x61, 0x6d, 0x53, 0x31};

class StopControl final : public FinishControl {
 public:
  bool stopRequested() const noexcept override { return stop.load(std::memory_order_relaxed); }
  void progress(FinishPhase, std::size_t, std::size_t) noexcept override {}
  std::atomic<bool> stop = false;
};

struct StepWork;

struct WrappedSession {
  std::array<std::uint8_t, 16> tag = kSessionTag;
  StreamSession session;
  StopControl control;
  StepWork* running = nullptr;  // the step in flight, if any
  explicit WrappedSession(const EncodeSettings& settings) : session(settings) {}
};

struct StepWork {
  napi_async_work work = nullptr;
  napi_ref self = nullptr;      // the session object, alive while the step runs
  napi_ref callback = nullptr;
  std::vector<napi_ref> frameRefs;
  std::vector<RgbaFrame> frames;
  std::vector<std::uint16_t> delays;
  WrappedSession* session = nullptr;
  Result<StreamStep, Failure> result = StreamStep{};
};

Result<napi_value, Failure> jsUndefined(napi_env env) {
  napi_value undefined = nullptr;
  VELMORA_NAPI_CALL(napi_get_undefined(env, &undefined));
  return undefined;
}

Result<WrappedSession*, Failure> unwrapSession(napi_env env, napi_value value) {
  void* block = nullptr;
  VELMORA_NAPI_CALL(napi_unwrap(env, value, &block));
  if (block == nullptr || std::memcmp(block, kSessionTag.data(), kSessionTag.size()) != 0) {
    return fail(failureFromStatus(napi_invalid_arg));
  }
  return static_cast<WrappedSession*>(block);
}

void finalizeSession(napi_env, void* data, void*) { delete static_cast<WrappedSession*>(data); }

// new StreamSession(encoder, scene): the settings of a GIFEncoder object
// (checked by its constructor and setters), and whether scenes get palettes.
napi_value construct(napi_env env, napi_callback_info info) {
  return guardMember(env, "the StreamSession constructor", [&]() -> Result<napi_value, Failure> {
    std::size_t argc = 2;
    napi_value args[2] = {};
    napi_value thisValue = nullptr;
    VELMORA_NAPI_CALL(napi_get_cb_info(env, info, &argc, args, &thisValue, nullptr));
    VELMORA_TRY_ASSIGN(settings, settingsOfEncoder(env, args[0]));
    bool scene = false;
    VELMORA_NAPI_CALL(napi_get_value_bool(env, args[1], &scene));
    settings.streamPalette = scene ? StreamPalette::Scene : StreamPalette::First;
    auto block = std::make_unique<WrappedSession>(settings);
    VELMORA_NAPI_CALL(napi_wrap(env, thisValue, block.get(), finalizeSession, nullptr, nullptr));
    block.release();
    return jsUndefined(env);
  });
}

void executeStep(napi_env, void* data) {
  auto& step = *static_cast<StepWork*>(data);
  try {
    // Among finishes and other streams, each step takes its share of the
    // workers; the bytes are the same for any count.
    const ThreadPool::Sharing sharing(ThreadPool::shared());
    StreamSession& session = step.session->session;
    step.result = session.write(step.frames, step.delays, &step.session->control, Parts::ofPoolShare());
  } catch (...) {
    step.result = fail(failureOfCaughtException("the stream step"));
  }
}

// Deletes the step's references, going on after a failing call.
void releaseStep(napi_env env, StepWork& step) {
  // Not examined: each is deleted once, and nothing else holds them.
  for (napi_ref reference : step.frameRefs) napi_delete_reference(env, reference);
  step.frameRefs.clear();
  if (step.callback != nullptr) napi_delete_reference(env, step.callback);
  if (step.self != nullptr) napi_delete_reference(env, step.self);
  step.callback = nullptr;
  step.self = nullptr;
  if (step.work != nullptr) napi_delete_async_work(env, step.work);
  step.work = nullptr;
}

// callback(error, bytes, taken, written, wantsWindow, unwritten) on the JavaScript thread.
void completeStep(napi_env env, napi_status status, void* data) {
  std::unique_ptr<StepWork> step(static_cast<StepWork*>(data));
  guardSilent("the stream step's completion", [&] {
    step->session->running = nullptr;
    const auto outcome = [&]() -> Result<void, Failure> {
      VELMORA_NAPI_CALL(status);
      napi_value callback = nullptr;
      napi_value undefined = nullptr;
      VELMORA_NAPI_CALL(napi_get_reference_value(env, step->callback, &callback));
      VELMORA_NAPI_CALL(napi_get_undefined(env, &undefined));
      napi_value args[6] = {undefined, undefined, undefined, undefined, undefined, undefined};
      if (step->result) {
        VELMORA_TRY_ASSIGN(buffer, bufferOf(env, step->result.value().bytes));
        args[1] = buffer;
        VELMORA_NAPI_CALL(napi_create_double(env, static_cast<double>(step->result.value().taken), &args[2]));
        VELMORA_NAPI_CALL(napi_create_double(env, static_cast<double>(step->result.value().written), &args[3]));
        VELMORA_NAPI_CALL(napi_get_boolean(env, step->session->session.wantsWindow(), &args[4]));
        VELMORA_NAPI_CALL(napi_get_boolean(env, step->session->session.hasUnwritten(), &args[5]));
      } else {
        args[0] = makeJsError(env, std::move(step->result).error());
      }
      releaseStep(env, *step);
      // A throw of the callback is left pending for Node to report.
      (void)napi_call_function(env, undefined, callback, std::size(args), args, nullptr);
      return {};
    }();
    releaseStep(env, *step);
    if (!outcome) throwFailure(env, outcome.error());
  });
}

// write(frames, delays, callback): frames is an array of ArrayBufferViews of
// the canvas's size, delays a Uint16Array of hundredths of a second.
napi_value write(napi_env env, napi_callback_info info) {
  return guardMember(env, "StreamSession.write", [&]() -> Result<napi_value, Failure> {
    std::size_t argc = 3;
    napi_value args[3] = {};
    napi_value thisValue = nullptr;
    VELMORA_NAPI_CALL(napi_get_cb_info(env, info, &argc, args, &thisValue, nullptr));
    VELMORA_TRY_ASSIGN(session, unwrapSession(env, thisValue));
    if (session->running != nullptr) return fail(failureFromStatus(napi_generic_failure));
    auto step = std::make_unique<StepWork>();
    step->session = session;
    std::uint32_t count = 0;
    VELMORA_NAPI_CALL(napi_get_array_length(env, args[0], &count));
    VELMORA_TRY_ASSIGN(delays, readBuffer(env, args[1]));
    if (delays.length != std::size_t{count} * sizeof(std::uint16_t)) return fail(failureFromStatus(napi_invalid_arg));
    step->delays.resize(count);
    if (count > 0) std::memcpy(step->delays.data(), delays.data, delays.length);
    const auto release = [&] { releaseStep(env, *step); };
    const auto gather = [&]() -> Result<void, Failure> {
      step->frames.reserve(count);
      step->frameRefs.reserve(count);
      const EncodeSettings& settings = session->session.settings();
      const std::uint64_t canvas = std::uint64_t{settings.width} * settings.height;
      for (std::uint32_t i = 0; i < count; ++i) {
        napi_value frame = nullptr;
        VELMORA_NAPI_CALL(napi_get_element(env, args[0], i, &frame));
        VELMORA_TRY_ASSIGN(bytes, readBuffer(env, frame));
        // A canvas without pixels has frames without storage.
        if (canvas > 0 && (bytes.data == nullptr || bytes.length / 4 < canvas)) {
          return fail(failureFromStatus(napi_invalid_arg));
        }
        napi_ref reference = nullptr;
        VELMORA_NAPI_CALL(napi_create_reference(env, frame, 1, &reference));
        step->frameRefs.push_back(reference);
        step->frames.push_back(
            {settings.width, settings.height, canvas > 0 ? bytes.data : nullptr, static_cast<std::size_t>(canvas)});
      }
      VELMORA_NAPI_CALL(napi_create_reference(env, args[2], 1, &step->callback));
      VELMORA_NAPI_CALL(napi_create_reference(env, thisValue, 1, &step->self));
      napi_value name = nullptr;
      VELMORA_NAPI_CALL(napi_create_string_utf8(env, "velmora:gif-stream", NAPI_AUTO_LENGTH, &name));
      VELMORA_NAPI_CALL(
          napi_create_async_work(env, nullptr, name, executeStep, completeStep, step.get(), &step->work));
      VELMORA_NAPI_CALL(napi_queue_async_work(env, step->work));
      return {};
    }();
    if (!gather) {
      release();
      return fail(std::move(gather).error());
    }
    session->running = step.release();  // completeStep frees it
    return jsUndefined(env);
  });
}

// The session a method without arguments is called on.
Result<WrappedSession*, Failure> thisSession(napi_env env, napi_callback_info info) {
  napi_value thisValue = nullptr;
  std::size_t argc = 0;
  VELMORA_NAPI_CALL(napi_get_cb_info(env, info, &argc, nullptr, &thisValue, nullptr));
  return unwrapSession(env, thisValue);
}

// finish(): a Buffer of the rest of the stream (lib/stream.js has the last
// step written first, off this thread).
napi_value finish(napi_env env, napi_callback_info info) {
  return guardMember(env, "StreamSession.finish", [&]() -> Result<napi_value, Failure> {
    VELMORA_TRY_ASSIGN(session, thisSession(env, info));
    if (session->running != nullptr) return fail(failureFromStatus(napi_generic_failure));
    VELMORA_TRY_ASSIGN(bytes, session->session.finish());
    return bufferOf(env, bytes);
  });
}

// stop(): the step in flight, if any, ends at its next step or frame, and so
// does any later one.
napi_value stop(napi_env env, napi_callback_info info) {
  return guardMember(env, "StreamSession.stop", [&]() -> Result<napi_value, Failure> {
    VELMORA_TRY_ASSIGN(session, thisSession(env, info));
    session->control.stop = true;
    return jsUndefined(env);
  });
}

// copy(target, source): the bytes of one view into another of the same
// length, cut into pieces that the pool copies side by side, so that a large
// frame costs the JavaScript thread a fraction of one memcpy (and the first
// touch of fresh pages is spread too).
napi_value copy(napi_env env, napi_callback_info info) {
  return guardMember(env, "StreamSession.copy", [&]() -> Result<napi_value, Failure> {
    std::size_t argc = 2;
    napi_value args[2] = {};
    VELMORA_NAPI_CALL(napi_get_cb_info(env, info, &argc, args, nullptr, nullptr));
    VELMORA_TRY_ASSIGN(target, readBuffer(env, args[0]));
    VELMORA_TRY_ASSIGN(source, readBuffer(env, args[1]));
    if (target.length != source.length) return fail(failureFromStatus(napi_invalid_arg));
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    auto* const to = const_cast<std::uint8_t*>(target.data);  // the target is the stream's own, writable Buffer
    const std::size_t pieces = (source.length + kPiece - 1) / kPiece;
    ThreadPool::shared().forEachRange(pieces, Parts::ofPool().count, [&](std::size_t begin, std::size_t end) {
      const std::size_t from = begin * kPiece;
      const std::size_t until = std::min(source.length, end * kPiece);
      std::memcpy(to + from, source.data + from, until - from);
    });
    return jsUndefined(env);
  });
}

// scenes(): how many palettes were trained so far.
napi_value scenes(napi_env env, napi_callback_info info) {
  return guardMember(env, "StreamSession.scenes", [&]() -> Result<napi_value, Failure> {
    VELMORA_TRY_ASSIGN(session, thisSession(env, info));
    napi_value count = nullptr;
    VELMORA_NAPI_CALL(napi_create_double(env, static_cast<double>(session->session.scenes()), &count));
    return count;
  });
}

constexpr napi_property_descriptor method(const char* name, napi_callback callback) {
  return {name, nullptr, callback, nullptr, nullptr, nullptr,
          static_cast<napi_property_attributes>(napi_writable | napi_configurable), nullptr};
}

}  // namespace

Result<void, Failure> defineStreamSessionClass(napi_env env, napi_value exports) {
  const napi_property_descriptor methods[] = {
      method("write", write),
      method("finish", finish),
      method("stop", stop),
      method("scenes", scenes),
  };
  napi_value sessionClass = nullptr;
  VELMORA_NAPI_CALL(napi_define_class(env, kClassName.data(), kClassName.size(), construct, nullptr,
                                      std::size(methods), methods, &sessionClass));
  napi_value copyFunction = nullptr;
  VELMORA_NAPI_CALL(napi_create_function(env, "copy", NAPI_AUTO_LENGTH, copy, nullptr, &copyFunction));
  VELMORA_NAPI_CALL(napi_set_named_property(env, sessionClass, "copy", copyFunction));
  // Symbol.for(kSymbolKey) as the key.
  napi_value global = nullptr;
  napi_value symbolClass = nullptr;
  napi_value symbolFor = nullptr;
  napi_value description = nullptr;
  napi_value key = nullptr;
  VELMORA_NAPI_CALL(napi_get_global(env, &global));
  VELMORA_NAPI_CALL(napi_get_named_property(env, global, "Symbol", &symbolClass));
  VELMORA_NAPI_CALL(napi_get_named_property(env, symbolClass, "for", &symbolFor));
  VELMORA_NAPI_CALL(napi_create_string_utf8(env, kSymbolKey.data(), kSymbolKey.size(), &description));
  VELMORA_NAPI_CALL(napi_call_function(env, symbolClass, symbolFor, 1, &description, &key));
  VELMORA_NAPI_CALL(napi_set_property(env, exports, key, sessionClass));
  return {};
}

}  // namespace velmora

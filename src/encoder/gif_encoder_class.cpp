/*
 * Exposes a GIF encoder to JavaScript as a Node-API class whose native state is a WrappedEncoder
 * block hung on each instance. The constructor checks its arguments, fills the settings and wraps
 * the block. After that, the setters change those settings and addFrame queues references to pixel
 * buffers. Both finish variants read their options into a FinishRequest and pass it with the same
 * Encoder to finishEncoder. Each of these methods unwraps `this` before it reads any argument, and
 * reports trouble as a Failure returned through guardMember. The finalizer releases whatever frame
 * references are still queued and frees the block.
 */
#include <algorithm>
#include <cmath>
#include <array>
#include <cstring>
#include <memory>
#include <string_view>

#include "binding/napi_edge.h"
#include "binding/options.h"
#include "encoder/encoder.h"

namespace velmora {
namespace {

// Upper bound for width, height, frame rate and repeat, which arrive as 32-bit numbers and are
// stored in 16 bits.
constexpr std::uint32_t kMaxU16 = 65535;
constexpr std::string_view kClassName = "GIFEncoder";
constexpr std::string_view kWithoutNewMessage =
    "Class constructor GIFEncoder cannot be invoked without 'new'";
constexpr std::string_view kTypeMismatchMessage =
    "Invalid argument, velmora_napi_gif_encoder::encoder::Encoder on unwrap is not the type of "
    "wrapped object";

// Identifies our block behind napi_wrap: the wrap key is shared by every
// addon of the process, so an object wrapped by another one unwraps too.
constexpr std::array<std::uint8_t, 16> kEncoderTag = {0x76, 0x65, 0x6c, 0x6d, 0x6f, 0x72,
                                                      0x61, 0x2e, 0x45, 0x6e, 0x63, 0x6f,
                                                      0x64, 0x65, 0x72, 0x31};

// The block handed to napi_wrap. The tag has to stay the first member, because unwrapEncoder
// compares the leading bytes of the block before it knows what the block is.
struct WrappedEncoder {
  std::array<std::uint8_t, 16> tag = kEncoderTag;
  Encoder encoder;
};

Failure tooLarge() { return failureFromEncodeError(EncodeError::of(EncodeErrorKind::ArgumentTooLarge)); }
Failure tooSmall() { return failureFromEncodeError(EncodeError::of(EncodeErrorKind::ArgumentTooSmall)); }

// Narrows without wrapping round: 65535 passes unchanged, while 65536, which a bare cast would
// turn into 0, becomes the too-large failure.
Result<std::uint16_t, Failure> checkU16(std::uint32_t value) {
  if (value > kMaxU16) return fail(tooLarge());
  return static_cast<std::uint16_t>(value);
}

Result<napi_value, Failure> jsUndefined(napi_env env) {
  napi_value undefined = nullptr;
  VELMORA_NAPI_CALL(napi_get_undefined(env, &undefined));
  return undefined;
}

// Turns a JavaScript object into the Encoder inside its block. The pointer is borrowed: the block
// belongs to the wrapped object and goes when finalizeEncoder runs, so it must not be kept beyond
// the object's life.
Result<Encoder*, Failure> unwrapEncoder(napi_env env, napi_value thisValue) {
  void* block = nullptr;
  VELMORA_NAPI_CALL(napi_unwrap(env, thisValue, &block));
  // The null test has to come first, since memcmp may not be given a null pointer. The cast below
  // is made only once the tag has matched.
  if (block == nullptr || std::memcmp(block, kEncoderTag.data(), kEncoderTag.size()) != 0)
    return fail(Failure{Status::InvalidArg, std::string(kTypeMismatchMessage)});
  return &static_cast<WrappedEncoder*>(block)->encoder;
}

// What addFrame and the setters share: the borrowed encoder and two argument handles, which are
// valid only during the current native call.
struct MethodCall {
  Encoder* encoder;
  napi_value argument;  // undefined when not given
  napi_value options;   // the slot after the argument; undefined when not given
};

// Reads two slots and unwraps `this` before anything looks at the arguments.
Result<MethodCall, Failure> openMethodCall(napi_env env, napi_callback_info info) {
  std::size_t argc = 2;
  napi_value args[2] = {};
  napi_value thisValue = nullptr;
  // Node-API fills slots beyond the arguments actually passed with undefined, so both entries of
  // args can be read whatever the caller gave.
  VELMORA_NAPI_CALL(napi_get_cb_info(env, info, &argc, args, &thisValue, nullptr));
  Result<Encoder*, Failure> encoder = unwrapEncoder(env, thisValue);
  if (!encoder) return fail(std::move(encoder).error());
  return MethodCall{encoder.value(), args[0], args[1]};
}

// The constructor's options, read into a copy of the settings.
Result<void, Failure> readEncoderOptions(napi_env env, napi_value options, EncodeSettings& settings) {
  // Options that are absent leave the matching field as it was, so the defaults of EncodeSettings
  // survive. A failure part way leaves earlier fields already changed, which is harmless in
  // construct because it drops its local settings then.
  VELMORA_TRY_ASSIGN(given, isOptionsObject(env, options));
  if (!given) return {};
  // This list has to agree with the reads below: a new option needs its name here as well as its
  // own read.
  VELMORA_TRY(checkOptionKeys(env, options,
                              {"transparency", "alphaThreshold", "optimize", "quantizer", "colors", "dither",
                               "lossy", "maxBytes"}));
  VELMORA_TRY_ASSIGN(transparency, readChoice(env, options, "transparency", {"first", "exact"}));
  // readChoice yields the position in the list, so 0 is "first" and 1 is "exact". Reordering the
  // names would swap the modes.
  if (transparency) settings.transparency = *transparency == 1 ? TransparencyMode::Exact : TransparencyMode::First;
  VELMORA_TRY_ASSIGN(threshold, readNumber(env, options, "alphaThreshold", 0, 255, true));
  // The bounds 0 to 255 given to readNumber are what make this narrowing fit; widening them means
  // widening the field too.
  if (threshold) settings.alphaThreshold = static_cast<std::uint8_t>(*threshold);
  VELMORA_TRY_ASSIGN(optimize, readBoolean(env, options, "optimize"));
  if (optimize) settings.optimize = *optimize;
  VELMORA_TRY_ASSIGN(quantizer, readChoice(env, options, "quantizer", {"neuquant", "quality"}));
  if (quantizer) settings.quantizer = *quantizer == 1 ? QuantizerKind::Quality : QuantizerKind::NeuQuant;
  VELMORA_TRY_ASSIGN(colors, readNumber(env, options, "colors", 2, 256, true));
  // Sixteen bits are needed because the upper bound, 256, is one more than a byte can hold.
  if (colors) settings.colors = static_cast<std::uint16_t>(*colors);
  VELMORA_TRY_ASSIGN(dither, readChoice(env, options, "dither", {"none", "ordered", "floyd-steinberg"}));
  // The list position is cast straight to the enum, so the order of the names must match the
  // numeric values of DitherKind.
  if (dither) settings.dither = static_cast<DitherKind>(*dither);
  VELMORA_TRY_ASSIGN(lossy, readNumber(env, options, "lossy", 0, 100, true));
  if (lossy) settings.lossy = static_cast<std::uint8_t>(*lossy);
  // Up to 2^53 - 1, the largest integer a number holds exactly.
  VELMORA_TRY_ASSIGN(maxBytes, readNumber(env, options, "maxBytes", 1, 9007199254740991.0, true));
  if (maxBytes) settings.maxBytes = static_cast<std::uint64_t>(*maxBytes);
  return {};
}

// addFrame's options: the frame's own delay in milliseconds, kept as the
// nearest hundredth of a second, halves up.
Result<std::optional<std::uint16_t>, Failure> readFrameDelay(napi_env env, napi_value options) {
  VELMORA_TRY_ASSIGN(given, isOptionsObject(env, options));
  if (!given) return std::optional<std::uint16_t>();
  VELMORA_TRY(checkOptionKeys(env, options, {"delay"}));
  // The upper bound is the largest delay that still fits: 655350 / 10 + 0.5 is 65535.5, whose
  // floor is 65535. Fractions of a millisecond are allowed, as the last argument differs from the
  // whole-number options above.
  VELMORA_TRY_ASSIGN(milliseconds, readNumber(env, options, "delay", 0, 655350, false));
  if (!milliseconds) return std::optional<std::uint16_t>();
  // For example, 25 ms gives 2.5 + 0.5 and is kept as 3, 24 ms gives 2.9 and is kept as 2, and
  // anything below 5 ms becomes 0.
  return std::optional(static_cast<std::uint16_t>(std::floor(*milliseconds / 10 + 0.5)));
}

// Collects signal and onProgress as plain handles, which last only as long as the native call;
// work that outlives the call needs references of its own.
Result<FinishRequest, Failure> readFinishOptions(napi_env env, napi_value options, bool toBuffer) {
  FinishRequest request;
  request.toBuffer = toBuffer;
  VELMORA_TRY_ASSIGN(given, isOptionsObject(env, options));
  // finish has always ignored its arguments: other keys still are.
  if (!given) return request;
  VELMORA_TRY_ASSIGN(signal, optionValue(env, options, "signal"));
  if (signal) {
    napi_value global = nullptr;
    napi_value signalClass = nullptr;
    VELMORA_NAPI_CALL(napi_get_global(env, &global));
    VELMORA_NAPI_CALL(napi_get_named_property(env, global, "AbortSignal", &signalClass));
    VELMORA_TRY_ASSIGN(classType, typeOf(env, signalClass));
    bool isSignal = false;
    VELMORA_TRY_ASSIGN(signalType, typeOf(env, *signal));
    // napi_instanceof throws when its right side is not a function, so a runtime without a global
    // AbortSignal must not reach it. There isSignal stays false and any signal given is refused.
    if (classType == napi_function && signalType == napi_object) {
      VELMORA_NAPI_CALL(napi_instanceof(env, *signal, signalClass, &isSignal));
    }
    if (!isSignal) return fail(invalidOption("signal must be an AbortSignal"));
    request.signal = *signal;
  }
  VELMORA_TRY_ASSIGN(onProgress, optionValue(env, options, "onProgress"));
  if (onProgress) {
    VELMORA_TRY_ASSIGN(type, typeOf(env, *onProgress));
    if (type != napi_function) return fail(invalidOption("onProgress must be a function"));
    request.onProgress = *onProgress;
  }
  return request;
}

void finalizeEncoder(napi_env env, void* data, void*) {
  // Takes ownership back from the wrap first, so the block is freed on leaving the function, after
  // its frame references have been released.
  std::unique_ptr<WrappedEncoder> block(static_cast<WrappedEncoder*>(data));
  guardSilent("the GIFEncoder finaliser", [&] {
    // Frames that no finish took; nobody is left to hear of a failure.
    (void)releaseFrameRefs(env, block->encoder.frames);
  });
}

napi_value construct(napi_env env, napi_callback_info info) {
  return guardMember(env, "the GIFEncoder constructor", [&]() -> Result<napi_value, Failure> {
    napi_value newTarget = nullptr;
    VELMORA_NAPI_CALL(napi_get_new_target(env, info, &newTarget));
    // Deno's Node-API gives a call without `new` the value undefined, not none.
    napi_valuetype targetType = napi_undefined;
    // targetType starts as undefined, so a null new target and an undefined one both fail the
    // single check below.
    if (newTarget != nullptr) VELMORA_NAPI_CALL(napi_typeof(env, newTarget, &targetType));
    if (targetType != napi_function) return fail(Failure{Status::InvalidArg, std::string(kWithoutNewMessage)});

    std::size_t argc = 4;
    napi_value args[4] = {};
    napi_value thisValue = nullptr;
    VELMORA_NAPI_CALL(napi_get_cb_info(env, info, &argc, args, &thisValue, nullptr));
    Result<std::uint32_t, Failure> width = readUint32(env, args[0]);
    if (!width) return fail(std::move(width).error());
    Result<std::uint32_t, Failure> height = readUint32(env, args[1]);
    if (!height) return fail(std::move(height).error());
    // Tested after both numbers are read, so an unreadable height is reported ahead of a width
    // that is too large. It also makes the two casts below lossless.
    if (width.value() > kMaxU16 || height.value() > kMaxU16) return fail(tooLarge());
    Result<std::string, Failure> path = readString(env, args[2]);
    if (!path) return fail(std::move(path).error());
    EncodeSettings settings;
    settings.width = static_cast<std::uint16_t>(width.value());
    settings.height = static_cast<std::uint16_t>(height.value());
    VELMORA_TRY(readEncoderOptions(env, args[3], settings));

    // Allocated once every argument has passed, so the instance never gets a half-configured
    // encoder.
    auto block = std::make_unique<WrappedEncoder>();
    block->encoder.settings = settings;
    block->encoder.path = std::move(path).value();
    // On failure (an object already wrapped) the block is still ours and freed here.
    VELMORA_NAPI_CALL(napi_wrap(env, thisValue, block.get(), finalizeEncoder, nullptr, nullptr));
    // From here the wrapped object owns the block and finalizeEncoder frees it; without the
    // release it would be freed twice.
    block.release();
    return jsUndefined(env);
  });
}

// Queues one frame by reference. Buffer and options are both checked before the queue is touched,
// so a refused call leaves the frames as they were.
napi_value addFrame(napi_env env, napi_callback_info info) {
  return guardMember(env, "GIFEncoder.addFrame", [&]() -> Result<napi_value, Failure> {
    Result<MethodCall, Failure> call = openMethodCall(env, info);
    if (!call) return fail(std::move(call).error());
    // Only checked here: finish reads the bytes.
    VELMORA_TRY(readBuffer(env, call.value().argument));
    VELMORA_TRY_ASSIGN(delay, readFrameDelay(env, call.value().options));
    std::vector<FrameBufferRef>& frames = call.value().encoder->frames;
    // Grow first, doubling, so the append after the reference exists cannot fail.
    if (frames.size() == frames.capacity()) frames.reserve(std::max<std::size_t>(8, 2 * frames.size()));
    napi_ref reference = nullptr;
    // A count of 1 makes the reference strong, keeping the buffer alive until it is released. The
    // bytes are not copied here, so changes made to the buffer before finish reads it count.
    VELMORA_NAPI_CALL(napi_create_reference(env, call.value().argument, 1, &reference));
    frames.push_back(FrameBufferRef{reference, 1, delay});
    return jsUndefined(env);
  });
}

enum class Setting : std::uint8_t { FrameRate, SampleFactor, Repeat };

// Range rules per setting: frame rate takes 1 to 65535, sample factor any non-zero 32-bit value,
// and repeat 0 to 65535. The field is written after its check, so a refused value leaves the old
// one in place.
Result<void, Failure> applySetting(Encoder& encoder, Setting setting, std::uint32_t value) {
  switch (setting) {
    case Setting::FrameRate: {
      if (value == 0) return fail(tooSmall());
      Result<std::uint16_t, Failure> rate = checkU16(value);
      if (!rate) return fail(std::move(rate).error());
      encoder.settings.frameRate = rate.value();
      return {};
    }
    case Setting::SampleFactor:
      if (value == 0) return fail(tooSmall());
      encoder.settings.sampleFactor = value;
      return {};
    case Setting::Repeat: {
      Result<std::uint16_t, Failure> repeat = checkU16(value);
      if (!repeat) return fail(std::move(repeat).error());
      encoder.settings.repeat = repeat.value();
      return {};
    }
  }
  // The three cases above all return; this keeps the function from running off its end for a value
  // outside the enum.
  return {};
}

// One callback per setting: the template argument tells the instances apart, so the property
// descriptors need no data pointer.
template <Setting setting>
napi_value setter(napi_env env, napi_callback_info info) {
  return guardMember(env, "a GIFEncoder setter", [&]() -> Result<napi_value, Failure> {
    Result<MethodCall, Failure> call = openMethodCall(env, info);
    if (!call) return fail(std::move(call).error());
    Result<std::uint32_t, Failure> value = readUint32(env, call.value().argument);
    if (!value) return fail(std::move(value).error());
    VELMORA_TRY(applySetting(*call.value().encoder, setting, value.value()));
    return jsUndefined(env);
  });
}

template <bool toBuffer>
napi_value finish(napi_env env, napi_callback_info info) {
  return guardMember(env, "GIFEncoder.finish", [&]() -> Result<napi_value, Failure> {
    // Options are the first argument here, not the second as in addFrame, which is why
    // openMethodCall is not used.
    std::size_t argc = 1;
    napi_value options = nullptr;
    napi_value thisValue = nullptr;
    VELMORA_NAPI_CALL(napi_get_cb_info(env, info, &argc, &options, &thisValue, nullptr));
    Result<Encoder*, Failure> encoder = unwrapEncoder(env, thisValue);
    if (!encoder) return fail(std::move(encoder).error());
    // napi_get_cb_info has replaced argc with the number of arguments passed, so 0 means finish
    // was called with none.
    VELMORA_TRY_ASSIGN(request, readFinishOptions(env, argc > 0 ? options : nullptr, toBuffer));
    return finishEncoder(env, *encoder.value(), request);
  });
}

// Without napi_static in the attributes the method lands on the prototype. Configurable and
// writable let script code later replace or remove it there.
constexpr napi_property_descriptor method(const char* name, napi_callback callback) {
  return {name, nullptr, callback, nullptr, nullptr, nullptr,
          static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable),
          nullptr};
}

}  // namespace

// Returns a copy of the settings as they stand now, so later setter calls on the encoder do not
// show in it. An object that is not one of our encoders gives the type-mismatch failure.
Result<EncodeSettings, Failure> settingsOfEncoder(napi_env env, napi_value encoder) {
  VELMORA_TRY_ASSIGN(unwrapped, unwrapEncoder(env, encoder));
  return unwrapped->settings;
}

// Builds the class and puts it on exports. Names and callbacks are paired here alone, so a new
// method needs its entry in this table.
Result<void, Failure> defineGifEncoderClass(napi_env env, napi_value exports) {
  const napi_property_descriptor methods[] = {
      method("addFrame", addFrame),
      method("setFrameRate", setter<Setting::FrameRate>),
      method("setSampleFactor", setter<Setting::SampleFactor>),
      method("setRepeat", setter<Setting::Repeat>),
      method("finish", finish<false>),
      // Moved off this prototype by the package's entry, which keeps the
      // class's own five methods as they are.
      method("finishToBuffer", finish<true>),
  };
  napi_value gifEncoderClass = nullptr;
  VELMORA_NAPI_CALL(napi_define_class(env, kClassName.data(), kClassName.size(), construct, nullptr,
                                      std::size(methods), methods, &gifEncoderClass));
  VELMORA_NAPI_CALL(napi_set_named_property(env, exports, "GIFEncoder", gifEncoderClass));
  return {};
}

}  // namespace velmora

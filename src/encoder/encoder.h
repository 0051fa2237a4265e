// The native Encoder behind each GIFEncoder object, and the class itself.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "base/result.h"
#include "base/settings.h"

namespace velmora {

// One added frame: the reference keeps the Buffer alive. Its bytes are read
// again at finish, not kept from addFrame: the Buffer's memory may have been
// detached or transferred in between.
struct FrameBufferRef {
  napi_ref buffer = nullptr;
  std::uint32_t refCount = 1;
  std::optional<std::uint16_t> delay;  // hundredths of a second, from addFrame's options
};

struct FinishChain;

struct Encoder {
  EncodeSettings settings;
  std::string path;
  std::vector<FrameBufferRef> frames;
  // Runs this encoder's finish works one after another; made by the first finish.
  std::shared_ptr<FinishChain> finishChain;
};

// Defines GIFEncoder and sets it on `exports`.
Result<void, Failure> defineGifEncoderClass(napi_env env, napi_value exports);

// The settings of a GIFEncoder object, as its constructor and setters left them.
Result<EncodeSettings, Failure> settingsOfEncoder(napi_env env, napi_value encoder);

// Defines the stream session class that lib/stream.js drives and sets it on `exports`.
Result<void, Failure> defineStreamSessionClass(napi_env env, napi_value exports);

// What a `finish` or `finishToBuffer` call asks for beyond the design's finish.
struct FinishRequest {
  bool toBuffer = false;
  napi_value signal = nullptr;      // an AbortSignal, or null
  napi_value onProgress = nullptr;  // a function, or null
};

// `finish` after the unwrap: queues the work and yields its promise.
Result<napi_value, Failure> finishEncoder(napi_env env, Encoder& encoder, const FinishRequest& request);

// Deletes every reference, going on after a failing call; yields the first failure.
Result<void, Failure> releaseFrameRefs(napi_env env, std::vector<FrameBufferRef>& frames);

}  // namespace velmora

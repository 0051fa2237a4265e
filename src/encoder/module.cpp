// The module entry, the shared object's only exported symbol. Runs once per
// environment (the main thread and each worker thread that loads the module).
#include <node_api.h>

#include "binding/napi_edge.h"
#include "encoder/encoder.h"

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  (void)velmora::guardMember(env, "the module entry", [&]() -> velmora::Result<napi_value, velmora::Failure> {
    VELMORA_TRY(velmora::defineGifEncoderClass(env, exports));
    VELMORA_TRY(velmora::defineStreamSessionClass(env, exports));
    return exports;
  });
  return exports;
}

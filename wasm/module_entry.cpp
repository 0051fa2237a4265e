// emnapi looks for the module entry under the names a WebAssembly module
// exports (napi_register_wasm_v1) and asks for the Node-API version the
// module was built against; the native builds' entry is the same function.
#include <node_api.h>

#include "base/thread_pool.h"

extern "C" napi_value napi_register_module_v1(napi_env env, napi_value exports);

extern "C" __attribute__((used, visibility("default"))) napi_value napi_register_wasm_v1(napi_env env,
                                                                                        napi_value exports) {
  return napi_register_module_v1(env, exports);
}

extern "C" __attribute__((used, visibility("default"))) int32_t node_api_module_get_api_version_v1() {
  return NAPI_VERSION;
}

// Creates the thread pool, whose threads are Workers that take a while to
// boot, so that the loader can start them while frames are still added.
extern "C" __attribute__((used, visibility("default"))) void velmora_start_threads() {
  (void)velmora::ThreadPool::shared();
}

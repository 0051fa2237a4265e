// emnapi looks for the module entry under the names a WebAssembly module
// exports (napi_register_wasm_v1) and asks for the Node-API version the
// module was built against; the native builds' entry is the same function.
#include <node_api.h>

extern "C" napi_value napi_register_module_v1(napi_env env, napi_value exports);

extern "C" __attribute__((used, visibility("default"))) napi_value napi_register_wasm_v1(napi_env env,
                                                                                        napi_value exports) {
  return napi_register_module_v1(env, exports);
}

extern "C" __attribute__((used, visibility("default"))) int32_t node_api_module_get_api_version_v1() {
  return NAPI_VERSION;
}

# The WebAssembly module (included by CMakeLists.txt when the toolchain is
# cmake/wasm32-emscripten.cmake): the addon's layers and emnapi's
# multi-threaded Node-API, linked to velmora_gif_encoder.js (a factory,
# -sMODULARIZE), its .wasm and the .worker.js its threads start from.
# emnapi comes pinned from wasm/package.json (VELMORA_EMNAPI_DIR).
set(VELMORA_EMNAPI_DIR ${CMAKE_CURRENT_LIST_DIR}/node_modules/emnapi CACHE PATH "emnapi's package folder")
if(NOT EXISTS ${VELMORA_EMNAPI_DIR}/dist/library_napi.js)
  message(FATAL_ERROR "no emnapi in ${VELMORA_EMNAPI_DIR}: npm ci --prefix wasm")
endif()

# emnapi's C side, built here with our compiler and flags (its prebuilt
# libraries come from a newer clang): async work and thread-safe functions
# over its small port of libuv's thread pool.
enable_language(C)
set(emnapi_src ${VELMORA_EMNAPI_DIR}/src)
# Without threads, emnapi's JavaScript runs async work and thread-safe
# functions on the one thread.
set(emnapi_sources
  ${emnapi_src}/js_native_api.c ${emnapi_src}/node_api.c ${emnapi_src}/async_cleanup_hook.c
  ${emnapi_src}/async_context.c ${emnapi_src}/wasi_wait.c ${emnapi_src}/uv/uv-common.c
  ${emnapi_src}/uv/threadpool.c ${emnapi_src}/uv/unix/loop.c ${emnapi_src}/uv/unix/posix-hrtime.c
  ${emnapi_src}/uv/unix/thread.c ${emnapi_src}/uv/unix/async.c ${emnapi_src}/uv/unix/core.c)
if(VELMORA_WASM_THREADS)
  list(APPEND emnapi_sources ${emnapi_src}/async_work.c ${emnapi_src}/threadsafe_function.c)
endif()
add_library(velmora_emnapi STATIC ${emnapi_sources})
target_include_directories(velmora_emnapi PUBLIC ${VELMORA_EMNAPI_DIR}/include/node)
target_compile_definitions(velmora_emnapi PUBLIC BUILDING_NODE_EXTENSION)

file(GLOB encoder_sources CONFIGURE_DEPENDS src/encoder/*.cpp)
add_executable(velmora_gif_encoder ${encoder_sources} ${CMAKE_CURRENT_LIST_DIR}/module_entry.cpp)
target_link_libraries(velmora_gif_encoder PRIVATE velmora_binding velmora_finish velmora_emnapi)
set_target_properties(velmora_gif_encoder PROPERTIES SUFFIX ".js")
set(velmora_wasm_exports _malloc _free _napi_register_wasm_v1 _node_api_module_get_api_version_v1 _velmora_start_threads)
list(JOIN velmora_wasm_exports "," velmora_wasm_exports)
target_link_options(velmora_gif_encoder PRIVATE
  -sMODULARIZE=1 -sEXPORT_NAME=createVelmoraGifEncoder
  -sENVIRONMENT=web,worker,node
  -sALLOW_MEMORY_GROWTH=1 -sINITIAL_MEMORY=32MB -sMAXIMUM_MEMORY=2GB
  # A library must leave the host's process handlers alone.
  -sNODEJS_CATCH_EXIT=0 -sNODEJS_CATCH_REJECTION=0
  -sEXPORTED_FUNCTIONS=[${velmora_wasm_exports}]
  -sEXPORTED_RUNTIME_METHODS=[emnapiInit,ENV]
  --js-library=${CMAKE_CURRENT_LIST_DIR}/emscripten_compat.js
  --js-library=${VELMORA_EMNAPI_DIR}/dist/library_napi.js)
if(VELMORA_WASM_THREADS)
  # Threads are Workers started when a finish first needs them, not at load.
  target_link_options(velmora_gif_encoder PRIVATE
    -sPTHREAD_POOL_SIZE=0 -sPTHREAD_POOL_SIZE_STRICT=0 -sDEFAULT_PTHREAD_STACK_SIZE=2MB)
endif()
set_target_properties(velmora_gif_encoder PROPERTIES LINK_DEPENDS
  "${CMAKE_CURRENT_LIST_DIR}/emscripten_compat.js;${VELMORA_EMNAPI_DIR}/dist/library_napi.js")

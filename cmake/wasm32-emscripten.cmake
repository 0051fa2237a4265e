# WebAssembly: Debian's emscripten (3.1.6) through its own CMake platform
# file, every object built for shared memory (-pthread) unless
# VELMORA_WASM_THREADS is OFF, with
# 128-bit SIMD for the compiler's vectoriser and C++ exceptions caught by
# emscripten's JavaScript-based scheme (wasm exceptions with threads fail in
# this release). scripts/prebuild.sh wasm32 uses it.
find_program(velmora_emcc emcc REQUIRED)
get_filename_component(velmora_emscripten_root ${velmora_emcc} REALPATH)
get_filename_component(velmora_emscripten_root ${velmora_emscripten_root} DIRECTORY)
include(${velmora_emscripten_root}/cmake/Modules/Platform/Emscripten.cmake)

# VELMORA_WASM_THREADS=OFF: the build for hosts without shared memory (pages
# that are not cross-origin isolated, edge runtimes), on one thread.
if(NOT DEFINED VELMORA_WASM_THREADS)
  set(VELMORA_WASM_THREADS ON)
endif()
set(velmora_wasm_flags "-msimd128 -sDISABLE_EXCEPTION_CATCHING=0")
if(VELMORA_WASM_THREADS)
  string(PREPEND velmora_wasm_flags "-pthread ")
endif()
set(CMAKE_C_FLAGS_INIT "${velmora_wasm_flags}")
set(CMAKE_CXX_FLAGS_INIT "${velmora_wasm_flags}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${velmora_wasm_flags}")

# WebAssembly with threads: Debian's emscripten (3.1.6) through its own CMake
# platform file, every object built for shared memory (-pthread), with
# 128-bit SIMD for the compiler's vectoriser and C++ exceptions caught by
# emscripten's JavaScript-based scheme (wasm exceptions with threads fail in
# this release). scripts/prebuild.sh wasm32 uses it.
find_program(velmora_emcc emcc REQUIRED)
get_filename_component(velmora_emscripten_root ${velmora_emcc} REALPATH)
get_filename_component(velmora_emscripten_root ${velmora_emscripten_root} DIRECTORY)
include(${velmora_emscripten_root}/cmake/Modules/Platform/Emscripten.cmake)

set(velmora_wasm_flags "-pthread -msimd128 -sDISABLE_EXCEPTION_CATCHING=0")
set(CMAKE_C_FLAGS_INIT "${velmora_wasm_flags}")
set(CMAKE_CXX_FLAGS_INIT "${velmora_wasm_flags}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${velmora_wasm_flags}")

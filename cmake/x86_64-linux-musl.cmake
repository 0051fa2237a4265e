# Cross build for x86-64 Linux with musl (Alpine); statically linked executables run here natively with the pinned zig toolchain (cmake/zig.cmake).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VELMORA_ZIG_TARGET x86_64-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)

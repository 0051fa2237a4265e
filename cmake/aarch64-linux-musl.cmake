# Cross build for 64-bit ARM Linux with musl; executables run under qemu-aarch64 with the pinned zig toolchain (cmake/zig.cmake).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VELMORA_ZIG_TARGET aarch64-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)

# Lets gtest_discover_tests and ctest run the (static) test binary.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)

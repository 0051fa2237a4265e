# Cross build for 64-bit ARM macOS 11.0 and later with the pinned zig toolchain (cmake/zig.cmake).
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(VELMORA_ZIG_TARGET aarch64-macos.11.0)
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "" FORCE)
set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)

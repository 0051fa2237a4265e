# Cross build for x86-64 macOS 10.15 and later with the pinned zig toolchain (cmake/zig.cmake).
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VELMORA_ZIG_TARGET x86_64-macos.10.15)
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "" FORCE)
set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)

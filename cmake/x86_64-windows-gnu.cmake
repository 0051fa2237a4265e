# Cross build for x86-64 Windows (MinGW ABI, static C++ runtime); executables run under wine with the pinned zig toolchain (cmake/zig.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(VELMORA_ZIG_TARGET x86_64-windows-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)

# Lets gtest_discover_tests and ctest run the test binary (WINEPREFIX and
# WINEDEBUG=-all from the caller, as scripts/cross-native-test.sh sets them).
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)

# Cross build for 32-bit ARM (armv7-a, hard-float) with Debian's
# g++-arm-linux-gnueabihf; binaries run under qemu-arm with the cross sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# -Wno-restrict: GCC 12's false positive inside std::string's operator+
# (GCC bug 105329), seen only in this target's libstdc++ inlining.
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard -Wno-restrict")

set(VELMORA_ARM_SYSROOT /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH ${VELMORA_ARM_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Lets gtest_discover_tests and ctest run the test binary.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${VELMORA_ARM_SYSROOT})

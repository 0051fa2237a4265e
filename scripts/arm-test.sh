#!/usr/bin/env bash
# Cross-compiles the core and its native tests for 32-bit ARM (armv7-a,
# hard-float) and runs them under qemu-arm, where size_t is 32 bits wide.
# Needs: g++-arm-linux-gnueabihf qemu-user googletest.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
sysroot=/usr/arm-linux-gnueabihf
arm_run=(qemu-arm -L "$sysroot")

cmake -S . -B build/arm \
  -DCMAKE_TOOLCHAIN_FILE=cmake/armv7-linux-gnueabihf.cmake \
  -DVELMORA_GTEST_SOURCE_DIR=/usr/src/googletest \
  -DVELMORA_BUILD_BENCH=OFF -DVELMORA_WERROR=ON >/dev/null
cmake --build build/arm -j"$jobs"

"${arm_run[@]}" build/arm/native_tests --gtest_brief=1

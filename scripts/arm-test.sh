#!/usr/bin/env bash
# Cross-compiles the core and its native tests for 32-bit ARM (armv7-a,
# hard-float) and runs them under qemu-arm, where size_t is 32 bits wide; then
# writes the fixed GIF corpus with both the armv7 and the x86-64 build and
# checks that the files are byte-identical (and that an independent decoder
# reads them).
# Needs: g++-arm-linux-gnueabihf qemu-user googletest python3-pil.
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

cmake -S . -B build/native -DVELMORA_WERROR=ON >/dev/null
cmake --build build/native -j"$jobs" --target gif_corpus
rm -rf build/corpus && mkdir -p build/corpus/x86-64 build/corpus/armv7
build/native/gif_corpus build/corpus/x86-64
"${arm_run[@]}" build/arm/gif_corpus build/corpus/armv7
for build in x86-64 armv7; do
  (cd "build/corpus/$build" && sha256sum -- *.gif) >"build/corpus/$build.sha256"
done
/usr/bin/python3 - build/corpus/x86-64/*.gif <<'PY'
import sys
from PIL import Image
for name in sys.argv[1:]:
    with Image.open(name) as gif:
        for frame in range(gif.n_frames):
            gif.seek(frame)
            gif.load()
PY
if ! diff build/corpus/x86-64.sha256 build/corpus/armv7.sha256; then
  echo "GIF corpus differs between x86-64 and armv7" >&2
  exit 1
fi
echo "GIF corpus byte-identical on x86-64 and armv7: $(wc -l <build/corpus/x86-64.sha256) files"
cat build/corpus/x86-64.sha256

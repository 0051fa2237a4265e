#!/usr/bin/env bash
# The whole test suite: native tests (GoogleTest under CTest), then the
# JavaScript tests against the freshly built addon, then the velmora-gif
# command end to end (needs ffmpeg).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build/native -DVELMORA_WERROR=ON >/dev/null
cmake --build build/native -j"$jobs"
ctest --test-dir build/native --output-on-failure -j"$jobs"

npx cmake-js build --log-level warn
shopt -s nullglob
js_tests=(test/js/*.test.js test/cli/*.test.js)
if ((${#js_tests[@]})); then
  node --test --test-concurrency="$jobs" "${js_tests[@]}"
fi

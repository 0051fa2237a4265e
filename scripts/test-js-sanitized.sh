#!/usr/bin/env bash
# The JavaScript suite against an addon built with AddressSanitizer and
# UndefinedBehaviorSanitizer. node itself is not instrumented, so the two
# runtimes are preloaded and leak detection is off (node's own allocations
# would drown the report); every memory error in the addon still aborts.
set -euo pipefail
cd "$(dirname "$0")/.."

npx cmake-js compile --log-level warn -B RelWithDebInfo --out build/sanitize-addon \
  --CDVELMORA_SANITIZE=ON --CDVELMORA_WERROR=ON

asan=$(g++ -print-file-name=libasan.so)
ubsan=$(g++ -print-file-name=libubsan.so)
for runtime in "$asan" "$ubsan"; do
  [[ -f $runtime ]] || { echo "sanitizer runtime not found: $runtime" >&2; exit 1; }
done

export VELMORA_GIF_TEST_ADDON=build/sanitize-addon/RelWithDebInfo/velmora_gif_encoder.node
export LD_PRELOAD="$asan $ubsan"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# The package must really load the instrumented build.
node -e "require('./test/js/addon.js'); const maps = require('fs').readFileSync('/proc/self/maps', 'utf8');
  if (!maps.includes(require('path').resolve(process.env.VELMORA_GIF_TEST_ADDON))) process.exit(1);" ||
  { echo "the tests did not load $VELMORA_GIF_TEST_ADDON" >&2; exit 1; }

jobs=$(nproc 2>/dev/null || echo 2)
node --test --test-concurrency="$jobs" test/js/*.test.js

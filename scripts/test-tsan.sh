#!/usr/bin/env bash
# ThreadSanitizer: the native tests (thread pool, serial-versus-parallel
# identity, finish, and the rest), then the JavaScript suite (worker threads,
# environments, finishes) against a TSan build of the addon. Any report fails
# the run (halt_on_error; TSan exits with 66).
#
# node itself is not instrumented: the runtime is preloaded, and reports whose
# stacks lie wholly inside node, V8 or libuv are suppressed by name in
# scripts/tsan-node.supp (see there). Our code has no suppression.
set -euo pipefail
cd "$(dirname "$0")/.."

tsan=$(g++ -print-file-name=libtsan.so)
[[ -f $tsan ]] || { echo "ThreadSanitizer runtime not found: $tsan" >&2; exit 1; }

# Kernels with more bits of mmap randomisation than this runtime knows place
# mappings where it does not expect them ("unexpected memory mapping"); with
# address randomisation off (inherited by every child) it starts.
probe=$(env LD_PRELOAD="$tsan" node -e 0 2>&1 || true)
if [[ -z ${VELMORA_TSAN_NO_ASLR:-} && $probe == *'unexpected memory mapping'* ]]; then
  echo "TSan cannot start with address randomisation on: running under setarch -R" >&2
  exec env VELMORA_TSAN_NO_ASLR=1 setarch "$(uname -m)" -R bash "$0" "$@"
fi

jobs=$(nproc 2>/dev/null || echo 2)
options="halt_on_error=1:second_deadlock_stack=1"

cmake -S . -B build/tsan -DVELMORA_TSAN=ON -DVELMORA_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORA_BUILD_BENCH=OFF >/dev/null
cmake --build build/tsan -j"$jobs" --target native_tests
TSAN_OPTIONS=$options ctest --test-dir build/tsan --output-on-failure -j"$jobs"

npx cmake-js compile --log-level warn -B RelWithDebInfo --out build/tsan-addon --parallel "$jobs" \
  --CDVELMORA_TSAN=ON --CDVELMORA_WERROR=ON
addon=build/tsan-addon/RelWithDebInfo/velmora_gif_encoder.node

# How the tests are pointed at this build of the addon.
export VELMORA_GIF_TEST_ADDON=$addon
export LD_PRELOAD=$tsan
export TSAN_OPTIONS="$options:suppressions=$PWD/scripts/tsan-node.supp"

# The tests must really load the instrumented build, with the runtime in place.
node -e "require('./test/js/fixtures'); const maps = require('fs').readFileSync('/proc/self/maps', 'utf8');
  if (!maps.includes(require('path').resolve(process.argv[1])) || !maps.includes('libtsan')) process.exit(1);" \
  "$addon" || { echo "the tests did not load $addon under ThreadSanitizer" >&2; exit 1; }

node --test --test-concurrency="$jobs" test/js/*.test.js

#!/usr/bin/env bash
# The WebAssembly build (prebuilds/wasm32/, made by `scripts/prebuild.sh
# wasm32` when missing) against the native addon of this clone:
# - the matrix's GIF set (ci/matrix/corpus.js) and a GIF for every option and
#   each way out (test/wasm/options-corpus.js, with the code and message of
#   each failure): byte-identical to the native addon's, in Node.js with
#   every processor and with one thread, and in Bun and Deno (Deno also with
#   the native addon, and as a project that installed the package) when
#   scripts/matrix.sh has installed them;
# - the Node.js behaviours of test/wasm/*.test.js (loading, memory, exit,
#   fallback, worker threads, an edge-like context), and the JavaScript suite
#   against the WebAssembly build but for the tests of what differs there;
# - the browser entry in headless Chromium (test/wasm/browser-test.js).
# Needs: emscripten, chromium, and the native addon built (npm test builds it).
set -euo pipefail
cd "$(dirname "$0")/.."

[[ -f prebuilds/wasm32/velmora_gif_encoder.wasm ]] || bash scripts/prebuild.sh wasm32
wasm=$PWD/prebuilds/wasm32/velmora_gif_encoder.wasm
out=build/wasm-test
rm -rf "$out"

# write NAME [VAR=VALUE...] RUNTIME...: both GIF sets into $out/NAME.
write() {
  local name=$1
  shift
  mkdir -p "$out/$name/corpus" "$out/$name/options"
  env "$@" ci/matrix/corpus.js "$out/$name/corpus" >/dev/null
  env "$@" test/wasm/options-corpus.js "$out/$name/options" >/dev/null
}
compare() {
  diff -r "$out/native" "$out/$1" >&2 || { echo "wasm-test: $1 differs from the native addon" >&2; exit 1; }
  echo "wasm-test: $1: $(find "$out/$1" -type f | wc -l) files byte-identical to the native addon's"
}

write native node
write wasm-node VELMORA_GIF_TEST_ADDON="$wasm" node
compare wasm-node
write wasm-node-1-thread VELMORA_GIF_TEST_ADDON="$wasm" VELMORA_GIF_NUM_THREADS=1 node
compare wasm-node-1-thread
bun=ci/matrix/node_modules/bun-x64/bin/bun
if [[ -x $bun ]]; then
  write wasm-bun VELMORA_GIF_TEST_ADDON="$wasm" "$bun"
  compare wasm-bun
else
  echo "wasm-test: Bun not run ($bun is installed by scripts/matrix.sh)"
fi
deno=ci/matrix/node_modules/deno-x64/deno
if [[ -x $deno ]]; then
  # Deno reads a .js file as CommonJS inside node_modules, as Node.js does;
  # these scripts of the clone are outside it. A cache of its own: Deno's
  # code cache kept running the module's JavaScript of an earlier build.
  export DENO_DIR=$PWD/$out/deno-cache DENO_NO_UPDATE_CHECK=1 NO_COLOR=1
  deno_run=("$deno" run -A --unstable-detect-cjs)
  write native-deno "${deno_run[@]}"
  compare native-deno
  write wasm-deno VELMORA_GIF_TEST_ADDON="$wasm" "${deno_run[@]}"
  compare wasm-deno
  bash test/wasm/deno-project.sh "$deno" "$out/deno-project"
else
  echo "wasm-test: Deno not run ($deno is installed by scripts/matrix.sh)"
fi

node --test test/wasm/*.test.js

# The JavaScript suite against the threaded build: only the tests of what
# differs there (the README's list under WebAssembly) or of loading a native
# file may fail (Node.js 20's runner cannot leave tests out by name).
differs='^not ok [0-9]+ - (the module exports only GIFEncoder|members throw the stated code|memory that cannot be had'
differs+='|the promise settles in the async context|a source build is taken before)'
VELMORA_GIF_TEST_ADDON="$wasm" node --test --test-concurrency=4 test/js/*.test.js >"$out/js-suite.log" 2>&1 || true
if grep -E '^not ok' "$out/js-suite.log" | grep -Ev "$differs"; then
  echo "wasm-test: the JavaScript suite fails against the WebAssembly build (log: $out/js-suite.log)" >&2
  exit 1
fi
echo "wasm-test: the JavaScript suite against the WebAssembly build:" \
  "$(grep -E '^# (tests|pass) ' "$out/js-suite.log" | tr '\n' ' ')(the others test what differs there)"
node test/wasm/browser-test.js "$out"

#!/usr/bin/env bash
# The WebAssembly build (prebuilds/wasm32/, made by `scripts/prebuild.sh
# wasm32` when missing) against the native addon of this clone:
# - the matrix's GIF set (ci/matrix/corpus.js) and a GIF for every option and
#   each way out (test/wasm/options-corpus.js, with the code and message of
#   each failure): byte-identical to the native addon's, in Node.js with
#   every processor and with one thread, and in Bun when scripts/matrix.sh
#   has installed it;
# - the Node.js behaviours of test/wasm/*.test.js (loading, memory, exit,
#   fallback, worker threads);
# - the browser entry in headless Chromium (test/wasm/browser-test.js).
# Needs: emscripten, chromium, and the native addon built (npm test builds it).
set -euo pipefail
cd "$(dirname "$0")/.."

[[ -f prebuilds/wasm32/velmora_gif_encoder.wasm ]] || bash scripts/prebuild.sh wasm32
wasm=$PWD/prebuilds/wasm32/velmora_gif_encoder.wasm
out=build/wasm-test
rm -rf "$out"

# write NAME RUNTIME [VAR=VALUE...]: both GIF sets into $out/NAME.
write() {
  local name=$1 runtime=$2
  shift 2
  mkdir -p "$out/$name/corpus" "$out/$name/options"
  env "$@" "$runtime" ci/matrix/corpus.js "$out/$name/corpus" >/dev/null
  env "$@" "$runtime" test/wasm/options-corpus.js "$out/$name/options" >/dev/null
}
compare() {
  diff -r "$out/native" "$out/$1" >&2 || { echo "wasm-test: $1 differs from the native addon" >&2; exit 1; }
  echo "wasm-test: $1: $(find "$out/$1" -type f | wc -l) files byte-identical to the native addon's"
}

write native node
write wasm-node node VELMORA_GIF_TEST_ADDON="$wasm"
compare wasm-node
write wasm-node-1-thread node VELMORA_GIF_TEST_ADDON="$wasm" VELMORA_GIF_NUM_THREADS=1
compare wasm-node-1-thread
bun=ci/matrix/node_modules/bun-x64/bin/bun
if [[ -x $bun ]]; then
  write wasm-bun "$bun" VELMORA_GIF_TEST_ADDON="$wasm"
  compare wasm-bun
else
  echo "wasm-test: Bun not run ($bun is installed by scripts/matrix.sh)"
fi

node --test test/wasm/*.test.js
node test/wasm/browser-test.js "$out"

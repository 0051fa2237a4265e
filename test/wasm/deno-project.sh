#!/usr/bin/env bash
# The package as a Deno project has it: installed from its tarball into the
# project's node_modules. One script (test/wasm/deno-project.mjs) writes the
# same GIFs in Node.js and in Deno, through 'npm:velmora-gif-encoder' (the
# prebuilt native binary, with no permission but --allow-read --allow-ffi
# --allow-write) and through 'velmora-gif-encoder/wasm' (the WebAssembly
# build, which reads the pool's variables and the processor count).
# Usage: test/wasm/deno-project.sh DENO FOLDER
set -euo pipefail
cd "$(dirname "$0")/../.."
deno=$(realpath "$1")
dir=$2
[[ -f prebuilds/linux-x64/velmora_gif_encoder.node ]] || bash scripts/prebuild.sh linux-x64
rm -rf "$dir" && mkdir -p "$dir/node_modules/velmora-gif-encoder"
tarball=$(npm pack --ignore-scripts --silent --pack-destination "$dir")
tar -xzf "$dir/$tarball" -C "$dir/node_modules/velmora-gif-encoder" --strip-components=1
echo '{ "dependencies": { "velmora-gif-encoder": "*" } }' >"$dir/package.json"
cp test/wasm/deno-project.mjs "$dir/main.mjs"
cd "$dir"

run_deno() { DENO_DIR=$PWD/deno-cache DENO_NO_UPDATE_CHECK=1 NO_COLOR=1 "$deno" run "$@"; }
node main.mjs velmora-gif-encoder node
picked=$(run_deno --allow-read --allow-ffi --allow-write=. main.mjs npm:velmora-gif-encoder deno-native pick)
[[ $picked == prebuilds/linux-x64/velmora_gif_encoder.node ]] ||
  { echo "deno-project: Deno took $picked, not the prebuilt linux-x64 binary" >&2; exit 1; }
run_deno --allow-read --allow-write=. --allow-env=VELMORA_GIF_NUM_THREADS,VELMORA_GIF_THREADS --allow-sys=cpus \
  main.mjs velmora-gif-encoder/wasm deno-wasm
for name in deno-native deno-wasm; do
  for kind in '' -encode; do
    cmp "node$kind.gif" "$name$kind.gif" || { echo "deno-project: $name$kind.gif differs from Node.js's" >&2; exit 1; }
  done
done
echo "deno-project: Deno $("$deno" --version | head -1 | cut -d' ' -f2), installed package: the prebuilt binary ($picked)" \
  "and the WebAssembly build write Node.js's bytes"

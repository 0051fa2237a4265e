#!/usr/bin/env bash
# Installs the package as a user gets it. npm pack (which builds the prebuilt
# binaries), then:
# - the tarball: all eight prebuilt binaries, no development files, at most
#   6 MB, and no install script;
# - npm install --ignore-scripts of the tarball in an empty directory with no
#   cmake, compiler, make or ninja on PATH: the prebuilt binary loads, the
#   README's usage examples run as written in CommonJS and as an ES module,
#   the velmora-gif command encodes, and an independent decoder reads the GIFs;
# - the same install on a platform without a native prebuilt binary (their
#   folders removed): require takes the WebAssembly build and encodes; with
#   that removed too, require throws the error that names the fix;
# - that fix, `npx velmora-gif-build`, in the project, with the compiler:
#   cmake-js is fetched at its pinned version and the addon is built and
#   loaded from build/Release; then the same by `node .../lib/install.js`.
# Prints the tarball's size and the install times.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
npm_quiet=(--no-audit --no-fund --loglevel=error)

tarball="$work/$(cd "$repo" && npm pack --silent --pack-destination "$work" | tail -n 1)"
listing=$(tar -tzf "$tarball")
for target in linux-x64 linux-arm64 linux-arm linux-x64-musl linux-arm64-musl win32-x64 darwin-x64 darwin-arm64; do
  grep -qx "package/prebuilds/$target/velmora_gif_encoder.node" <<<"$listing" ||
    { echo "the tarball has no prebuilt binary for $target" >&2; exit 1; }
done
for file in prebuilds/wasm32/velmora_gif_encoder.{js,wasm,worker.js} prebuilds/wasm32/emnapi-runtime.js \
  prebuilds/wasm32-single/velmora_gif_encoder.{js,wasm} prebuilds/wasm32-single/emnapi-runtime.js \
  wasm/{index.js,index.mjs,load.js,async-work.js,thread.cjs,browser.mjs,browser.d.mts,browser-worker.js,buffer.js}; do
  grep -qx "package/$file" <<<"$listing" || { echo "the tarball has no $file" >&2; exit 1; }
done
size=$(stat -c %s "$tarball")
((size <= 6 * 1024 * 1024)) || { echo "the tarball is $size bytes, over 6 MB" >&2; exit 1; }
# No lifecycle script a package manager would run at install (pnpm 10 and
# npm 11 skip them unless allowed).
tar -xzOf "$tarball" package/package.json | node -e '
  const { scripts = {} } = JSON.parse(require("fs").readFileSync(0, "utf8"));
  const run = ["preinstall", "install", "postinstall", "prepare"].filter((name) => name in scripts);
  if (run.length) { console.error(`the package runs ${run.join(", ")} at install`); process.exit(1); }'
if grep -qx package/binding.gyp <<<"$listing"; then echo "binding.gyp makes npm run node-gyp at install" >&2; exit 1; fi
# A source build on Windows needs the one file of cmake/ that the package
# carries; the rest is for development (examples/ ships: the README points to it).
if grep -E '^package/(test|bench|fuzz|ci|scripts|build|portable|cmake)/' <<<"$listing" |
  grep -vx 'package/cmake/napi_host_imports\.cmake'; then
  echo "the tarball carries development files" >&2
  exit 1
fi
# The queue example's own packages (npm ci --prefix examples/queue) stay home.
if grep -q '/node_modules/' <<<"$listing"; then
  echo "the tarball carries a node_modules folder" >&2
  exit 1
fi
echo "pack-test: $(basename "$tarball"): $size bytes packed, $(wc -l <<<"$listing") files"

# A PATH with everything of this one but the build tools.
nocc="$work/path-without-compiler"
mkdir -p "$nocc"
IFS=: read -ra path_dirs <<<"$PATH"
for dir in "${path_dirs[@]}"; do
  for exe in "$dir"/*; do
    name=${exe##*/}
    [[ -x $exe && ! -d $exe && ! -e $nocc/$name ]] || continue
    case $name in
      cmake | ctest | cpack | ninja | make | gmake | cc | c++ | cpp | gcc* | g++* | clang* | *-gcc* | *-g++* | *-cc | *-c++ | ld | ld.* | *-ld) continue ;;
    esac
    ln -s "$exe" "$nocc/$name"
  done
done
for tool in cmake g++ gcc cc c++ ninja make; do
  if PATH=$nocc command -v "$tool" >/dev/null; then
    echo "$tool is still on the compiler-free PATH" >&2
    exit 1
  fi
done

seconds_since() { echo "$(( ($(date +%s%N) - $1) / 1000000 ))" | sed -E 's/([0-9]{3})$/.\1/; s/^\./0./'; }

# 1. No compiler and no scripts: the prebuilt binary.
app="$work/app"
mkdir -p "$app" && cd "$app"
npm init -y >/dev/null
started=$(date +%s%N)
PATH=$nocc npm install "${npm_quiet[@]}" --ignore-scripts "$tarball" >/dev/null
echo "pack-test: npm install --ignore-scripts without a compiler on PATH: $(seconds_since "$started") s"
npm install "${npm_quiet[@]}" --no-save "$repo/node_modules/omggif" >/dev/null
installed="$app/node_modules/velmora-gif-encoder"
[[ ! -e $installed/build ]] || { echo "the install built from source although a prebuilt binary fits" >&2; exit 1; }

# The README's two usage examples, as a user copies them.
for example in usage.cjs usage.mjs; do
  awk -v name="$example" '
    $0 == "<!-- example: " name " -->" { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$repo/README.md" >"$example"
  [[ -s $example ]] || { echo "README.md has no example $example" >&2; exit 1; }
  PATH=$nocc node "$example"
done

PATH=$nocc node - "$installed" <<'JS'
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { execFileSync } = require('node:child_process');
const { GIFEncoder } = require('velmora-gif-encoder');
const { GifReader } = require('omggif');
const maps = fs.readFileSync('/proc/self/maps', 'utf8');
assert.ok(maps.includes(`${process.argv[2]}/prebuilds/linux-x64/velmora_gif_encoder.node`), 'not the prebuilt binary');
(async () => {
  const decoded = (file) => {
    const gif = new GifReader(fs.readFileSync(file));
    return [gif.width, gif.height, gif.numFrames()];
  };
  // What the README's examples wrote.
  assert.deepEqual(decoded('out.gif'), [320, 240, 50]);
  assert.deepEqual(decoded('out-esm.gif'), [320, 240, 50]);
  const encoder = new GIFEncoder(8, 4, 'packed.gif');
  for (let i = 0; i < 3; i++) encoder.addFrame(Buffer.alloc(8 * 4 * 4, 60 * i + 20));
  assert.equal(await encoder.finish(), undefined);
  assert.deepEqual(decoded('packed.gif'), [8, 4, 3]);
  // The command, with two different raw RGBA frames on standard input (it
  // optimizes by default, so two equal frames would be written as one).
  const frameBytes = 8 * 4 * 4;
  execFileSync('npx', ['--no-install', 'velmora-gif', '--size', '8x4', '--fps', '10', '-o', 'cli.gif'],
    { input: Buffer.concat([Buffer.alloc(frameBytes, 99), Buffer.alloc(frameBytes, 150)]),
      stdio: ['pipe', 'inherit', 'inherit'] });
  assert.deepEqual(decoded('cli.gif'), [8, 4, 2]);
  console.log('pack-test: installed tarball encoded and decoded the README examples, packed.gif and cli.gif');
})().catch((error) => { console.error(error); process.exit(1); });
JS

# 2. No prebuilt binary for this platform.
bare="$work/bare"
mkdir -p "$bare" && cd "$bare"
npm init -y >/dev/null
PATH=$nocc npm install "${npm_quiet[@]}" --ignore-scripts "$tarball" >/dev/null
find node_modules/velmora-gif-encoder/prebuilds -mindepth 1 -maxdepth 1 ! -name 'wasm32*' -exec rm -rf {} +
PATH=$nocc node -e "
  const { encode } = require('velmora-gif-encoder');
  const root = require('path').dirname(require.resolve('velmora-gif-encoder/package.json'));
  const { file } = require(root + '/lib/load.js').loadAddon(root);
  if (!file.endsWith('prebuilds/wasm32/velmora_gif_encoder.wasm')) process.exit(1);
  encode([new Uint8Array(64).fill(90)], { width: 4, height: 4 }).then((gif) =>
    console.log('pack-test: without a native binary, require takes ' + file.split('/').slice(-3).join('/') + ': ' + gif.length + ' bytes'));"
rm -rf node_modules/velmora-gif-encoder/prebuilds
PATH=$nocc node -e "
  try { require('velmora-gif-encoder'); } catch (error) {
    if (error.code === 'MODULE_NOT_FOUND' && error.message.includes('\`npx velmora-gif-build\`')) {
      console.log('pack-test: without a binary, require says: ' + error.message.split('\n')[0]);
      process.exit(0);
    }
    console.error(error);
  }
  process.exit(1);"

# 3. The fix that error names, in the same project, now with the compiler.
started=$(date +%s%N)
npx --no-install velmora-gif-build >/dev/null
echo "pack-test: npx velmora-gif-build (fetches cmake-js, compiles): $(seconds_since "$started") s"
source_build_encodes() {
  node -e "
    const { GIFEncoder } = require('velmora-gif-encoder');
    const maps = require('fs').readFileSync('/proc/self/maps', 'utf8');
    if (!maps.includes('velmora-gif-encoder/build/Release/velmora_gif_encoder.node')) process.exit(1);
    const encoder = new GIFEncoder(4, 4, 'source.gif');
    encoder.addFrame(Buffer.alloc(64, 200));
    encoder.finish().then(() => console.log('pack-test: the source build loaded and encoded source.gif ($1)'));"
}
source_build_encodes 'npx velmora-gif-build'
# The README's other form, with no npm around it to say where npm is.
rm -rf node_modules/velmora-gif-encoder/build
env -u npm_execpath node node_modules/velmora-gif-encoder/lib/install.js >/dev/null
source_build_encodes 'node node_modules/velmora-gif-encoder/lib/install.js' 

#!/usr/bin/env bash
# Installs the package as a user gets it: npm pack, then npm install of the
# tarball in an empty directory (which builds the addon), then require it,
# encode one GIF and decode it with an independent decoder.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

tarball="$(cd "$repo" && npm pack --silent --pack-destination "$work" | tail -n 1)"
cd "$work"
npm init -y >/dev/null
npm install --no-audit --no-fund --silent "./$tarball" "$repo/node_modules/omggif" >/dev/null

node - <<'JS'
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { GIFEncoder } = require('velmora-gif-encoder');
const { GifReader } = require('omggif');
(async () => {
  const encoder = new GIFEncoder(8, 4, 'packed.gif');
  for (let i = 0; i < 3; i++) encoder.addFrame(Buffer.alloc(8 * 4 * 4, 60 * i + 20));
  assert.equal(await encoder.finish(), undefined);
  const gif = new GifReader(fs.readFileSync('packed.gif'));
  assert.deepEqual([gif.width, gif.height, gif.numFrames()], [8, 4, 3]);
  console.log('pack-test: installed tarball encoded and decoded packed.gif');
})().catch((error) => { console.error(error); process.exit(1); });
JS

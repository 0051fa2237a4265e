'use strict';
// The package as the JavaScript tests load it: normally, through index.js
// and its loader; or, when VELMORA_GIF_TEST_ADDON names a build (the
// sanitizer build, a prebuilt binary under test), with that file in place
// of the loader's choice while index.js loads (a .wasm file: the
// WebAssembly build in its prebuilds/wasm32 folder). `addonPath` is the file
// that was loaded.
const path = require('node:path');

const root = path.join(__dirname, '..', '..');
const loader = require(path.join(root, 'lib', 'load.js'));
const chosen = process.env.VELMORA_GIF_TEST_ADDON;

let addonPath;
let pkg;
if (chosen) {
  addonPath = path.resolve(chosen);
  const { loadAddon } = loader;
  const load = addonPath.endsWith('.wasm')
    ? () => require(path.join(root, 'wasm', 'load.js')).loadWasmAddon(path.join(path.dirname(addonPath), '..', '..'))
    : () => require(addonPath);
  loader.loadAddon = () => ({ addon: load(), file: addonPath });
  try {
    pkg = require(root);
  } finally {
    loader.loadAddon = loadAddon;
  }
} else {
  pkg = require(root);
  addonPath = loader.loadAddon(root).file;
}

module.exports = { ...pkg, addonPath, root };

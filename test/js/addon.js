'use strict';
// The package as the JavaScript tests load it: normally, through index.js
// and its loader; or, when VELMORA_GIF_TEST_ADDON names a build (the
// sanitizer build, a prebuilt binary under test), with that file in place
// of the loader's choice while index.js loads. `addonPath` is the file that
// was loaded.
const path = require('node:path');

const root = path.join(__dirname, '..', '..');
const loader = require(path.join(root, 'lib', 'load.js'));
const chosen = process.env.VELMORA_GIF_TEST_ADDON;

let addonPath;
let pkg;
if (chosen) {
  addonPath = path.resolve(chosen);
  const { loadAddon } = loader;
  loader.loadAddon = () => ({ addon: require(addonPath), file: addonPath });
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

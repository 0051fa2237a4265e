'use strict';
// The package as the JavaScript tests load it: normally, through index.js
// and its loader; or, when VELMORA_GIF_TEST_ADDON names a build (the
// sanitizer build, a prebuilt binary under test), with that file in place
// of the loader's choice. `addonPath` is the file that was loaded.
const path = require('node:path');
const Module = require('node:module');

const root = path.join(__dirname, '..', '..');
const loaderPath = require.resolve(path.join(root, 'lib', 'load.js'));
const chosen = process.env.VELMORA_GIF_TEST_ADDON;

if (chosen) {
  const file = path.resolve(chosen);
  const loader = new Module(loaderPath, module);
  loader.filename = loaderPath;
  loader.loaded = true;
  loader.exports = { loadAddon: () => ({ addon: require(file), file }) };
  require.cache[loaderPath] = loader;
}

const { file: addonPath } = require(loaderPath).loadAddon(root);

module.exports = { ...require(root), addonPath, root };

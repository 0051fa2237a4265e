'use strict';
// velmora-gif-encoder/wasm: the package face over the WebAssembly build,
// whatever native binary there is.
const path = require('node:path');
const { loadWasmAddon } = require('./load');
const { packageFace } = require('../lib/face');

module.exports = packageFace(loadWasmAddon(path.join(__dirname, '..')));

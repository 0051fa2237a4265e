'use strict';

// The package face: the GIFEncoder class of the native addon, or of the
// WebAssembly build where no native binary loads.
const { loadAddon } = require('./lib/load');
const { packageFace } = require('./lib/face');

module.exports = packageFace(loadAddon(__dirname).addon);

'use strict';

// The package face: the GIFEncoder class of the native addon.
const { GIFEncoder } = require('./build/Release/velmora_gif_encoder.node');

module.exports = { GIFEncoder };

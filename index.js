'use strict';

// The package face: the GIFEncoder class of the native addon.
// VELMORA_GIF_ADDON_PATH loads another build of it (e.g. the sanitizer build).
const path = require('node:path');

const addonPath = process.env.VELMORA_GIF_ADDON_PATH
  ? path.resolve(process.env.VELMORA_GIF_ADDON_PATH)
  : path.join(__dirname, 'build', 'Release', 'velmora_gif_encoder.node');
const { GIFEncoder } = require(addonPath);
const { installFinishToBuffer, makeEncode } = require('./lib/extensions');

installFinishToBuffer(GIFEncoder);

module.exports = { GIFEncoder, encode: makeEncode(GIFEncoder) };

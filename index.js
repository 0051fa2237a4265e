'use strict';

// The package face: the GIFEncoder class of the native addon.
const { loadAddon } = require('./lib/load');

const { GIFEncoder } = loadAddon(__dirname).addon;
const { installFinishToBuffer, makeEncode } = require('./lib/extensions');

installFinishToBuffer(GIFEncoder);

module.exports = { GIFEncoder, encode: makeEncode(GIFEncoder) };

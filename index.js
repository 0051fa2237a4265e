'use strict';

// The package face: the GIFEncoder class of the native addon.
const { loadAddon } = require('./lib/load');

const { addon } = loadAddon(__dirname);
const { GIFEncoder } = addon;
const { installFinishToBuffer, makeEncode } = require('./lib/extensions');
const { makeCreateEncodeStream } = require('./lib/stream');

installFinishToBuffer(GIFEncoder);

module.exports = { GIFEncoder, encode: makeEncode(GIFEncoder), createEncodeStream: makeCreateEncodeStream(addon) };

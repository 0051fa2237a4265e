'use strict';
// The package's exports made from a loaded addon, native or WebAssembly.
const { installFinishToBuffer, makeEncode } = require('./extensions');
const { makeCreateEncodeStream } = require('./stream');

function packageFace(addon) {
  const { GIFEncoder } = addon;
  installFinishToBuffer(GIFEncoder);
  return { GIFEncoder, encode: makeEncode(GIFEncoder), createEncodeStream: makeCreateEncodeStream(addon) };
}

module.exports = { packageFace };

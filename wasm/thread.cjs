'use strict';
// Each thread's worker thread starts here, not in emscripten's worker file:
// that file assigns `location` on the worker's global object, which is a
// getter without a setter in Deno's worker threads (the assignment throws
// and the thread never starts). Made a plain property first; Node.js and
// Bun have none. A .cjs file, so that Deno reads it as CommonJS anywhere.
const path = require('node:path');

const location = Object.getOwnPropertyDescriptor(globalThis, 'location');
if (location?.get && !location.set) {
  Object.defineProperty(globalThis, 'location', { value: undefined, writable: true, configurable: true, enumerable: true });
}
require(path.join(__dirname, '..', 'prebuilds', 'wasm32', 'velmora_gif_encoder.worker.js'));

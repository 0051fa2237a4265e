'use strict';
// The one-thread build where a Worker-style edge runtime would run it: a
// context with WebAssembly and the web's timers but no require, process,
// file system, Buffer, SharedArrayBuffer or Worker.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const vm = require('node:vm');

const root = path.join(__dirname, '..', '..');
const folder = path.join(root, 'prebuilds', 'wasm32-single');

function edgeContext() {
  const context = vm.createContext({
    WebAssembly, TextDecoder, TextEncoder, console, setTimeout, clearTimeout, queueMicrotask, performance,
    FinalizationRegistry, WeakRef,
  });
  context.globalThis = context;
  context.self = context;
  for (const file of [path.join(root, 'wasm', 'buffer.js'), path.join(folder, 'emnapi-runtime.js')]) {
    vm.runInContext(fs.readFileSync(file, 'utf8'), context, { filename: file });
  }
  const factory = path.join(folder, 'velmora_gif_encoder.js');
  vm.runInContext(`${fs.readFileSync(factory, 'utf8')}\nglobalThis.createVelmoraGifEncoder = createVelmoraGifEncoder;`, context,
    { filename: factory });
  context.wasmBinary = fs.readFileSync(path.join(folder, 'velmora_gif_encoder.wasm'));
  return context;
}

test('without threads, fs or Buffer, finishToBuffer gives the native bytes and a file is refused', async () => {
  const context = edgeContext();
  const { bytes, failure } = await vm.runInContext(`
    createVelmoraGifEncoder({ wasmBinary }).then(async (module) => {
      const { GIFEncoder } = module.emnapiInit({ context: emnapi.getDefaultContext() });
      const encoder = new GIFEncoder(8, 4, '', { quantizer: 'quality' });
      for (let i = 0; i < 3; i++) encoder.addFrame(new Uint8Array(8 * 4 * 4).fill(40 + 60 * i));
      const bytes = Array.from(await encoder.finishToBuffer());
      const file = new GIFEncoder(8, 4, 'out.gif');
      file.addFrame(new Uint8Array(8 * 4 * 4));
      const failure = await file.finish().then(() => null, (error) => ({ code: error.code, message: error.message }));
      return { bytes, failure };
    })`, context);
  const { GIFEncoder } = require(root);
  const encoder = new GIFEncoder(8, 4, '', { quantizer: 'quality' });
  for (let i = 0; i < 3; i++) encoder.addFrame(new Uint8Array(8 * 4 * 4).fill(40 + 60 * i));
  assert.deepEqual(Buffer.from(bytes), await encoder.finishToBuffer());
  assert.deepEqual({ ...failure }, { code: 'GenericFailure', message: 'Operation not supported (os error 95)' });
  assert.equal(fs.existsSync('out.gif'), false);
});

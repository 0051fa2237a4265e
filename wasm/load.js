'use strict';
// Loads the WebAssembly build (prebuilds/wasm32/) in Node.js and Bun, and
// returns its module object as require() returns a native addon's. It is
// compiled and instantiated synchronously, so require() needs no await: a
// few milliseconds for the module; its threads (worker threads) start when a
// finish first needs them, and none of them keeps an idle process alive.
const fs = require('node:fs');
const path = require('node:path');
const { ASYNC_WORK_THREADS, warmUpBeforeAsyncWork } = require('./async-work.js');

const FOLDER = path.join('prebuilds', 'wasm32');
const FILE = 'velmora_gif_encoder.wasm';
const THREAD_FILE = 'velmora_gif_encoder.worker.js';
// What the pool reads from the environment: emscripten's own environment
// starts empty.
const VARIABLES = ['VELMORA_GIF_NUM_THREADS', 'VELMORA_GIF_THREADS'];

function wasmFile(root) {
  return path.join(root, FOLDER, FILE);
}

// A Buffer of finishToBuffer views the module's shared memory: copied out,
// it is an ordinary Buffer (a Blob, a transfer and structuredClone take it)
// and the module's memory is freed once the view is collected.
function copyFinishToBuffer(GIFEncoder) {
  const { finishToBuffer } = GIFEncoder.prototype;
  Object.defineProperty(GIFEncoder.prototype, 'finishToBuffer', {
    value: function finishToBufferCopied(...args) {
      return finishToBuffer.apply(this, args).then((bytes) => Buffer.from(bytes));
    },
    writable: true,
    configurable: true,
  });
}

// A process's first finish waited about 100 ms for the pool's Workers to
// boot; the first frame starts them, so they boot while frames are added
// (none start at load, which keeps a process that never encodes small).
function startThreadsAtFirstFrame(module, GIFEncoder) {
  const { addFrame } = GIFEncoder.prototype;
  Object.defineProperty(GIFEncoder.prototype, 'addFrame', {
    value: function addFrameStartingThreads(...args) {
      GIFEncoder.prototype.addFrame = addFrame;
      module._velmora_start_threads();
      return addFrame.apply(this, args);
    },
    writable: true,
    configurable: true,
  });
}

// StreamSession.copy(target, source) fills a JavaScript view from native
// code; emnapi hands native code a copy of memory outside the module's, so
// the bytes would never reach the target. Copied in JavaScript instead.
function copyInJavaScript(StreamSession) {
  const bytesOf = (view) => new Uint8Array(view.buffer, view.byteOffset, view.byteLength);
  StreamSession.copy = function copy(target, source) {
    if (!ArrayBuffer.isView(target) || !ArrayBuffer.isView(source) || target.byteLength !== source.byteLength) {
      throw Object.assign(new Error(''), { code: 'InvalidArg' });
    }
    bytesOf(target).set(bytesOf(source));
  };
}

// emnapi holds the event loop while work is pending with ref() on a
// MessagePort of its own, which holds it in Node.js, in Bun only while the
// port is not started, and in Deno only once it is: a finish in Deno ended
// with the process. A timer holds it in every runtime.
const timerHolds = new WeakSet();

function holdLoopWithTimer(context) {
  const counter = context.refCounter;
  // Once per context: every module loaded in this thread shares it.
  if (!counter || timerHolds.has(counter.refHandle)) return;
  let timer = null;
  counter.refHandle = {
    ref() {
      timer ??= setInterval(() => {}, 1 << 30);
    },
    unref() {
      clearInterval(timer);
      timer = null;
    },
  };
  timerHolds.add(counter.refHandle);
}

function loadWasmAddon(root) {
  const folder = path.join(root, FOLDER);
  const bytes = fs.readFileSync(wasmFile(root));
  const { getDefaultContext } = require(path.join(folder, 'emnapi-runtime.js'));
  const instance = {
    // A thread's worker starts in wasm/thread.cjs (see there: Deno).
    locateFile: (file) => (file === THREAD_FILE ? path.join(root, 'wasm', 'thread.cjs') : path.join(folder, file)),
    instantiateWasm(imports, receive) {
      const module = new WebAssembly.Module(bytes);
      const created = new WebAssembly.Instance(module, imports);
      receive(created, module);
      return created.exports;
    },
    preRun: [
      (module) => {
        for (const name of VARIABLES) if (process.env[name] !== undefined) module.ENV[name] = process.env[name];
      },
    ],
  };
  require(path.join(folder, 'velmora_gif_encoder.js'))(instance);
  if (!instance.calledRun) throw new Error(`${wasmFile(root)} did not start`);
  const threads = instance.PThread !== undefined;
  const context = getDefaultContext();
  holdLoopWithTimer(context);
  const addon = instance.emnapiInit({ context, asyncWorkPoolSize: threads ? ASYNC_WORK_THREADS : 0 });
  copyFinishToBuffer(addon.GIFEncoder);
  if (threads) {
    startThreadsAtFirstFrame(instance, addon.GIFEncoder);
    warmUpBeforeAsyncWork(instance, addon);
  }
  copyInJavaScript(addon[Symbol.for('velmora.StreamSession')]);
  return addon;
}

module.exports = { loadWasmAddon, wasmFile };

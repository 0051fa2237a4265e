// Loaded by wasm/load.js (CommonJS) and, as a classic script, by the
// browser's worker (wasm/browser-worker.js), where its names are global.
// emnapi runs async work (each step of a stream) on threads of its own, which
// it starts at the first one with the JavaScript thread waiting until they
// run; Workers that are made for them then never start, and the first
// stream step hung. So before the first step, the encoder's pool is made (a
// 1x1 finish: its threads take Workers of their own) and loaded Workers for
// those threads are made ready while the event loop runs.
const ASYNC_WORK_THREADS = 4;

function warmUpBeforeAsyncWork(module, addon) {
  let ready = null;
  const warmUp = async () => {
    const encoder = new addon.GIFEncoder(1, 1, '');
    encoder.addFrame(new Uint8Array(4));
    await encoder.finishToBuffer();
    const { PThread } = module;
    const loads = [];
    while (PThread.unusedWorkers.length < ASYNC_WORK_THREADS) {
      PThread.allocateUnusedWorker();
      const worker = PThread.unusedWorkers[PThread.unusedWorkers.length - 1];
      loads.push(new Promise((loaded) => PThread.loadWasmModuleToWorker(worker, loaded)));
    }
    // Workers are unreferenced: the wait itself keeps the process alive.
    const alive = setInterval(() => {}, 1000);
    await Promise.all(loads).finally(() => clearInterval(alive));
  };
  const StreamSession = addon[Symbol.for('velmora.StreamSession')];
  const { write } = StreamSession.prototype;
  Object.defineProperty(StreamSession.prototype, 'write', {
    // write(frames, delays, callback)
    value: function writeAfterWarmUp(...args) {
      const callback = args[2];
      ready ??= warmUp();
      ready.then(() => write.apply(this, args)).catch(callback);
    },
    writable: true,
    configurable: true,
  });
}

if (typeof module === 'object' && module !== null) module.exports = { ASYNC_WORK_THREADS, warmUpBeforeAsyncWork };

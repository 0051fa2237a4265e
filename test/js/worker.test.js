'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { tempDir, makeEncoder, decodeGif } = require('./fixtures');

const fixtures = path.join(__dirname, 'fixtures.js');

function runWorker(source, workerData) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(source, { eval: true, workerData });
    let message;
    worker.on('message', (m) => (message = m));
    worker.on('error', reject);
    worker.on('exit', (code) => resolve({ code, message }));
  });
}

// Each environment loads the module and encodes its own animations.
const encodeInWorker = `
  const { parentPort, workerData } = require('node:worker_threads');
  const { GIFEncoder, makeEncoder } = require(workerData.fixtures);
  (async () => {
    for (const file of workerData.files) await makeEncoder(file, 12, 10, workerData.frames).finish();
    parentPort.postMessage(typeof GIFEncoder);
  })();
`;

test('the module works in the main thread and in several workers at once', async (t) => {
  const dir = tempDir(t);
  const jobs = [1, 2, 3, 4].map((w) => ({
    fixtures, frames: w + 1, files: [0, 1].map((i) => path.join(dir, `worker-${w}-${i}.gif`)),
  }));
  const mainFile = path.join(dir, 'main.gif');
  const [main, ...workers] = await Promise.all([
    makeEncoder(mainFile, 12, 10, 1).finish(),
    ...jobs.map((job) => runWorker(encodeInWorker, job)),
  ]);
  assert.equal(main, undefined);
  assert.equal(decodeGif(mainFile).frames.length, 1);
  for (const [i, result] of workers.entries()) {
    assert.deepEqual(result, { code: 0, message: 'function' });
    for (const file of jobs[i].files) {
      const gif = decodeGif(file);
      assert.deepEqual([gif.width, gif.height, gif.frames.length], [12, 10, jobs[i].frames]);
    }
  }
});

test('a worker that exits with finishes still waiting ends cleanly', async (t) => {
  const dir = tempDir(t);
  const source = `
    const { workerData } = require('node:worker_threads');
    const { makeEncoder } = require(workerData.fixtures);
    const encoder = makeEncoder(workerData.file, 640, 480, 6);
    for (let i = 0; i < 3; i++) encoder.finish();
    process.exit(7);
  `;
  const result = await runWorker(source, { fixtures, file: path.join(dir, 'out.gif') });
  assert.equal(result.code, 7);
});

// The options in a worker: a Buffer out, progress heard, an abort honoured,
// then the worker exits while nothing is left running.
const optionsInWorker = `
  const { parentPort, workerData } = require('node:worker_threads');
  const { GIFEncoder, encode, makeFrame } = require(workerData.fixtures);
  (async () => {
    const frames = [0, 1, 2].map((i) => makeFrame(16, 12, i));
    const phases = new Set();
    const buffer = await encode(frames, { width: 16, height: 12, transparency: 'exact',
      onProgress: ({ phase }) => phases.add(phase) });
    const encoder = new GIFEncoder(16, 12, workerData.file);
    for (const frame of frames) encoder.addFrame(frame, { delay: 70 });
    const aborted = await encoder.finish({ signal: AbortSignal.abort() }).catch((error) => error.name);
    await encoder.finish();
    parentPort.postMessage({ header: buffer.subarray(0, 6).toString(), phases: [...phases], aborted });
  })();
`;

test('the options work in a worker thread', async (t) => {
  const file = path.join(tempDir(t), 'worker-options.gif');
  const { code, message } = await runWorker(optionsInWorker, { fixtures, file });
  assert.equal(code, 0);
  assert.deepEqual(message, { header: 'GIF89a', phases: ['sampling', 'training', 'indexing', 'writing'], aborted: 'AbortError' });
  assert.deepEqual(decodeGif(file).frames.map((frame) => frame.delay), [7, 7, 7]);
});

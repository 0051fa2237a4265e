'use strict';
// Run by environments.test.js, in a process of its own so that a crash shows as
// the exit status. On the main thread it runs the scenario named by argv[2];
// as a worker thread it runs the encodes listed in workerData.
const path = require('node:path');
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
const { makeEncoder } = require('./fixtures');

// Enough work that a finish is still running when the scenario interferes.
const SLOW = { width: 320, height: 240, frames: 48, sampleFactor: 1 };
const SMALL = { width: 24, height: 16, frames: 3, sampleFactor: 10 };

// Every encoder is filled before the first finish, so the finishes start
// together and those beyond what the pool runs at once wait in it.
function startEncodes(dir, prefix, count, shape) {
  const encoders = [];
  for (let i = 0; i < count; i++) {
    const file = path.join(dir, `${prefix}-${i}.gif`);
    const encoder = makeEncoder(file, shape.width, shape.height, shape.frames);
    encoder.setSampleFactor(shape.sampleFactor);
    encoders.push({ encoder, file });
  }
  return encoders.map(({ encoder, file }) => encoder.finish().then(() => file));
}

function runWorker() {
  const { dir, prefix, count, shape, exitEarly } = workerData;
  const finishes = startEncodes(dir, prefix, count, shape);
  parentPort.postMessage({ started: true });
  if (exitEarly) process.exit(0);
  Promise.all(finishes).then((files) => parentPort.postMessage({ files }));
}

function spawnWorker(data) {
  const worker = new Worker(__filename, { workerData: data });
  const started = new Promise((resolve) => worker.once('message', resolve));
  const exited = new Promise((resolve) => worker.once('exit', resolve));
  const files = new Promise((resolve) =>
    worker.on('message', (message) => message.files && resolve(message.files)));
  worker.on('error', (error) => { throw error; });
  return { worker, started, exited, files };
}

const report = (result) => process.stdout.write(JSON.stringify(result));

const scenarios = {
  // A worker is terminated while its finishes run, more than the pool runs at
  // once, so some are still queued; the main thread's own finish completes.
  async terminate(dir) {
    const { worker, started, exited } = spawnWorker({ dir, prefix: 'worker', count: 8, shape: SLOW });
    await started;
    const own = startEncodes(dir, 'main', 2, SMALL);
    await new Promise((resolve) => setTimeout(resolve, 30));
    await worker.terminate();
    report({ workerExit: await exited, mainFiles: (await Promise.all(own)).map((f) => path.basename(f)) });
  },
  // A worker calls process.exit() while its finishes run or wait in the pool.
  async 'worker-exit'(dir) {
    const { started, exited } = spawnWorker({ dir, prefix: 'worker', count: 8, shape: SLOW, exitEarly: true });
    await started;
    const own = startEncodes(dir, 'main', 2, SMALL);
    report({ workerExit: await exited, mainFiles: (await Promise.all(own)).map((f) => path.basename(f)) });
  },
  // The process exits while finishes run.
  async exit(dir) {
    startEncodes(dir, 'main', 4, SLOW);
    setTimeout(() => {
      report({ exitedWhileRunning: true });
      process.exit(0);
    }, 30);
    await new Promise(() => {});
  },
  // Four workers and the main thread encode at once, many encoders each.
  async load(dir) {
    const workers = [0, 1, 2, 3].map((n) => spawnWorker({ dir, prefix: `worker${n}`, count: 6, shape: SMALL }));
    const own = startEncodes(dir, 'main', 6, SMALL);
    const files = [...(await Promise.all(workers.map((w) => w.files))).flat(), ...(await Promise.all(own))];
    await Promise.all(workers.map((w) => w.exited));
    report({ files: files.map((f) => path.basename(f)) });
  },
};

if (isMainThread) {
  scenarios[process.argv[2]](process.argv[3]);
} else {
  runWorker();
}

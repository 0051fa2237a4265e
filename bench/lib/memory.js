'use strict';

// Samples the resident set size from a worker thread, so the samples keep
// coming while an encoder blocks the JavaScript thread. RSS is per process,
// so the worker sees the memory of every thread.

const { Worker } = require('worker_threads');

const SAMPLE_INTERVAL_MS = 2;

const SAMPLER_SOURCE = `
const { workerData } = require('worker_threads');
const state = new Int32Array(workerData.state);
const peak = new Float64Array(workerData.peak);
for (;;) {
  const rss = process.memoryUsage.rss();
  if (rss > peak[0]) peak[0] = rss;
  if (Atomics.load(state, 0) === 1) break;
  Atomics.wait(state, 0, 0, ${SAMPLE_INTERVAL_MS});
}
Atomics.store(state, 1, 1);
Atomics.notify(state, 1);
`;

function startRssSampler() {
  const state = new SharedArrayBuffer(8);
  const peak = new SharedArrayBuffer(8);
  const worker = new Worker(SAMPLER_SOURCE, { eval: true, workerData: { state, peak } });
  const flags = new Int32Array(state);
  const peakView = new Float64Array(peak);
  const ready = new Promise((resolve, reject) => {
    worker.once('online', resolve);
    worker.once('error', reject);
  });
  return {
    ready,
    // Peak RSS seen from the start until now, in bytes.
    stop() {
      Atomics.store(flags, 0, 1);
      Atomics.notify(flags, 0);
      Atomics.wait(flags, 1, 0, 1000);
      const value = peakView[0];
      worker.terminate();
      return value;
    },
  };
}

// Peak RSS of the process's whole life so far, in bytes, from the kernel.
function maxRssBytes() {
  return process.resourceUsage().maxRSS * 1024;
}

module.exports = { startRssSampler, maxRssBytes, SAMPLE_INTERVAL_MS };

'use strict';

// Abort latency and the options' fixed cost. For each option set, finishes of
// `medium` are aborted DELAYS_MS after they start (one finish per delay);
// the latency is from abort() to the promise's rejection, whatever phase the
// finish was in (a finish that settles before its abort counts as 0). The
// fixed cost is the median wall time of a 32x32 one-frame encode with the
// options, an encode that should cost almost nothing. Run as a child with
// {"threads": n|null}, it prints one line "RESULT <json>"; run.js summarises.

const path = require('path');
const { performance } = require('perf_hooks');
const { generateWorkload } = require('./workloads');

const WORKLOAD = 'medium';
const DELAYS_MS = [5, 15, 30, 50, 80, 120, 200, 300];
const TINY_SIDE = 32;
const TINY_RUNS = 200;

const OPTION_SETS = {
  default: {},
  quality: { quantizer: 'quality' },
  ordered: { dither: 'ordered' },
  'floyd-steinberg': { dither: 'floyd-steinberg' },
  optimize: { optimize: true },
  'all (quality, optimize, ordered)': { quantizer: 'quality', optimize: true, dither: 'ordered' },
  'quality + floyd-steinberg': { quantizer: 'quality', dither: 'floyd-steinberg' },
  'lossy 60 (optimize)': { optimize: true, lossy: 60 },
  // About half of medium's optimize output (385 KB): the budget's search runs.
  'maxBytes 200000 (optimize)': { optimize: true, maxBytes: 200000 },
};

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[sorted.length >> 1] : null;
};

function tinyFrame() {
  const pixels = Buffer.alloc(TINY_SIDE * TINY_SIDE * 4);
  for (let i = 0; i < TINY_SIDE * TINY_SIDE; i++) {
    pixels[4 * i] = (i * 7) & 255;
    pixels[4 * i + 1] = (i >> 5) * 8;
    pixels[4 * i + 2] = (i & 31) * 8;
    pixels[4 * i + 3] = 255;
  }
  return pixels;
}

async function abortLatency(GIFEncoder, workload, options, delay) {
  const encoder = new GIFEncoder(workload.width, workload.height, path.join(__dirname, 'unused.gif'), options);
  for (let f = 0; f < workload.frameCount; f++) encoder.addFrame(workload.frame(f));
  const controller = new AbortController();
  let abortedAt = null;
  const timer = setTimeout(() => {
    abortedAt = performance.now();
    controller.abort();
  }, delay);
  try {
    await encoder.finishToBuffer({ signal: controller.signal });
    clearTimeout(timer);
    return 0;
  } catch (err) {
    if (err.name !== 'AbortError' || abortedAt === null) throw err;
    return performance.now() - abortedAt;
  }
}

async function measure() {
  const { GIFEncoder, encode } = require(path.join(__dirname, '..', '..', 'index.js'));
  const workload = generateWorkload(WORKLOAD, { contiguous: false });
  const tiny = tinyFrame();
  const rows = [];
  for (const [name, options] of Object.entries(OPTION_SETS)) {
    const latencies = [];
    for (const delay of DELAYS_MS) latencies.push(await abortLatency(GIFEncoder, workload, options, delay));
    const tinyMs = [];
    for (let r = 0; r < TINY_RUNS; r++) {
      const started = performance.now();
      await encode([tiny], { width: TINY_SIDE, height: TINY_SIDE, ...options });
      tinyMs.push(performance.now() - started);
    }
    rows.push({ name, worstMs: Math.max(...latencies), medianMs: median(latencies), tinyMs: median(tinyMs) });
  }
  return { rows };
}

// Per option set, the worst of every run and the median of the medians.
function summarise(results, threads) {
  if (results.length === 0) return null;
  const rows = results[0].rows.map((row, i) => ({
    name: row.name,
    worstMs: Math.max(...results.map((r) => r.rows[i].worstMs)),
    medianMs: median(results.map((r) => r.rows[i].medianMs)),
    tinyMs: median(results.map((r) => r.rows[i].tinyMs)),
  }));
  return { workload: WORKLOAD, threads, runs: results.length, rows };
}

function table(summary) {
  const f1 = (v) => (v === null ? 'n/a' : v.toFixed(1));
  const workers = summary.threads ? `${summary.threads} worker${summary.threads > 1 ? 's' : ''}` : 'all workers';
  return {
    headers: [`abort latency (${summary.workload}, ${workers})`, 'runs', 'worst ms', 'median ms',
      `${TINY_SIDE}x${TINY_SIDE} one frame ms`],
    rows: summary.rows.map((r) => [r.name, String(summary.runs), f1(r.worstMs), f1(r.medianMs), r.tinyMs.toFixed(2)]),
  };
}

if (require.main === module) {
  measure()
    .then((result) => process.stdout.write(`RESULT ${JSON.stringify(result)}\n`))
    .catch((err) => process.stdout.write(`RESULT ${JSON.stringify({ error: err.stack || err.message })}\n`));
}

module.exports = { summarise, table, WORKLOAD, DELAYS_MS };

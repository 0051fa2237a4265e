'use strict';

// Throughput: COUNT finishes of `medium` started together in one process
// (ours), against gifenc in as many worker threads as there are cores, each
// encoding its share of the COUNT from the same frames. While ours run, the
// application's fs.promises.stat is timed every STAT_INTERVAL_MS: stat needs a
// thread of libuv's pool, which a finish must not hold (ours run on their own
// pool). The same sampling with nothing else running is the idle figure. The
// CPU per finish of that batch is set against finishes run one at a time, with
// all workers and with one (the "alone" side, run with the worker count set):
// under load a finish should cost what it costs on one worker. Run as a child
// with {"side":"ours"|"gifenc"|"alone","outDir":...}, it prints one line
// "RESULT <json>"; run.js summarises the children.

const fs = require('fs');
const os = require('os');
const path = require('path');
const { performance } = require('perf_hooks');
const { Worker, isMainThread, parentPort, workerData } = require('worker_threads');

const COUNT = 30;
const WORKLOAD = 'medium';
const STAT_INTERVAL_MS = 2;
const IDLE_MS = 1000;
// Finishes of the alone side, after WARM_UP ones that create the pool and
// fault in the allocator's pages.
const ALONE_ROUNDS = 8;
const WARM_UP = 2;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const cpuMs = (usage) => (usage.user + usage.system) / 1000;

function cores() {
  return os.availableParallelism ? os.availableParallelism() : os.cpus().length;
}

// How COUNT encodes split over `workers` threads, as evenly as they go.
function shares(count, workers) {
  return Array.from({ length: workers }, (_, i) => Math.floor(count / workers) + (i < count % workers ? 1 : 0));
}

// Issues a stat every interval, whether or not the previous ones have
// answered, as an application serving requests would; each latency is from
// the call to the promise settling.
function startStatSampler(target) {
  const latencies = [];
  let pending = 0;
  const timer = setInterval(() => {
    const issued = performance.now();
    pending++;
    fs.promises.stat(target).finally(() => {
      latencies.push(performance.now() - issued);
      pending--;
    });
  }, STAT_INTERVAL_MS);
  return {
    // Stops issuing and waits for the calls still queued.
    async stop() {
      clearInterval(timer);
      while (pending > 0) await sleep(1);
      return latencies;
    },
  };
}

// Nearest-rank percentile of the values; null for none.
function percentile(values, p) {
  if (values.length === 0) return null;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))];
}

function latencyFigures(latencies) {
  return {
    samples: latencies.length,
    p50: percentile(latencies, 50),
    p99: percentile(latencies, 99),
    max: latencies.length ? Math.max(...latencies) : null,
  };
}

// Our encoders for `files`, each with every frame of the workload added.
function oursLoaded(files) {
  const { generateWorkload } = require('./workloads');
  const { loadOurs, FRAME_DELAY_MS } = require('./encoders');
  const { GIFEncoder } = loadOurs();
  const workload = generateWorkload(WORKLOAD, { contiguous: false });
  return files.map((file) => {
    const enc = new GIFEncoder(workload.width, workload.height, file);
    enc.setFrameRate(1000 / FRAME_DELAY_MS);
    enc.setRepeat(0);
    for (const frame of workload.frames) enc.addFrame(frame);
    return enc;
  });
}

async function measureOurs(outDir) {
  const files = Array.from({ length: COUNT }, (_, i) => path.join(outDir, `throughput-ours-${process.pid}-${i}.gif`));
  const encoders = oursLoaded(files);

  const idleSampler = startStatSampler(__filename);
  await sleep(IDLE_MS);
  const idle = await idleSampler.stop();

  const sampler = startStatSampler(__filename);
  const cpuBefore = process.cpuUsage();
  const start = performance.now();
  await Promise.all(encoders.map((enc) => enc.finish()));
  const wallMs = performance.now() - start;
  const cpu = cpuMs(process.cpuUsage(cpuBefore));
  const during = await sampler.stop();
  const outputBytes = fs.statSync(files[0]).size;
  for (const file of files) fs.rmSync(file, { force: true });
  return {
    side: 'ours',
    count: COUNT,
    wallMs,
    cpuMs: cpu,
    outputBytes,
    threadpoolSize: Number(process.env.UV_THREADPOOL_SIZE) || 4,
    stat: { idle, during },
  };
}

// Finishes one after another: the wall and CPU time of each.
async function measureAlone(outDir) {
  const file = path.join(outDir, `throughput-alone-${process.pid}.gif`);
  const encoders = oursLoaded(Array(WARM_UP + ALONE_ROUNDS).fill(file));
  const finishes = [];
  for (const [index, enc] of encoders.entries()) {
    const cpuBefore = process.cpuUsage();
    const start = performance.now();
    await enc.finish();
    const wallMs = performance.now() - start;
    if (index >= WARM_UP) finishes.push({ wallMs, cpuMs: cpuMs(process.cpuUsage(cpuBefore)) });
  }
  fs.rmSync(file, { force: true });
  return { side: 'alone', workers: Number(process.env.VELMORA_GIF_NUM_THREADS) || null, finishes };
}

async function measureGifenc(outDir) {
  const { generateWorkload } = require('./workloads');
  const source = generateWorkload(WORKLOAD, { contiguous: false });
  // One shared buffer per frame: every worker reads the same bytes, and each
  // frame still owns its whole buffer as gifenc needs.
  const frames = source.frames.map((frame) => {
    const shared = new SharedArrayBuffer(frame.length);
    new Uint8Array(shared).set(frame);
    return shared;
  });
  const split = shares(COUNT, Math.min(cores(), COUNT));
  const workers = split.map((count, index) => new Worker(__filename, {
    workerData: { frames, width: source.width, height: source.height, count, index, outDir },
  }));
  const message = (worker, type) => new Promise((resolve, reject) => {
    const onMessage = (m) => {
      if (m.type !== type) return;
      worker.off('message', onMessage);
      if (m.error) reject(new Error(m.error));
      else resolve(m);
    };
    worker.on('message', onMessage);
    worker.once('error', reject);
  });
  await Promise.all(workers.map((w) => message(w, 'ready')));
  const cpuBefore = process.cpuUsage();
  const start = performance.now();
  const done = workers.map((w) => message(w, 'done'));
  for (const w of workers) w.postMessage('go');
  const reports = await Promise.all(done);
  const wallMs = performance.now() - start;
  const cpu = cpuMs(process.cpuUsage(cpuBefore));
  await Promise.all(workers.map((w) => w.terminate()));
  return {
    side: 'gifenc',
    count: COUNT,
    workers: workers.length,
    wallMs,
    cpuMs: cpu,
    outputBytes: reports[0].outputBytes,
  };
}

// A worker of the gifenc side: loads gifenc, says it is ready, then encodes
// its share when told to go.
function gifencWorker() {
  const { encodeGifenc } = require('./encoders');
  require('gifenc');
  const { frames, width, height, count, index, outDir } = workerData;
  const views = frames.map((shared) => Buffer.from(shared));
  const workload = {
    name: WORKLOAD, width, height, frameCount: views.length, frameBytes: width * height * 4, frame: (f) => views[f],
  };
  parentPort.once('message', () => {
    try {
      let outputBytes = null;
      for (let k = 0; k < count; k++) {
        const file = path.join(outDir, `throughput-gifenc-${process.pid}-${index}-${k}.gif`);
        encodeGifenc(workload, file, false);
        outputBytes = fs.statSync(file).size;
        fs.rmSync(file, { force: true });
      }
      parentPort.postMessage({ type: 'done', outputBytes });
    } catch (err) {
      parentPort.postMessage({ type: 'done', error: err.stack || err.message });
    }
  });
  parentPort.postMessage({ type: 'ready' });
}

// The figures of all children: median walls, finishes per second and their
// ratio, stat latencies pooled over every process.
function summarise(results) {
  const { median } = require('./stats');
  const side = (name) => {
    const runs = results.filter((r) => r.side === name);
    if (runs.length === 0) return null;
    const walls = runs.map((r) => r.wallMs);
    const wallMs = median(walls);
    return {
      runs: runs.length,
      count: runs[0].count,
      workers: runs[0].workers ?? null,
      wallMs,
      wallRange: [Math.min(...walls), Math.max(...walls)],
      finishesPerSecond: runs[0].count / (wallMs / 1000),
      cpuMs: median(runs.map((r) => r.cpuMs)),
      cpuMsPerFinish: median(runs.map((r) => r.cpuMs / r.count)),
      outputBytes: runs[0].outputBytes,
    };
  };
  // The alone side with all workers (workers null) or with that many.
  const alone = (workers) => {
    const finishes = results.filter((r) => r.side === 'alone' && r.workers === workers).flatMap((r) => r.finishes);
    if (finishes.length === 0) return null;
    return {
      finishes: finishes.length,
      wallMs: median(finishes.map((f) => f.wallMs)),
      cpuMsPerFinish: median(finishes.map((f) => f.cpuMs)),
    };
  };
  const ours = side('ours');
  const gifenc = side('gifenc');
  const oneWorker = alone(1);
  const oursRuns = results.filter((r) => r.side === 'ours');
  const pooled = (key) => latencyFigures(oursRuns.flatMap((r) => r.stat[key]));
  return {
    workload: WORKLOAD,
    ours,
    gifenc,
    alone: alone(null),
    oneWorker,
    ratio: ours && gifenc ? ours.finishesPerSecond / gifenc.finishesPerSecond : null,
    loadedCpuRatio: ours && oneWorker ? ours.cpuMsPerFinish / oneWorker.cpuMsPerFinish : null,
    threadpoolSize: oursRuns.length ? oursRuns[0].threadpoolSize : null,
    stat: oursRuns.length ? { idle: pooled('idle'), during: pooled('during') } : null,
  };
}

function tables(summary) {
  const f1 = (v) => (v === null || v === undefined ? 'n/a' : v.toFixed(1));
  const range = (r) => `${f1(r[0])}-${f1(r[1])}`;
  const rows = [];
  if (summary.ours) {
    const s = summary.ours;
    rows.push([`ours, ${s.count} finishes in one process`, String(s.runs), f1(s.wallMs), range(s.wallRange),
      f1(s.finishesPerSecond), f1(s.cpuMs), f1(s.cpuMsPerFinish),
      summary.ratio === null ? 'n/a' : `${summary.ratio.toFixed(2)}x`]);
  }
  if (summary.gifenc) {
    const s = summary.gifenc;
    rows.push([`gifenc, palette of 5 frames, ${s.workers} worker threads`, String(s.runs), f1(s.wallMs), range(s.wallRange),
      f1(s.finishesPerSecond), f1(s.cpuMs), f1(s.cpuMsPerFinish), '']);
  }
  const main = {
    headers: [`throughput (${summary.workload})`, 'runs', 'wall ms', 'range ms', 'finishes/s', 'CPU ms', 'CPU ms per finish',
      'ours / gifenc'],
    rows,
  };
  const perFinish = [
    ['one at a time, one worker', summary.oneWorker],
    ['one at a time, all workers', summary.alone],
  ].filter(([, s]) => s).map(([label, s]) => [label, `${s.finishes} finishes`, f1(s.wallMs), f1(s.cpuMsPerFinish),
    summary.oneWorker ? `${(s.cpuMsPerFinish / summary.oneWorker.cpuMsPerFinish).toFixed(2)}x` : 'n/a']);
  if (summary.ours) {
    perFinish.push([`${summary.ours.count} together`, `${summary.ours.runs} runs`, 'n/a', f1(summary.ours.cpuMsPerFinish),
      summary.loadedCpuRatio === null ? 'n/a' : `${summary.loadedCpuRatio.toFixed(2)}x`]);
  }
  const cpu = perFinish.length ? {
    headers: [`CPU per finish (${summary.workload})`, 'measured', 'wall ms per finish', 'CPU ms per finish',
      'x one worker'],
    rows: perFinish,
  } : null;
  const latency = summary.stat ? {
    headers: [`fs.promises.stat every ${STAT_INTERVAL_MS} ms (libuv pool of ${summary.threadpoolSize})`,
      'samples', 'p50 ms', 'p99 ms', 'max ms'],
    rows: [
      ['idle', summary.stat.idle],
      [`during ours' ${summary.ours.count} finishes`, summary.stat.during],
    ].map(([label, s]) => [label, String(s.samples), f1(s.p50), f1(s.p99), f1(s.max)]),
  } : null;
  return { main, cpu, latency };
}

if (!isMainThread) {
  gifencWorker();
} else if (require.main === module) {
  const args = JSON.parse(process.argv[2]);
  const measure = { gifenc: measureGifenc, alone: measureAlone }[args.side] ?? measureOurs;
  measure(args.outDir)
    .then((result) => process.stdout.write(`RESULT ${JSON.stringify(result)}\n`))
    .catch((err) => process.stdout.write(`RESULT ${JSON.stringify({ error: err.stack || err.message })}\n`));
}

module.exports = { summarise, tables, shares, percentile, latencyFigures, COUNT, WORKLOAD, STAT_INTERVAL_MS };

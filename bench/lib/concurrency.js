'use strict';

// Finishes that share the process-wide pool, in one fresh process: `medium`
// alone and started a few milliseconds into an `hd` finish, then 8 `medium`
// finishes started together against the same 8 one after another. The share
// of the cores that a busy loop on every core gets at the same time is the
// ceiling of the batch's share on a machine that others use too. Run as a
// child it prints one line "RESULT <json>"; run.js --concurrency summarises.

const fs = require('fs');
const os = require('os');
const path = require('path');
const { performance } = require('perf_hooks');
const { Worker } = require('worker_threads');
const { generateWorkload } = require('./workloads');
const { loadOurs } = require('./encoders');
const { median } = require('./stats');

const OFFSETS_MS = [5, 20, 35];
const BATCH = 8;
const ROUNDS = 3;
const SPIN_MS = 200;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function cores() {
  return os.availableParallelism ? os.availableParallelism() : os.cpus().length;
}

// An encoder with every frame added, so that only `finish` is timed.
function loaded(GIFEncoder, workload, outPath) {
  const enc = new GIFEncoder(workload.width, workload.height, outPath);
  enc.setFrameRate(25);
  enc.setRepeat(0);
  for (const frame of workload.frames) enc.addFrame(frame);
  return enc;
}

// Resolves with the milliseconds from the call of finish to its settling.
async function timedFinish(enc) {
  const start = performance.now();
  await enc.finish();
  return performance.now() - start;
}

const cpuMs = (usage) => (usage.user + usage.system) / 1000;

// Wall and process CPU time of `run`, and the share of all cores kept busy.
async function withCpu(run) {
  const cpuBefore = process.cpuUsage();
  const start = performance.now();
  await run();
  const wallMs = performance.now() - start;
  const cpu = cpuMs(process.cpuUsage(cpuBefore));
  return { wallMs, cpuMs: cpu, coreShare: cpu / (wallMs * cores()) };
}

// Every core busy for about SPIN_MS: the core share this process can get now.
async function ceiling() {
  const spin = `const end = Date.now() + ${SPIN_MS}; let x = 0; while (Date.now() < end) x += Math.sqrt(x + 1);`;
  const workers = Array.from({ length: cores() }, () => new Worker(spin, { eval: true }));
  await Promise.all(workers.map((w) => new Promise((resolve) => w.once('online', resolve))));
  const cpuBefore = process.cpuUsage();
  const start = performance.now();
  await Promise.all(workers.map((w) => new Promise((resolve) => w.once('exit', resolve))));
  const wallMs = performance.now() - start;
  return cpuMs(process.cpuUsage(cpuBefore)) / (wallMs * cores());
}

async function measure(outDir) {
  const { GIFEncoder } = loadOurs();
  const medium = generateWorkload('medium', { contiguous: false });
  const hd = generateWorkload('hd', { contiguous: false });
  const file = (name) => path.join(outDir, `${name}-${process.pid}.gif`);
  const mediumFinish = (name = 'medium') => loaded(GIFEncoder, medium, file(name));

  // The first finish creates the pool and faults in the allocator's pages.
  await timedFinish(mediumFinish());
  await timedFinish(loaded(GIFEncoder, hd, file('hd')));

  const alone = [];
  const beside = Object.fromEntries(OFFSETS_MS.map((o) => [o, []]));
  for (let round = 0; round < ROUNDS; round++) {
    alone.push(await timedFinish(mediumFinish()));
    for (const offset of OFFSETS_MS) {
      const big = loaded(GIFEncoder, hd, file('hd'));
      const small = mediumFinish();
      const bigStart = performance.now();
      const bigDone = timedFinish(big);
      await sleep(offset);
      const startedAfterMs = performance.now() - bigStart;
      const mediumMs = await timedFinish(small);
      const hdMs = await bigDone;
      beside[offset].push({ mediumMs, startedAfterMs, hdMs });
    }
  }

  const prepared = () => Array.from({ length: BATCH }, (_, i) => mediumFinish(`medium-${i}`));
  let encoders = prepared();
  const together = await withCpu(() => Promise.all(encoders.map((enc) => enc.finish())));
  encoders = prepared();
  const oneAfterAnother = await withCpu(async () => {
    for (const enc of encoders) await enc.finish();
  });
  // Last: the threads it starts and ends must not overlap the finishes.
  return { cores: cores(), alone, beside, together, oneAfterAnother, ceiling: await ceiling() };
}

// The figures of all children together: medians and ranges.
function summarise(results) {
  const alone = results.flatMap((r) => r.alone);
  const aloneMs = median(alone);
  const range = (values) => [Math.min(...values), Math.max(...values)];
  const beside = OFFSETS_MS.map((offset) => {
    const samples = results.flatMap((r) => r.beside[offset]);
    const ms = samples.map((s) => s.mediumMs);
    return {
      offset,
      startedAfterMs: median(samples.map((s) => s.startedAfterMs)),
      mediumMs: median(ms),
      mediumRange: range(ms),
      ratio: median(ms) / aloneMs,
      hdMs: median(samples.map((s) => s.hdMs)),
    };
  });
  const shares = results.map((r) => r.together.coreShare);
  const ceilings = results.map((r) => r.ceiling);
  const slowdowns = results.map((r) => r.together.wallMs / r.oneAfterAnother.wallMs);
  return {
    aloneMs,
    aloneRange: range(alone),
    beside,
    batch: {
      coreShare: median(shares),
      coreShareRange: range(shares),
      ceiling: median(ceilings),
      ceilingRange: range(ceilings),
      togetherMs: median(results.map((r) => r.together.wallMs)),
      oneAfterAnotherMs: median(results.map((r) => r.oneAfterAnother.wallMs)),
      oneAfterAnotherShare: median(results.map((r) => r.oneAfterAnother.coreShare)),
      togetherOverOneAfterAnother: median(slowdowns),
      togetherOverOneAfterAnotherRange: range(slowdowns),
    },
  };
}

function render(summary, runs) {
  const f1 = (v) => v.toFixed(1);
  const f2 = (v) => v.toFixed(2);
  const lines = [
    `medium alone: ${f1(summary.aloneMs)} ms (${summary.aloneRange.map(f1).join('-')}), ` +
      `${runs} process(es) x ${ROUNDS} rounds`,
  ];
  for (const b of summary.beside) {
    lines.push(`medium started ${b.offset} ms (${f1(b.startedAfterMs)}) into hd: ${f1(b.mediumMs)} ms ` +
      `(${b.mediumRange.map(f1).join('-')}), ${f2(b.ratio)}x alone; hd ${f1(b.hdMs)} ms`);
  }
  const batch = summary.batch;
  lines.push(`${BATCH} medium together: ${f1(batch.togetherMs)} ms, core share ${f2(batch.coreShare)} ` +
    `(${batch.coreShareRange.map(f2).join('-')}); a busy loop on every core: ${f2(batch.ceiling)} ` +
    `(${batch.ceilingRange.map(f2).join('-')})`);
  lines.push(`${BATCH} medium one after another: ${f1(batch.oneAfterAnotherMs)} ms, ` +
    `core share ${f2(batch.oneAfterAnotherShare)}; together / one after another ` +
    `${f2(batch.togetherOverOneAfterAnother)} (${batch.togetherOverOneAfterAnotherRange.map(f2).join('-')})`);
  return lines.join('\n');
}

if (require.main === module) {
  const outDir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-concurrency-'));
  measure(outDir)
    .then((result) => process.stdout.write(`RESULT ${JSON.stringify(result)}\n`))
    .catch((err) => process.stdout.write(`RESULT ${JSON.stringify({ error: err.stack || err.message })}\n`))
    .finally(() => fs.rmSync(outDir, { recursive: true, force: true }));
}

module.exports = { summarise, render, OFFSETS_MS, BATCH };

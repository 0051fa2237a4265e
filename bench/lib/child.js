'use strict';

// One measurement in a fresh process: build the workload (not timed), load the
// encoder's module or write the inputs of an external program (not timed),
// then time one encode and watch memory, CPU time and the JavaScript thread
// while it runs. Prints one line "RESULT <json>".

const fs = require('fs');
const path = require('path');
const { performance } = require('perf_hooks');
const { generateWorkload } = require('./workloads');
const { ENCODERS, loadOurs, encodeOurs } = require('./encoders');
const { startRssSampler, maxRssBytes } = require('./memory');
const { meanPsnr } = require('./quality');
const { clockTicks, childrenCpuMs, gnuTime } = require('./peers');

const LATENESS_INTERVAL_MS = 2;

function report(result) {
  process.stdout.write(`RESULT ${JSON.stringify(result)}\n`);
}

function loadModules(encoderName, encoder) {
  if (encoder.ours) {
    const { GIFEncoder } = loadOurs();
    if (typeof GIFEncoder !== 'function') throw new Error('index.js exports no GIFEncoder class');
  } else if (encoderName.startsWith('gifenc')) {
    require('gifenc');
  } else if (encoderName === 'gif-encoder-2') {
    require('gif-encoder-2');
  } else if (encoderName === 'sharp') {
    require('sharp');
  }
}

// User and system CPU time of this process (every thread) and of its
// finished child processes, in milliseconds.
function cpuClock(ticks) {
  return () => {
    const own = process.cpuUsage();
    return (own.user + own.system) / 1000 + childrenCpuMs(ticks);
  };
}

// Longest lateness of a short interval timer: how long the JavaScript thread
// could not run a callback. The gap up to `stop` counts too, so an encoder that
// blocks the thread throughout shows its whole duration.
function watchTimerLateness() {
  let last = performance.now();
  let worst = 0;
  const note = () => {
    const now = performance.now();
    worst = Math.max(worst, now - last - LATENESS_INTERVAL_MS);
    last = now;
  };
  const timer = setInterval(note, LATENESS_INTERVAL_MS);
  return {
    stop() {
      note();
      clearInterval(timer);
      return Math.max(0, worst);
    },
  };
}

async function main() {
  const args = JSON.parse(process.argv[2]);
  const encoder = ENCODERS[args.encoder];
  // Programs started before the frames exist: once a large process forks,
  // each page it writes next takes a fault (copy-on-write), which would be
  // timed as the encoder's.
  const cpuNow = cpuClock(clockTicks());
  const context = { scratch: args.outDir, measureRss: Boolean(encoder.external) && gnuTime() };
  let workload = generateWorkload(args.workload, { contiguous: Boolean(encoder.contiguous) });
  const { name, width, height, frameCount, inputBytes } = workload;
  const outPath = path.join(args.outDir, `${args.workload}-${args.encoder}-${process.pid}.gif`);

  let inputs = null;
  try {
    loadModules(args.encoder, encoder);
    if (encoder.setup) inputs = await encoder.setup(workload, context);
  } catch (err) {
    report({ error: err.message.endsWith('skipped') ? err.message : `cannot load: ${err.message.split('\n')[0]}` });
    return;
  }
  // An external program reads files: the frames are let go, so that spawning
  // it copies the page tables of a small process, not of one that holds
  // every frame. They are made again for the quality figure.
  if (encoder.external) workload = null;
  const shape = { name, width, height, frameCount };
  const run = encoder.prepare ? encoder.prepare(workload) : () => encoder.encode(workload || shape, outPath, inputs, context);

  const sampler = startRssSampler();
  await sampler.ready;
  global.gc();
  global.gc();
  const baselineRss = process.memoryUsage.rss();
  const maxRssBefore = maxRssBytes();

  const lateness = watchTimerLateness();
  const cpuBefore = cpuNow();
  const start = performance.now();
  let failure = null;
  let ran = null;
  try {
    ran = await run();
  } catch (err) {
    failure = `encode failed: ${err.message}${err.code ? ` (${err.code})` : ''}`;
  }
  const wallMs = performance.now() - start;
  const cpuMs = cpuNow() - cpuBefore;
  const timerDelayMs = lateness.stop();
  const sampledPeak = sampler.stop();
  const maxRssAfter = maxRssBytes();
  if (encoder.cleanup && inputs) encoder.cleanup(inputs);

  if (failure) {
    report({ error: failure });
    return;
  }
  // The kernel's high-water mark is exact but covers the whole process life:
  // it tells about the encode only when the encode raised it. Otherwise the
  // encode stayed below an earlier peak and the sampled maximum is the figure.
  const encodeRaisedMax = maxRssAfter > maxRssBefore;
  const peakRss = encodeRaisedMax ? Math.max(maxRssAfter, sampledPeak) : sampledPeak;

  const result = {
    wallMs,
    cpuMs,
    baselineRss,
    peakRss,
    peakSource: encodeRaisedMax ? 'maxRSS' : 'sampled',
    aboveBaselineRss: peakRss - baselineRss,
    timerDelayMs,
    inputBytes,
  };
  // A program of its own: its wall time from spawn to exit, its own peak RSS
  // (from GNU time, where installed); this process's memory says nothing.
  if (encoder.external) {
    Object.assign(result, {
      wallMs: ran.wallMs,
      harnessWallMs: wallMs,
      baselineRss: null,
      peakRss: ran.peakRss,
      peakSource: ran.peakRss === null ? null : 'GNU time',
      aboveBaselineRss: null,
      // This process's timer says nothing about the program's.
      timerDelayMs: null,
    });
  }
  if (!encoder.prepare) {
    const gif = fs.readFileSync(outPath);
    result.outputBytes = gif.length;
    if (args.quality) {
      workload = workload || generateWorkload(args.workload, { contiguous: false });
      const { psnr, error } = meanPsnr(gif, workload);
      result.psnr = psnr;
      if (error) result.qualityError = error;
      // Whether the options changed anything: our default file of the same
      // frames, made after the measurement.
      if (encoder.options) {
        const defaultPath = `${outPath}.default.gif`;
        await encodeOurs(workload, defaultPath);
        result.sameAsDefault = fs.readFileSync(defaultPath).equals(gif);
        fs.unlinkSync(defaultPath);
      }
    }
    if (!args.keep) fs.unlinkSync(outPath);
  }
  report(result);
}

main().catch((err) => {
  report({ error: `harness: ${err.stack || err.message}` });
});

'use strict';

// Checks of the benchmark's own measuring parts: node --test bench/lib/

const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const test = require('node:test');
const assert = require('node:assert/strict');
const { GifWriter, GifReader } = require('omggif');
const { PNG } = require('pngjs');
const { decodeFrames, compositedMse, psnrFromMse, meanPsnr, PSNR_CAP_DB } = require('./quality');
const {
  WORKLOADS, CACHED_KINDS, generateWorkload, changedPixelFraction, hasFfmpeg, ensureFfmpegSource, ffmpegSourcePath,
  ensureCachedSource, cachedSourcePath,
} = require('./workloads');
const { hasChromium, record } = require('./recording');
const { summarise: summariseConcurrency, OFFSETS_MS } = require('./concurrency');
const throughput = require('./throughput');
const goals = require('./goals');
const {
  GIFSKI, clockTicks, childrenCpuMs, peerInputs, timedRun, ffmpegArgs, gifskiArgs, gnuTime,
} = require('./peers');

const scratch = () => fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-harness-'));

const RED = [255, 0, 0, 255];
const GREEN = [0, 255, 0, 255];
const BLUE = [0, 0, 255, 255];
const CLEAR = [0, 0, 0, 0];
const PALETTE = [0xff0000, 0x00ff00, 0x0000ff, 0x000000];
const INDEX = { red: 0, green: 1, blue: 2, hole: 3 };

// A 2x1 GIF; each frame is [pixel indices, disposal], index 3 is transparent.
function gifOf(frames) {
  const buf = new Uint8Array(1024);
  const writer = new GifWriter(buf, 2, 1, { palette: PALETTE, loop: 0 });
  for (const [pixels, disposal, delay = 4] of frames) {
    writer.addFrame(0, 0, 2, 1, pixels.map((p) => INDEX[p]), { disposal, transparent: INDEX.hole, delay });
  }
  return buf.subarray(0, writer.end());
}

// The decoder reuses its canvas, so each frame is copied as it comes.
const decodedCopies = (gif) => Array.from(decodeFrames(gif), (canvas) => [...canvas]);

test('decoded frames follow the GIF disposal methods', async (t) => {
  const cases = [
    { name: 'do not dispose keeps the pixels under a hole', disposal: 1, expected: [...RED, ...GREEN] },
    { name: 'restore to background clears the frame first', disposal: 2, expected: [...CLEAR, ...GREEN] },
  ];
  for (const { name, disposal, expected } of cases) {
    await t.test(name, () => {
      const decoded = decodedCopies(gifOf([[['red', 'red'], disposal], [['hole', 'green'], 1]]));
      assert.deepEqual(decoded[1], expected);
    });
  }
  await t.test('restore to previous brings back the canvas before the frame', () => {
    const frames = [[['red', 'red'], 1], [['green', 'green'], 3], [['hole', 'blue'], 1]];
    const decoded = decodedCopies(gifOf(frames));
    assert.deepEqual(decoded, [[...RED, ...RED], [...GREEN, ...GREEN], [...RED, ...BLUE]]);
  });
});

test('compositing over the checkerboard decides what differs', () => {
  const cases = [
    { name: 'identical opaque pixels', source: [10, 20, 30, 255], decoded: [10, 20, 30, 255], mse: 0 },
    { name: 'colour under alpha 0 is invisible', source: [200, 0, 0, 0], decoded: [0, 90, 0, 0], mse: 0 },
    { name: 'opaque colour error', source: [10, 20, 30, 255], decoded: [13, 24, 30, 255], mse: 25 / 3 },
    // Pixel (0, 0) lies on a dark square of grey 64.
    { name: 'transparent source shows the checkerboard', source: CLEAR, decoded: [64, 74, 64, 255], mse: 100 / 3 },
    { name: 'half alpha blends with the checkerboard', source: [255, 64, 64, 255 * 0.5], decoded: [64, 64, 64, 255],
      mse: ((255 - 64) * 0.5) ** 2 / 3 },
  ];
  for (const { name, source, decoded, mse } of cases) {
    assert.ok(Math.abs(compositedMse(source, decoded, 1, 1) - mse) < 1e-9, name);
  }
  assert.equal(psnrFromMse(0), PSNR_CAP_DB);
  assert.equal(psnrFromMse(255 * 255 / 100), 20);
});

test('a GIF that merges repeated frames is compared by display time', () => {
  const source = (...colours) => {
    const frames = colours.map((c) => Buffer.from([...c, ...c]));
    return { width: 2, height: 1, frameCount: frames.length, frame: (f) => frames[f] };
  };
  const merged = gifOf([[['red', 'red'], 1, 8], [['green', 'green'], 1, 4]]);
  assert.equal(meanPsnr(merged, source(RED, RED, GREEN)).psnr, PSNR_CAP_DB);
  // The same frames, but the long one second: source frame 1 meets green.
  const shifted = gifOf([[['red', 'red'], 1, 4], [['green', 'green'], 1, 8]]);
  const wrong = meanPsnr(shifted, source(RED, RED, GREEN)).psnr;
  assert.ok(wrong < PSNR_CAP_DB, `${wrong}`);
  assert.equal(wrong, (2 * PSNR_CAP_DB + psnrFromMse(compositedMse(Buffer.from([...RED, ...RED]),
    Buffer.from([...GREEN, ...GREEN]), 2, 1))) / 3);
  const short = meanPsnr(gifOf([[['red', 'red'], 1, 4]]), source(RED, RED));
  assert.equal(short.psnr, null);
  assert.match(short.error, /another length/);
});

test('generated workloads are the same bytes in either layout and change by about 5% per frame', () => {
  for (const name of Object.keys(WORKLOADS).filter((w) => !CACHED_KINDS.includes(WORKLOADS[w].kind))) {
    const contiguous = generateWorkload(name);
    const separate = generateWorkload(name, { contiguous: false });
    assert.equal(contiguous.frames.length, WORKLOADS[name].frames, name);
    for (let f = 0; f < contiguous.frameCount; f++) {
      assert.ok(contiguous.frame(f).equals(separate.frame(f)), `${name} frame ${f}`);
      assert.equal(separate.frame(f).buffer.byteLength, separate.frameBytes, `${name} frame ${f} owns its memory`);
    }
    const changed = changedPixelFraction(separate.frames);
    if (WORKLOADS[name].kind === 'noise') assert.ok(changed > 0.99, name);
    else assert.ok(changed > 0.04 && changed < 0.07, `${name}: ${changed}`);
  }
});

test('concurrency figures pool the samples of every process', () => {
  const child = (alone, besideMs, together, oneAfterAnother, ceiling) => ({
    alone,
    beside: Object.fromEntries(OFFSETS_MS.map((o) => [o, besideMs.map((mediumMs) => ({ mediumMs, startedAfterMs: o, hdMs: 90 }))])),
    together: { wallMs: together, coreShare: 0.5 + together / 1000 },
    oneAfterAnother: { wallMs: oneAfterAnother, coreShare: 0.3 },
    ceiling,
  });
  const summary = summariseConcurrency([child([40, 50], [60], 200, 400, 0.9), child([60], [80, 100], 300, 400, 0.7)]);
  assert.equal(summary.aloneMs, 50);
  assert.deepEqual(summary.aloneRange, [40, 60]);
  for (const beside of summary.beside) {
    assert.equal(beside.mediumMs, 80);
    assert.deepEqual(beside.mediumRange, [60, 100]);
    assert.equal(beside.ratio, 80 / 50);
  }
  assert.equal(summary.batch.coreShare, 0.75);
  assert.deepEqual(summary.batch.ceilingRange, [0.7, 0.9]);
  assert.equal(summary.batch.togetherOverOneAfterAnother, (0.5 + 0.75) / 2);
});

test('an ffmpeg test source is rendered once into the cache and read back as frames', { skip: !hasFfmpeg() && 'no ffmpeg' }, () => {
  const dir = scratch();
  try {
    const file = ensureFfmpegSource('testsrc2', dir);
    assert.equal(file, ffmpegSourcePath('testsrc2', dir));
    const { width, height, frames } = WORKLOADS.testsrc2;
    assert.equal(fs.statSync(file).size, width * height * 4 * frames);
    const written = fs.statSync(file).mtimeMs;
    ensureFfmpegSource('testsrc2', dir);
    assert.equal(fs.statSync(file).mtimeMs, written, 'rendered again');
    const contiguous = generateWorkload('testsrc2', { cacheDir: dir });
    const separate = generateWorkload('testsrc2', { contiguous: false, cacheDir: dir });
    for (let f = 0; f < frames; f++) assert.ok(contiguous.frame(f).equals(separate.frame(f)), `frame ${f}`);
    for (let o = 3; o < separate.frameBytes; o += 4) assert.equal(separate.frame(0)[o], 255);
    assert.ok(changedPixelFraction(separate.frames) > 0, 'testsrc2 moves');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// The page shows frame 0 from its load, so a screenshot taken before the
// page drew frame k would repeat the frame before: every frame must differ
// from the one before. A second capture gives the same bytes.
test('the Chromium recording is captured once into the cache, frame by frame, the same every time',
  { skip: (!hasFfmpeg() && 'no ffmpeg') || (!hasChromium() && 'no chromium') }, async () => {
    const dir = scratch();
    try {
      const file = ensureCachedSource('recording', dir);
      assert.equal(file, cachedSourcePath('recording', dir));
      const { width, height, frames } = WORKLOADS.recording;
      assert.equal(fs.statSync(file).size, width * height * 4 * frames);
      const written = fs.statSync(file).mtimeMs;
      ensureCachedSource('recording', dir);
      assert.equal(fs.statSync(file).mtimeMs, written, 'captured again');
      const contiguous = generateWorkload('recording', { cacheDir: dir });
      const separate = generateWorkload('recording', { contiguous: false, cacheDir: dir });
      for (let f = 0; f < frames; f++) assert.ok(contiguous.frame(f).equals(separate.frame(f)), `frame ${f}`);
      for (let f = 1; f < frames; f++) {
        assert.ok(!separate.frame(f).equals(separate.frame(f - 1)), `frame ${f} repeats`);
      }
      for (let o = 3; o < separate.frameBytes; o += 4) assert.equal(separate.frame(0)[o], 255);
      const again = await record(WORKLOADS.recording, path.join(dir, 'again.rgba'));
      assert.ok(fs.readFileSync(again).equals(fs.readFileSync(file)), 'a second capture differs');
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

// It wrote to the pipe of a Chromium already gone, and the EPIPE ended the process.
test('a Chromium that dies at start makes the capture fail with its exit status and leave no file', () => {
  const dir = scratch();
  try {
    const chromium = path.join(dir, 'chromium');
    fs.writeFileSync(chromium, '#!/bin/sh\nexit 3\n', { mode: 0o755 });
    const out = path.join(dir, 'out.rgba');
    const run = spawnSync(process.execPath, [path.join(__dirname, 'recording.js'), out, '64', '36', '2'],
      { encoding: 'utf8', env: { ...process.env, PATH: `${dir}${path.delimiter}${process.env.PATH}` } });
    assert.equal(run.status, 1, run.stderr);
    assert.equal(run.stderr.trim(), 'Chromium exited (3)');
    assert.deepEqual(fs.readdirSync(dir).filter((f) => f.startsWith('out.rgba')), []);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// A small animation of distinct frames for the external programs.
function tinyWorkload(name, width, height, count, seed = 0) {
  const frames = Array.from({ length: count }, (_, f) => {
    const frame = Buffer.alloc(width * height * 4);
    for (let o = 0; o < frame.length; o += 4) {
      const p = o / 4;
      frame[o] = (p * 7 + f * 40 + seed) & 255;
      frame[o + 1] = ((p % width) * 5) & 255;
      frame[o + 2] = (Math.floor(p / width) * 9 + f * 20) & 255;
      frame[o + 3] = 255;
    }
    return frame;
  });
  return { name, width, height, frameCount: count, frameBytes: width * height * 4, frame: (f) => frames[f] };
}

test('peer inputs: raw frames and PNG files of the same pixels, made again when the frames change', () => {
  const dir = scratch();
  try {
    const workload = tinyWorkload('tiny', 5, 3, 2);
    const inputs = peerInputs(workload, { png: true, cacheDir: dir });
    assert.ok(fs.readFileSync(inputs.raw).equals(Buffer.concat([workload.frame(0), workload.frame(1)])));
    assert.equal(inputs.png.length, 2);
    inputs.png.forEach((file, f) => assert.ok(PNG.sync.read(fs.readFileSync(file)).data.equals(workload.frame(f)), file));
    const changed = tinyWorkload('tiny', 5, 3, 2, 1);
    const again = peerInputs(changed, { png: true, cacheDir: dir });
    assert.ok(fs.readFileSync(again.raw).equals(Buffer.concat([changed.frame(0), changed.frame(1)])));
    assert.ok(PNG.sync.read(fs.readFileSync(again.png[1])).data.equals(changed.frame(1)));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('CPU time of finished child processes is counted', () => {
  const ticks = clockTicks();
  const before = childrenCpuMs(ticks);
  // Mostly user time: the clock is read only every 100000 steps.
  const spin = 'let x = 0; for (let i = 1; process.cpuUsage().user < 300000; i++) ' +
    'for (let k = 0; k < 100000; k++) x += Math.sqrt(x + i);';
  assert.equal(spawnSync(process.execPath, ['-e', spin]).status, 0);
  const spent = childrenCpuMs(ticks) - before;
  assert.ok(spent >= 250, `${spent} ms`);
});

test('a timed program: its failure is an error that says how it ended', async () => {
  await assert.rejects(timedRun('sh', ['-c', 'echo broken >&2; exit 3']), /sh exit 3: broken/);
  if (gnuTime()) {
    const dir = scratch();
    try {
      const { wallMs, peakRss } = await timedRun('true', [], { measureRss: true, scratch: dir });
      assert.ok(wallMs > 0 && peakRss > 0, `${wallMs} ms, ${peakRss} bytes`);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }
});

// Each external peer on a small animation: a GIF of the source's canvas and
// frame count, close to the source (the filter graph and flags are right).
test('the external peers write a GIF of the whole animation', async (t) => {
  const dir = scratch();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const check = (file, workload) => {
    const gif = fs.readFileSync(file);
    const reader = new GifReader(gif);
    assert.deepEqual([reader.width, reader.height, reader.numFrames()], [workload.width, workload.height, workload.frameCount]);
    assert.equal(reader.frameInfo(0).delay, 4);
    assert.ok(meanPsnr(gif, workload).psnr > 20);
  };
  await t.test('ffmpeg, both dithers', { skip: !hasFfmpeg() && 'no ffmpeg' }, async () => {
    const workload = tinyWorkload('tiny-ffmpeg', 24, 16, 3);
    const { raw } = peerInputs(workload, { cacheDir: dir });
    for (const paletteuse of ['paletteuse', 'paletteuse=dither=none']) {
      const out = path.join(dir, `ffmpeg-${paletteuse.length}.gif`);
      await timedRun('ffmpeg', ffmpegArgs(workload, raw, out, paletteuse));
      check(out, workload);
    }
  });
  // Wider and taller than the size gifski scales down to by default.
  await t.test('gifski keeps the canvas', { skip: !fs.existsSync(GIFSKI) && 'gifski not installed' }, async () => {
    const workload = tinyWorkload('tiny-gifski', 1000, 640, 2);
    const { png } = peerInputs(workload, { png: true, cacheDir: dir });
    const out = path.join(dir, 'gifski.gif');
    await timedRun(GIFSKI, gifskiArgs(workload, png, out));
    check(out, workload);
  });
});

test('throughput figures: shares, percentiles and pooled stat latencies', () => {
  assert.deepEqual(throughput.shares(30, 15), Array(15).fill(2));
  assert.deepEqual(throughput.shares(30, 4), [8, 8, 7, 7]);
  assert.equal(throughput.percentile([5, 1, 4, 2, 3], 50), 3);
  assert.equal(throughput.percentile(Array.from({ length: 100 }, (_, i) => i + 1), 99), 99);
  const ours = (wallMs, idle, during) => ({ side: 'ours', count: 30, wallMs, cpuMs: 6000, threadpoolSize: 4, stat: { idle, during } });
  const gifenc = (wallMs) => ({ side: 'gifenc', count: 30, workers: 15, wallMs, cpuMs: 30000 });
  const alone = (workers, cpus) => ({ side: 'alone', workers, finishes: cpus.map((cpuMs) => ({ wallMs: 50, cpuMs })) });
  const summary = throughput.summarise([
    ours(1000, [0.1, 0.2], [100, 300]), gifenc(3000), alone(null, [260, 250]), alone(1, [160, 170, 180]),
    ours(1500, [0.3], [200]), gifenc(2000), alone(1, [150]),
  ]);
  assert.equal(summary.ours.wallMs, 1250);
  assert.equal(summary.ours.finishesPerSecond, 24);
  assert.equal(summary.gifenc.finishesPerSecond, 12);
  assert.equal(summary.ratio, 2);
  assert.equal(summary.ours.cpuMsPerFinish, 200);
  assert.deepEqual(summary.stat.during, { samples: 3, p50: 200, p99: 300, max: 300 });
  assert.equal(summary.stat.idle.max, 0.3);
  // Finishes alone pool over runs, kept apart by worker count.
  assert.deepEqual(summary.oneWorker, { finishes: 4, wallMs: 50, cpuMsPerFinish: 165 });
  assert.equal(summary.alone.cpuMsPerFinish, 255);
  assert.equal(summary.loadedCpuRatio, 200 / 165);
  const cpuRows = throughput.tables(summary).cpu.rows;
  assert.deepEqual(cpuRows.map((r) => r[4]), ['1.00x', '1.55x', '1.21x']);
});

test('goals: each figure against its mark, and why one is not measured', () => {
  const cell = (figures) => ({ cpuMs: 100, outputBytes: 1000, psnr: 35, wallMs: 100, ...figures });
  const result = (workload, cells) => ({ workload, cells });
  const results = [
    result('medium', {
      ours: cell({ wallMs: 100, cpuMs: 200 }),
      'ours-optimize': cell({ wallMs: 115, outputBytes: 900 }),
      'ours-quality': cell({ wallMs: 40, psnr: 38 }),
      'ours-all': cell({ wallMs: 100 }),
      'gifenc-global': cell({ wallMs: 999, cpuMs: 1000 }),
      gifsicle: cell({ outputBytes: 899 }),
      'gifsicle-optimize': cell({ outputBytes: 890 }),
      sharp: { error: 'encode failed: out of memory' },
      gifski: cell({ psnr: 38 }),
      ffmpeg: cell({ wallMs: 200 }),
      'ffmpeg-nodither': cell({ wallMs: 1000, psnr: 38.5 }),
    }),
    result('alpha', { ours: cell(), 'ours-optimize': cell({ sameAsDefault: true }) }),
    // 0.5% smaller: the time mark is 1.05x.
    result('life', { ours: cell(), 'ours-optimize': cell({ wallMs: 106, outputBytes: 995 }),
      'gifsicle-optimize': cell({ outputBytes: 990 }) }),
  ];
  const rows = goals.evaluate(results, null, { workloads: ['testsrc2'], why: 'ffmpeg not found' });
  const find = (goal, workload) => rows.find((r) => r.goal.startsWith(goal) && r.workload === workload);
  const verdicts = {
    'optimize: file size <= gifsicle': false,
    "optimize: file size <= sharp's": null,
    'optimize: encode time': true,
    'optimize: size <= gifsicle -O3 of our optimize output': false,
    'optimize: time <= 1.3x': true,
    "quality: mean PSNR >= gifski's": true,
    'quality: mean PSNR >= ffmpeg dither=none': false,
    'quality: >= 5x the speed': true,
    'all options: >= 10x': false,
    'CPU per encode': true,
  };
  for (const [goal, met] of Object.entries(verdicts)) assert.equal(find(goal, 'medium').met, met, goal);
  assert.equal(find('optimize: size <= gifsicle -O3 of our optimize output', 'life').met, true);
  assert.equal(find('optimize: time <= 1.3x', 'life').met, false);
  // The faster ffmpeg row is the mark: 200 ms against 40 ms.
  assert.equal(find('quality: >= 5x the speed', 'medium').value, 5);
  assert.match(find("optimize: file size <= sharp's", 'medium').figure, /out of memory/);
  assert.match(find('optimize: encode time', 'alpha').figure, /same file as ours at defaults/);
  assert.equal(find('optimize: file size <= gifsicle', 'testsrc2').figure, 'testsrc2 not run: ffmpeg not found');
  assert.equal(rows.some((r) => r.workload === 'hd' || r.workload.startsWith('throughput')), false);
  const tp = {
    workload: 'medium', ratio: 6.5, loadedCpuRatio: 1.2,
    ours: { finishesPerSecond: 65, cpuMsPerFinish: 120 }, gifenc: { finishesPerSecond: 10 },
    oneWorker: { cpuMsPerFinish: 100 }, stat: null,
  };
  const throughputRows = goals.evaluate([], tp).filter((r) => r.goal.startsWith('throughput'));
  assert.deepEqual(throughputRows.map((r) => r.met), [true, false, null]);
  assert.equal(throughputRows[1].figure, '1.20x (120.0 / 100.0 ms)');
});

test("goals: the tool's default on screen content needs both ffmpeg's PSNR and its size", () => {
  const cases = [
    { name: 'better and smaller', ours: { psnr: 45, outputBytes: 900 }, met: true },
    { name: 'better but larger', ours: { psnr: 45, outputBytes: 1001 }, met: false },
    { name: 'smaller but worse', ours: { psnr: 43.9, outputBytes: 900 }, met: false },
    { name: 'PSNR not measured', ours: { psnr: null, outputBytes: 900 }, met: null },
  ];
  for (const { name, ours, met } of cases) {
    const cells = { 'ours-stream-best': { wallMs: 10, ...ours }, ffmpeg: { wallMs: 10, psnr: 44, outputBytes: 1000 } };
    const rows = goals.evaluate([{ workload: 'recording', cells }], null);
    const found = rows.find((r) => r.goal.startsWith("the tool's default") && r.workload === 'recording');
    assert.equal(found.met, met, name);
  }
});

test('abort goal rows: the worst option set of each worker setting, met within 50 ms', () => {
  const summaries = [
    { workload: 'medium', threads: null, rows: [{ name: 'default', worstMs: 4 }, { name: 'ordered', worstMs: 61.2 }] },
    { workload: 'medium', threads: 1, rows: [{ name: 'default', worstMs: 9.5 }, { name: 'optimize', worstMs: 50 }] },
  ];
  const rows = goals.evaluate([], null, null, null, summaries);
  assert.deepEqual(rows.map(({ workload, figure, met }) => ({ workload, figure, met })), [
    { workload: 'abort (medium, all workers)', figure: 'worst 61.2 ms (ordered)', met: false },
    { workload: 'abort (medium, 1 worker)', figure: 'worst 50.0 ms (optimize)', met: true },
  ]);
});

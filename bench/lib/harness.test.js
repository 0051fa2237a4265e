'use strict';

// Checks of the benchmark's own measuring parts: node --test bench/lib/

const test = require('node:test');
const assert = require('node:assert/strict');
const { GifWriter } = require('omggif');
const { decodeFrames, compositedMse, psnrFromMse, PSNR_CAP_DB } = require('./quality');
const { WORKLOADS, generateWorkload, changedPixelFraction } = require('./workloads');
const { summarise: summariseConcurrency, OFFSETS_MS } = require('./concurrency');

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
  for (const [pixels, disposal] of frames) {
    writer.addFrame(0, 0, 2, 1, pixels.map((p) => INDEX[p]), { disposal, transparent: INDEX.hole });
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

test('workloads are the same bytes in either layout and change by about 5% per frame', () => {
  for (const name of Object.keys(WORKLOADS)) {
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

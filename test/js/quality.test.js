'use strict';
// Quality and size options: frames that store only what changed, the
// quality quantiser, the palette's size and dithering.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { GifReader } = require('omggif');
const { encode, tempDir, makeFrame } = require('./fixtures');
const { viewers, decodeWith, skipReason } = require('./decoders');

function solidFrame(width, height, colour) {
  const frame = Buffer.alloc(width * height * 4);
  for (let p = 0; p < width * height; p++) frame.set([...colour, 255], 4 * p);
  return frame;
}

function noiseFrame(width, height, seed) {
  const frame = Buffer.alloc(width * height * 4);
  let state = seed;
  for (let i = 0; i < frame.length; i++) {
    state = (state * 1103515245 + 12345) >>> 0;
    frame[i] = (i & 3) === 3 ? 255 : state >>> 24;
  }
  return frame;
}

// Opaque frames of `colour(x, y)`, [r, g, b] each.
function frameOf(width, height, colour) {
  const frame = Buffer.alloc(width * height * 4);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) frame.set([...colour(x, y), 255], 4 * (y * width + x));
  }
  return frame;
}

// Black dots added on white, more columns of them each frame: two colours.
const dotsFrame = (width, height, step) => frameOf(width, height,
  (x, y) => (x < 4 * step && (x * 7 + y * 13) % 5 === 0 ? [0, 0, 0] : [255, 255, 255]));

// Bars of 32 colours shifted along in the top rows over still stripes of
// them, and one pixel that changes: in 16 colours every change takes them
// all, and the quality quantiser keeps one entry transparent.
const barColour = (k) => [k * 8, (k % 2) * 200, 255 - k * 8];
const barsFrame = (width, height, step) => frameOf(width, height, (x, y) => {
  if (x === width - 1 && y === height - 1) return barColour(step % 32);
  return barColour((y < 3 ? Math.floor((x + step) / 3) : (x * 5 + y * 3) % 32) % 32);
});

// A flat disc moving over still noise: a rectangle large enough to be tried
// on a sample, unchanged runs inside the disc that continue its colour.
const discFrame = (width, height, step) => frameOf(width, height, (x, y) => {
  const [cx, cy] = [40 + 12 * step, height / 2];
  if ((x - cx) ** 2 + (y - cy) ** 2 < 30 ** 2) return [220, 60, 30];
  const v = ((x * 2654435761 + y * 40503) >>> 0) % 7;
  return [40 + v * 20, 90, 160 - v * 10];
});

// The canvases a viewer shows, one per frame given: a merged frame stands
// for as many frames as its delay holds `step`, the delay of one.
function shownFrames(viewer, file, width, height, step) {
  const reader = new GifReader(fs.readFileSync(file));
  const canvases = decodeWith(viewer, file, width, height);
  return canvases.flatMap((canvas, k) => new Array(Math.max(1, Math.round(reader.frameInfo(k).delay / step))).fill(canvas));
}

// An opaque square moving over an opaque gradient.
function squareFrame(width, height, step) {
  return card(width, height, (x, y) => (x >= 2 + 3 * step && x < 9 + 3 * step && y >= 3 && y < 10 ? [240, 200, 10] : null));
}

const corpus = [
  ['an opaque square moving', 45, 21, Array.from({ length: 7 }, (_, i) => squareFrame(45, 21, i)), {}],
  ['an opaque square, quality palette, ordered dither', 45, 21, Array.from({ length: 7 }, (_, i) => squareFrame(45, 21, i)), { quantizer: 'quality', dither: 'ordered' }],
  ['odd sizes, moving square, transparent corner', 37, 23, Array.from({ length: 6 }, (_, i) => makeFrame(37, 23, i)), {}],
  ['exact transparency', 30, 20, Array.from({ length: 5 }, (_, i) => makeFrame(30, 20, i)), { transparency: 'exact' }],
  ['static frames merge', 16, 12, [makeFrame(16, 12, 0), makeFrame(16, 12, 0), makeFrame(16, 12, 0), makeFrame(16, 12, 1)], {}],
  ['a frame that changes everywhere', 24, 16, [noiseFrame(24, 16, 1), noiseFrame(24, 16, 2), noiseFrame(24, 16, 3)], {}],
  ['one frame', 9, 7, [makeFrame(9, 7, 2)], {}],
  ['quality palette, ordered dither', 40, 24, Array.from({ length: 4 }, (_, i) => makeFrame(40, 24, i)), { quantizer: 'quality', dither: 'ordered' }],
  ['two colours: a table of two', 48, 20, Array.from({ length: 5 }, (_, i) => dotsFrame(48, 20, i)), {}],
  ['32 colours in 16: a transparent entry kept', 64, 24, Array.from({ length: 5 }, (_, i) => barsFrame(64, 24, i)), { quantizer: 'quality', colors: 16 }],
  ['a disc over noise, tried on a sample', 240, 160, Array.from({ length: 4 }, (_, i) => discFrame(240, 160, i)), {}],
];

test('optimize: every viewer shows the same frames as without it', async (t) => {
  const dir = tempDir(t);
  for (const [name, width, height, frames, options] of corpus) {
    const plain = path.join(dir, 'plain.gif');
    const optimized = path.join(dir, 'optimized.gif');
    await encode(frames, { width, height, path: plain, ...options });
    await encode(frames, { width, height, path: optimized, optimize: true, ...options });
    assert.ok(fs.statSync(optimized).size <= fs.statSync(plain).size, `${name}: optimize made it larger`);
    for (const viewer of viewers) {
      await t.test(`${name}, ${viewer.name}`, { skip: skipReason(viewer) ?? false }, () => {
        const expected = decodeWith(viewer, plain, width, height);
        const step = new GifReader(fs.readFileSync(plain)).frameInfo(0).delay;
        const shown = shownFrames(viewer, optimized, width, height, step);
        assert.equal(shown.length, expected.length);
        shown.forEach((canvas, f) => assert.ok(canvas.equals(expected[f]), `frame ${f}`));
      });
    }
  }
});

test('optimize stores much less of an animation that barely changes', async () => {
  const frames = Array.from({ length: 20 }, (_, i) => squareFrame(200, 120, i));
  const plain = await encode(frames, { width: 200, height: 120 });
  const optimized = await encode(frames, { width: 200, height: 120, optimize: true });
  assert.ok(optimized.length * 2 < plain.length, `${optimized.length} of ${plain.length} bytes`);
  assert.equal(new GifReader(optimized).numFrames(), 20, 'every frame changed, none merged');
});

// Thin features the sampled NeuQuant palette loses; each is (colour, where) on
// a gradient background.
function card(width, height, paint) {
  const frame = Buffer.alloc(width * height * 4);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      frame.set([...(paint(x, y) ?? [Math.floor((x * 255) / width), 120, 200 - Math.floor((y * 150) / height)]), 255], 4 * (y * width + x));
    }
  }
  return frame;
}

test("'quality' keeps the colours of thin features and small patterns", async () => {
  const [width, height] = [640, 40];
  const cases = [
    ['a 3-pixel bar', (x) => (x >= 300 && x < 303 ? [31, 111, 235] : null), [301, 10], [31, 111, 235]],
    ['a 4-pixel line', (x) => (x >= 100 && x < 104 ? [230, 20, 20] : null), [101, 10], [230, 20, 20]],
    ['a period-2 pattern', (x) => (x < 60 ? (x % 2 ? [250, 250, 0] : [0, 0, 120]) : null), [1, 5], [250, 250, 0]],
    ['a period-5 pattern', (x) => (x < 60 ? (x % 5 === 0 ? [0, 200, 0] : [90, 0, 90]) : null), [5, 5], [0, 200, 0]],
    ['a checkerboard', (x, y) => (x < 16 && y < 16 ? ((x + y) % 2 ? [255, 255, 255] : [0, 0, 0]) : null), [1, 0], [255, 255, 255]],
  ];
  for (const [name, paint, [x, y], colour] of cases) {
    const gif = await encode([card(width, height, paint)], { width, height, quantizer: 'quality' });
    const reader = new GifReader(gif);
    const rgba = new Uint8Array(width * height * 4);
    reader.decodeAndBlitFrameRGBA(0, rgba);
    const got = [...rgba.subarray(4 * (y * width + x), 4 * (y * width + x) + 3)];
    // Within 2 of each channel: a palette entry of its own.
    assert.ok(got.every((value, c) => Math.abs(value - colour[c]) <= 2), `${name}: ${got} for ${colour}`);
  }
});

test("'quality' keeps 120 flat frames 120 distinct colours", async () => {
  const colours = Array.from({ length: 120 }, (_, i) => [(i * 37) % 256, (i * 91) % 256, (i * 53 + 7) % 256]);
  const gif = await encode(colours.map((colour) => solidFrame(8, 8, colour)), { width: 8, height: 8, quantizer: 'quality' });
  const reader = new GifReader(gif);
  const rgba = new Uint8Array(8 * 8 * 4);
  const seen = new Set();
  colours.forEach((colour, f) => {
    reader.decodeAndBlitFrameRGBA(f, rgba);
    assert.deepEqual([...rgba.subarray(0, 3)], colour, `frame ${f}`);
    seen.add(rgba.subarray(0, 3).join());
  });
  assert.equal(seen.size, 120);
});

test('colors bounds the palette for both quantisers; dithering is deterministic', async () => {
  const frames = Array.from({ length: 3 }, (_, i) => card(96, 32, (x) => (x === 40 + i ? [250, 0, 0] : null)));
  for (const quantizer of ['neuquant', 'quality']) {
    for (const [colors, dither] of [[2, 'none'], [16, 'ordered'], [64, 'floyd-steinberg'], [256, 'none']]) {
      const options = { width: 96, height: 32, quantizer, colors, dither };
      const gif = await encode(frames, options);
      const reader = new GifReader(gif);
      const distinct = new Set();
      const rgba = new Uint8Array(96 * 32 * 4);
      for (let f = 0; f < reader.numFrames(); f++) {
        reader.decodeAndBlitFrameRGBA(f, rgba);
        for (let p = 0; p < 96 * 32; p++) distinct.add(rgba.subarray(4 * p, 4 * p + 3).join());
      }
      const label = `${quantizer}, ${colors} colours, ${dither}`;
      assert.ok(distinct.size <= colors, `${label}: ${distinct.size} colours shown`);
      assert.ok(gif.equals(await encode(frames, options)), `${label}: not the same bytes twice`);
    }
  }
});

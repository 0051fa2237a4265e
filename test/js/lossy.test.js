'use strict';
// lossy and maxBytes: the loss stays within its bound of the lossless
// pixels in every viewer, level 0 and a budget that lossless meets change no
// byte, and a budget is met within 90-100% or refused without a file.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { GIFEncoder, encode, tempDir, makeFrame, decodeGif, thrownError, rejection } = require('./fixtures');
const { viewers, decodeWith, skipReason } = require('./decoders');
const { GifReader } = require('omggif');
const { createEncodeStream } = require('./addon');

const WIDTH = 96;
const HEIGHT = 64;

// A gradient under grain, a flat panel with a dark bar (text-like edges), a
// square moving over it, and a transparent corner: `frames` frames.
function grainyFrames(frames, seed = 7) {
  let state = seed;
  const next = () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state;
  };
  return Array.from({ length: frames }, (_, f) => {
    const frame = Buffer.alloc(WIDTH * HEIGHT * 4);
    for (let y = 0; y < HEIGHT; y++) {
      for (let x = 0; x < WIDTH; x++) {
        const at = (y * WIDTH + x) * 4;
        const grain = (next() >>> 28) - 8;
        const panel = x >= 60;
        const bar = panel && y >= 20 && y < 24 && x < 90;
        const square = x >= 10 + 4 * f && x < 22 + 4 * f && y >= 30 && y < 42;
        const rgb = square ? [230, 40, 50] : bar ? [20, 30, 60] : panel ? [240, 242, 245]
          : [40 + x * 2 + grain, 60 + y * 2 + grain, 120 + grain];
        frame.set(rgb, at);
        frame[at + 3] = x < 8 && y < 8 ? 0 : 255;
      }
    }
    return frame;
  });
}

// The encoder's bound: a stand-in's colour lies at most this much farther
// from the pixel's true colour than the pixel's own (the squared red, green
// and blue differences summed): 3 (level / 4)^2 (1 at the lowest levels),
// twice that for a pixel that stands out from both its neighbours.
const boundOf = (level) => (level === 0 ? 0 : 2 * Math.max(1, Math.floor((level * level * 3) / 16)));
// And all of a frame's stand-ins add at most this share of the frame's own
// error against the true colours: 0.35% a level up to 70, then twice as
// much every 6 levels.
const shareOf = (level) => (level <= 70 ? (7 * level) / 2 / 1000
  : ((245 * 2 ** Math.floor((level - 70) / 6)) * [1000, 1122, 1260, 1414, 1587, 1782][(level - 70) % 6]) / 1e6);
const distance = (a, i, b, j) => (a[i] - b[j]) ** 2 + (a[i + 1] - b[j + 1]) ** 2 + (a[i + 2] - b[j + 2]) ** 2;

// Of two decodings' frames (each frame's own pixels, as omggif blits them),
// against the source frames: transparency is the same, each pixel lies at
// most `bound` farther from its source pixel in the lossy one, and each
// frame's added error is at most `share` of its own. Returns how many
// pixels differ.
function compare(sources, lossless, lossy, bound, share, name) {
  assert.equal(lossy.length, lossless.length, `${name}: frame count`);
  assert.equal(lossy.length, sources.length, `${name}: a frame per source frame`);
  let changed = 0;
  for (let f = 0; f < lossless.length; f++) {
    const [source, a, b] = [sources[f], lossless[f], lossy[f]];
    let own = 0;
    let added = 0;
    for (let i = 0; i < a.length; i += 4) {
      assert.equal(b[i + 3], a[i + 3], `${name}, frame ${f} pixel ${i / 4}: alpha`);
      if (a[i + 3] === 0) continue;
      const before = distance(source, i, a, i);
      const after = distance(source, i, b, i);
      assert.ok(after <= before + bound, `${name}, frame ${f} pixel ${i / 4}: ${after} from its colour, ${before} lossless`);
      own += before;
      added += after - before;
      if (distance(a, i, b, i) > 0) changed++;
    }
    assert.ok(added <= share * own, `${name}, frame ${f}: ${added} added to ${own}, share ${share}`);
  }
  return changed;
}

// The canvas after each frame, drawn over the one before (frames of
// `do not dispose`), as a viewer shows it.
function composite(frames) {
  const canvas = new Uint8Array(frames[0].length);
  return frames.map((frame) => {
    for (let i = 0; i < frame.length; i += 4) if (frame[i + 3] !== 0) canvas.set(frame.subarray(i, i + 4), i);
    return Buffer.from(canvas);
  });
}

const options = (extra) => ({ width: WIDTH, height: HEIGHT, fps: 25, ...extra });

test('lossy and maxBytes refuse what they do not accept, naming the option', async () => {
  const cases = [
    [{ lossy: -1 }, 'lossy must be an integer from 0 to 100'],
    [{ lossy: 101 }, 'lossy must be an integer from 0 to 100'],
    [{ lossy: 2.5 }, 'lossy must be an integer from 0 to 100'],
    [{ lossy: '20' }, 'lossy must be an integer from 0 to 100'],
    [{ maxBytes: 0 }, 'maxBytes must be an integer from 1 to 9007199254740991'],
    [{ maxBytes: 2 ** 53 }, 'maxBytes must be an integer from 1 to 9007199254740991'],
    [{ maxBytes: 1000.5 }, 'maxBytes must be an integer from 1 to 9007199254740991'],
  ];
  for (const [given, message] of cases) {
    const error = thrownError(() => new GIFEncoder(2, 2, 'x.gif', given));
    assert.deepEqual({ code: error.code, message: error.message }, { code: 'InvalidArg', message }, JSON.stringify(given));
    const rejected = await rejection(encode([makeFrame(2, 2)], { width: 2, height: 2, ...given }));
    assert.deepEqual({ code: rejected.code, message: rejected.message }, { code: 'InvalidArg', message });
  }
  const streamError = thrownError(() => createEncodeStream({ width: 2, height: 2, maxBytes: 1000 }));
  assert.equal(streamError.code, 'InvalidArg');
  assert.match(streamError.message, /^maxBytes is not taken by a stream/);
  assert.equal(thrownError(() => createEncodeStream({ width: 2, height: 2, lossy: 200 })).message,
    'lossy must be an integer from 0 to 100');
});

test('lossy 0, and a budget the lossless file meets, change no byte', async () => {
  const frames = grainyFrames(4);
  for (const extra of [{}, { optimize: true }, { quantizer: 'quality', transparency: 'exact' }]) {
    const plain = await encode(frames, options(extra));
    assert.ok((await encode(frames, options({ ...extra, lossy: 0 }))).equals(plain), JSON.stringify(extra));
    assert.ok((await encode(frames, options({ ...extra, maxBytes: plain.length }))).equals(plain), JSON.stringify(extra));
  }
});

// Every pixel written lies within the level's bound of its true colour,
// relative to the lossless one, each frame within its share, transparency
// exactly kept; more loss, fewer bytes; every viewer shows what was written.
test('lossy: each pixel within the bound of its true colour, each frame within its share', async (t) => {
  const dir = tempDir(t);
  const frames = grainyFrames(5);
  const settings = [
    ['neuquant', {}],
    ['optimize', { optimize: true }],
    ['quality, ordered dither, optimize', { quantizer: 'quality', dither: 'ordered', optimize: true }],
    ['floyd-steinberg, 32 colours', { dither: 'floyd-steinberg', colors: 32 }],
    ["'exact' transparency with optimize", { transparency: 'exact', optimize: true }],
  ];
  for (const [name, extra] of settings) {
    const losslessFile = path.join(dir, 'lossless.gif');
    fs.writeFileSync(losslessFile, await encode(frames, options(extra)));
    const lossless = decodeGif(losslessFile).frames.map((frame) => frame.rgba);
    let previous = fs.statSync(losslessFile).size;
    for (const level of [20, 60, 100]) {
      const file = path.join(dir, `${level}.gif`);
      fs.writeFileSync(file, await encode(frames, options({ ...extra, lossy: level })));
      const changed = compare(frames, lossless, decodeGif(file).frames.map((frame) => frame.rgba), boundOf(level),
        shareOf(level), `${name}, lossy ${level}`);
      assert.ok(changed > 0, `${name}, lossy ${level}: nothing changed`);
      const size = fs.statSync(file).size;
      assert.ok(size < previous, `${name}, lossy ${level}: ${size} bytes, not below ${previous}`);
      previous = size;
    }
  }
  // What the viewers show, for the strongest level with optimize: the
  // frames checked above, each drawn over the one before.
  const lossyFile = path.join(dir, 'viewers-lossy.gif');
  fs.writeFileSync(lossyFile, await encode(frames, options({ optimize: true, lossy: 100 })));
  const canvases = composite(decodeGif(lossyFile).frames.map((frame) => frame.rgba));
  for (const viewer of viewers) {
    await t.test(viewer.name, { skip: skipReason(viewer) ?? false }, () => {
      const shown = decodeWith(viewer, lossyFile, WIDTH, HEIGHT);
      assert.equal(shown.length, canvases.length);
      shown.forEach((canvas, f) => {
        for (let i = 0; i < canvas.length; i += 4) {
          const expected = canvases[f].subarray(i, i + 4);
          if (expected[3] === 0) assert.equal(canvas[i + 3], 0, `${viewer.name}, frame ${f} pixel ${i / 4}: alpha`);
          else assert.ok(canvas.subarray(i, i + 4).equals(expected), `${viewer.name}, frame ${f} pixel ${i / 4}`);
        }
      });
    });
  }
});

// The last fitting report names the lossy level and colour count chosen:
// given without the budget, they make the very same bytes.
test('maxBytes: a file of 90-100% of the budget, to a Buffer or a file; progress reports fitting and the choice', async (t) => {
  const dir = tempDir(t);
  const chosenColours = new Set();
  // 24 frames: the levels are searched on a sample of the frames first.
  // Without optimize too, where fewer colours come from the first conversion as it is.
  for (const [count, share, optimize = true] of [[8, 0.85], [8, 0.6], [8, 0.3], [24, 0.7], [24, 0.3], [24, 0.3, false]]) {
    const frames = grainyFrames(count);
    const lossless = await encode(frames, options({ optimize }));
    const maxBytes = Math.floor(lossless.length * share);
    const reports = [];
    const gif = await encode(frames, options({ optimize, maxBytes, onProgress: (report) => reports.push(report) }));
    assert.ok(gif.length <= maxBytes && gif.length >= 0.9 * maxBytes, `${count} frames, ${share}: ${gif.length} bytes for ${maxBytes}`);
    assert.equal(new GifReader(gif).numFrames(), new GifReader(lossless).numFrames(), `${share}: frames`);
    const phases = reports.map((report) => report.phase);
    assert.ok(phases.includes('fitting'), `${share}: ${[...new Set(phases)]}`);
    assert.equal(phases.at(-1), 'writing', `${share}: the last report`);
    const chosen = reports.findLast((report) => report.phase === 'fitting');
    assert.deepEqual(Object.keys(chosen), ['phase', 'done', 'total', 'lossy', 'colors'], `${share}: the last fitting report`);
    assert.equal(chosen.done, chosen.total, `${share}: the search is over`);
    for (const report of reports.filter((r) => r !== chosen)) {
      assert.deepEqual(Object.keys(report), ['phase', 'done', 'total'], `${share}: ${JSON.stringify(report)}`);
    }
    const { lossy, colors } = chosen;
    assert.ok((await encode(frames, options({ optimize, lossy, colors }))).equals(gif),
      `${share}: lossy ${lossy} with ${colors} colours makes other bytes`);
    chosenColours.add(colors);
    const file = path.join(dir, `${count}-${share}-${optimize}.gif`);
    await encode(frames, options({ optimize, maxBytes, path: file }));
    assert.ok(fs.readFileSync(file).equals(gif), `${share}: the file holds the Buffer's bytes`);
  }
  // The smallest budget is met only with fewer colours, the others at all 256.
  assert.ok(chosenColours.size > 1 && chosenColours.has(256), `colours chosen: ${[...chosenColours]}`);
});

test("maxBytes out of reach: 'tooLarge' with the smallest size, and no file", async (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'out.gif');
  const error = await rejection(encode(grainyFrames(3), options({ maxBytes: 200, path: file })));
  assert.equal(error.code, 'GenericFailure');
  assert.equal(error.reason, 'tooLarge');
  assert.match(error.message, /^no GIF within maxBytes 200: the smallest made was \d+ bytes \(lossy 100, 2 colours\)$/);
  assert.equal(fs.existsSync(file), false);
  // An earlier file at the path stays as it was.
  fs.writeFileSync(file, 'earlier');
  const encoder = new GIFEncoder(WIDTH, HEIGHT, file, { maxBytes: 200 });
  for (const frame of grainyFrames(3)) encoder.addFrame(frame);
  assert.equal((await rejection(encoder.finish())).reason, 'tooLarge');
  assert.equal(fs.readFileSync(file, 'utf8'), 'earlier');
});

test('an abort while fitting rejects with AbortError and writes no file', async (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'out.gif');
  const frames = grainyFrames(12);
  const lossless = await encode(frames, options({ optimize: true }));
  const controller = new AbortController();
  const phases = [];
  const error = await rejection(encode(frames, options({
    optimize: true,
    maxBytes: Math.floor(lossless.length * 0.5),
    path: file,
    signal: controller.signal,
    onProgress: ({ phase }) => {
      phases.push(phase);
      if (phase === 'fitting') controller.abort();
    },
  })));
  assert.equal(error.name, 'AbortError');
  assert.equal(error.code, 'ABORT_ERR');
  // The abort is seen at the next stop after the callback has run; under load
  // that may be in the writing that follows, which an abort also ends.
  assert.ok(phases.includes('fitting'));
  assert.equal(fs.existsSync(file), false);
});

// optimize may freeze a full LZW table instead of clearing it (GIF's
// deferred clear): a pattern that repeats after the table filled is written
// so, smaller, and every viewer shows it as the plain stream.
test('a frozen LZW table decodes in every viewer as the table cleared at 4096 codes', async (t) => {
  const dir = tempDir(t);
  const [width, height] = [320, 300];
  const tile = 12000;
  const colours = Array.from({ length: 16 }, (_, i) => [i * 16, 255 - i * 12, (i * 97) & 255]);
  let state = 21;
  const pattern = Array.from({ length: tile }, () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return colours[state >>> 28];
  });
  const frame = Buffer.alloc(width * height * 4);
  for (let p = 0; p < width * height; p++) frame.set([...pattern[p % tile], 255], p * 4);
  const plainFile = path.join(dir, 'plain.gif');
  const frozenFile = path.join(dir, 'frozen.gif');
  const settings = { width, height, quantizer: 'quality' };
  fs.writeFileSync(plainFile, await encode([frame], settings));
  fs.writeFileSync(frozenFile, await encode([frame], { ...settings, optimize: true }));
  assert.ok(fs.statSync(frozenFile).size * 20 < fs.statSync(plainFile).size * 19,
    `${fs.statSync(frozenFile).size} bytes against ${fs.statSync(plainFile).size}`);
  assert.deepEqual(decodeGif(frozenFile).frames.map((f) => Buffer.from(f.rgba)), decodeGif(plainFile).frames.map((f) => Buffer.from(f.rgba)));
  for (const viewer of viewers) {
    await t.test(viewer.name, { skip: skipReason(viewer) ?? false }, () => {
      const shown = decodeWith(viewer, frozenFile, width, height);
      assert.equal(shown.length, 1);
      assert.ok(shown[0].equals(decodeWith(viewer, plainFile, width, height)[0]), `${viewer.name} shows another picture`);
      assert.ok(shown[0].equals(frame), `${viewer.name} does not show the frame's own colours`);
    });
  }
});

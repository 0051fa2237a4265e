'use strict';
// The browser entry in headless Chromium: a small server on 127.0.0.1 serves
// the package and test/wasm/browser-page.html, once with the COOP and COEP
// headers (cross-origin isolated: threads) and once without (one thread).
// The page draws frames on a <canvas> and encodes them through encode(),
// GIFEncoder#finishToBuffer and the stream; each GIF must be byte for byte
// what the native addon makes of the same pixels, and Pillow must show the
// canvas's frames in it. Usage: node test/wasm/browser-test.js [scratch folder]
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..', '..');
const { Readable, Writable } = require('node:stream');
const { pipeline } = require('node:stream/promises');
const { encode, GIFEncoder, createEncodeStream } = require(root);
const { viewers, decodeWith } = require('../js/decoders.js');
const { runPage } = require('./serve.js');
const { bigFrames, longFrame } = require('./page-frames.js');

function psnr(a, b) {
  let sum = 0;
  for (let i = 0; i < a.length; i++) if (i % 4 !== 3) sum += (a[i] - b[i]) ** 2;
  const mse = sum / ((a.length * 3) / 4);
  return mse === 0 ? Infinity : 10 * Math.log10((255 * 255) / mse);
}

async function check(page, scratch) {
  assert.equal(page.error, undefined, page.error);
  const { width, height } = page;
  const rgba = Buffer.from(page.frames, 'base64');
  const size = width * height * 4;
  const frames = Array.from({ length: rgba.length / size }, (_, i) => rgba.subarray(i * size, (i + 1) * size));

  // The same pixels through the native addon, with the same calls.
  const native = {
    encode: await encode(frames, { width, height, fps: 10, quantizer: 'quality' }),
    stream: await streamed(frames, { width, height, fps: 10 }),
  };
  const encoder = new GIFEncoder(width, height, '', { dither: 'ordered' });
  encoder.setRepeat(2);
  frames.forEach((frame, index) => encoder.addFrame(frame, { delay: 50 + index * 10 }));
  native.finishToBuffer = await encoder.finishToBuffer();
  for (const face of ['encode', 'finishToBuffer', 'stream']) {
    assert.ok(Buffer.from(page[face], 'base64').equals(native[face]), `${face}: not the native addon's bytes`);
  }
  // And what a viewer shows of one is the canvas's pictures.
  const file = path.join(scratch, `page-${page.threads ? 'threads' : 'single'}.gif`);
  fs.writeFileSync(file, Buffer.from(page.encode, 'base64'));
  const shown = decodeWith(viewers.find(({ name }) => name === 'Pillow'), file, width, height);
  assert.equal(shown.length, frames.length);
  shown.forEach((picture, index) => assert.ok(psnr(picture, frames[index]) > 30, `frame ${index}: PSNR ${psnr(picture, frames[index])}`));

  // A long clip streams: bytes come out before the source has given every
  // frame (a window and a step ahead, not the clip), and they are the Node.js
  // stream's, also with a window of its own every few frames.
  const long = Array.from({ length: 120 }, (_, step) => longFrame(step));
  for (const [name, options] of [['long', {}], ['longWindows', { paletteFrames: 3, dither: 'ordered' }]]) {
    const made = page[name];
    assert.ok(Buffer.from(made.gif, 'base64').equals(await streamed(long, { width: 64, height: 48, fps: 10, ...options })),
      `${name}: not the Node.js stream's bytes`);
    assert.ok(made.chunks > 2, `${name}: ${made.chunks} pieces of output`);
    assert.ok(made.pulledAtFirstBytes < 80, `${name}: ${made.pulledAtFirstBytes} of 120 frames taken before the first bytes`);
  }
  // Progress as the Node.js stream reports it: the window's training, then
  // the frames written, the last report with the total.
  assert.deepEqual(page.streamProgress.slice(0, 2), [{ phase: 'training', done: 0, total: 1 }, { phase: 'training', done: 1, total: 1 }]);
  const writing = page.streamProgress.filter(({ phase }) => phase === 'writing');
  assert.ok(writing.every(({ done }, i) => i === 0 || done >= writing[i - 1].done), 'writing progress goes back');
  assert.deepEqual(writing.at(-1), { phase: 'writing', done: 120, total: 120 });
  assert.deepEqual(page.abortedStream, { name: 'AbortError', code: 'ABORT_ERR' });
  assert.deepEqual(page.streamFailure, { code: 'InvalidArg', message: `frame 1 holds 9 bytes; a ${width}x${height} frame holds ${size}` });
  assert.equal(page.badOption.code, 'InvalidArg');
  assert.match(page.badOption.message, /^maxBytes is not taken by a stream/);

  assert.deepEqual(page.phases, ['sampling', 'training', 'indexing', 'writing']);
  assert.equal(page.failure.code, 'InvalidArg');
  assert.equal(page.failure.message, `frame 0 holds 7 bytes; a ${width}x${height} frame holds ${size}`);
  assert.deepEqual(page.aborted, { name: 'AbortError', code: 'ABORT_ERR' });

  // Frames copied a slice per task: the native addon's bytes, the page's frames whole.
  const big = bigFrames();
  assert.ok(Buffer.from(page.bigSlices, 'base64').equals(await encode(big.frames, { width: big.width, height: big.height, fps: 10 })),
    'frames copied in slices: not the native addon\'s bytes');
  assert.equal(page.bigIntact, true, 'the page\'s frames changed or were detached');
  assert.deepEqual(page.abortedMidCopy, { name: 'AbortError', code: 'ABORT_ERR' });
  assert.ok(page.afterAbort > 0, 'no GIF after an abort in the middle of a copy');
}

// The Node.js stream's bytes for `frames`.
async function streamed(frames, options) {
  const chunks = [];
  await pipeline(Readable.from(frames), createEncodeStream(options), new Writable({
    write(chunk, _encoding, callback) {
      chunks.push(chunk);
      callback();
    },
  }));
  return Buffer.concat(chunks);
}

(async () => {
  const scratch = fs.mkdtempSync(path.join(process.argv[2] ? path.resolve(process.argv[2]) : os.tmpdir(), 'browser-'));
  for (const isolated of [true, false]) {
    const page = await runPage({ isolated, scratch, page: 'test/wasm/browser-page.html' });
    assert.equal(page.error, undefined, page.error);
    assert.equal(page.isolated, isolated);
    assert.equal(page.threads, isolated);
    await check(page, scratch);
    console.log(`browser-test: Chromium, ${isolated ? 'cross-origin isolated (threads)' : 'not isolated (one thread)'}: ` +
      `encode, finishToBuffer and the stream byte-identical to the native addon; longest gap of the page's timer ` +
      `${page.longestGapMs.toFixed(1)} ms`);
  }
})().catch((error) => {
  console.error(error);
  process.exit(1);
});

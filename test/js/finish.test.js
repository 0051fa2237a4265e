'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { AsyncLocalStorage, createHook } = require('node:async_hooks');
const { GIFEncoder, tempDir, makeFrame, makeEncoder, decodeGif, thrownError, rejection } = require('./fixtures');

const ENCODER_ERROR = 'GIF encoder encountered an error';

test('finish resolves with undefined, ignores its arguments, and the file decodes', async (t) => {
  const file = path.join(tempDir(t), 'out.gif');
  const encoder = makeEncoder(file, 16, 12, 3);
  encoder.setFrameRate(10);
  encoder.setRepeat(3);
  assert.equal(await encoder.finish('ignored', 42), undefined);
  const gif = decodeGif(file);
  assert.deepEqual([gif.width, gif.height, gif.frames.length, gif.loopCount], [16, 12, 3, 3]);
  for (const frame of gif.frames) {
    assert.equal(frame.delay, 10);
    assert.notEqual(frame.transparentIndex, null);
    assert.equal(frame.rgba[3], 0, 'the top-left corner is transparent');
    assert.equal(frame.rgba[frame.rgba.length - 1], 255, 'the bottom-right corner is opaque');
  }
});

test('settings as JavaScript sets them reach the file', async (t) => {
  const dir = tempDir(t);
  const cases = [
    ['defaults: 25 fps, loop forever', () => {}, { delay: 4, loopCount: 0 }],
    ['setRepeat(0) leaves the loop out', (e) => e.setRepeat(0), { delay: 4, loopCount: null }],
    ['setRepeat(65535)', (e) => e.setRepeat(65535), { delay: 4, loopCount: 65535 }],
    ['setFrameRate(2^32 + 10) is 10', (e) => e.setFrameRate(2 ** 32 + 10), { delay: 10, loopCount: 0 }],
    ['setFrameRate(1.9) is 1', (e) => e.setFrameRate(1.9), { delay: 100, loopCount: 0 }],
    ['setFrameRate(2000) gives delay 0', (e) => e.setFrameRate(2000), { delay: 0, loopCount: 0 }],
    ['setSampleFactor(4294967295)', (e) => e.setSampleFactor(4294967295), { delay: 4, loopCount: 0 }],
    ['failed setters keep the earlier values', (e) => {
      e.setFrameRate(5);
      e.setRepeat(7);
      thrownError(() => e.setFrameRate(65536));
      thrownError(() => e.setFrameRate(0));
      thrownError(() => e.setRepeat(-1));
      thrownError(() => e.addFrame('not a frame'));
    }, { delay: 20, loopCount: 7 }],
  ];
  await Promise.all(cases.map(async ([name, configure, expected], i) => {
    const file = path.join(dir, `case-${i}.gif`);
    const encoder = makeEncoder(file, 8, 8, 2);
    configure(encoder);
    await encoder.finish();
    const gif = decodeGif(file);
    assert.equal(gif.frames.length, 2, name);
    assert.deepEqual({ delay: gif.frames[1].delay, loopCount: gif.loopCount }, expected, name);
  }));
});

test('failing finishes reject with the stated message and leave the path alone', async (t) => {
  const dir = tempDir(t);
  const existing = path.join(dir, 'existing.gif');
  fs.writeFileSync(existing, 'keep me');
  const cases = [
    ['no frames, nothing at the path', path.join(dir, 'none.gif'), 0, ENCODER_ERROR],
    ['no frames, an existing file', existing, 0, ENCODER_ERROR],
    ['missing directory', path.join(dir, 'missing', 'out.gif'), 1, 'No such file or directory (os error 2)'],
    ['NUL inside the path', path.join(dir, 'nul\0.gif'), 1, 'file name contained an unexpected NUL byte'],
  ];
  for (const [name, file, frameCount, message] of cases) {
    const error = await rejection(makeEncoder(file, 4, 4, frameCount).finish());
    assert.deepEqual({ code: error.code, message: error.message }, { code: 'GenericFailure', message }, name);
  }
  assert.deepEqual(fs.readdirSync(dir), ['existing.gif']);
  assert.equal(fs.readFileSync(existing, 'utf8'), 'keep me');
});

test('a frame whose memory was transferred after addFrame counts as empty at finish', async (t) => {
  const file = path.join(tempDir(t), 'transferred.gif');
  const encoder = makeEncoder(file, 4, 4, 1);
  const frame = new Uint8Array(makeFrame(4, 4, 1));
  encoder.addFrame(frame);
  structuredClone(frame.buffer, { transfer: [frame.buffer] });
  assert.equal(frame.length, 0);
  const error = await rejection(encoder.finish());
  assert.deepEqual({ code: error.code, message: error.message }, { code: 'GenericFailure', message: ENCODER_ERROR });
  // The first frame, then the trailer: the empty frame is too small for the canvas.
  const bytes = fs.readFileSync(file);
  assert.equal(bytes.at(-1), 0x3b);
  assert.equal(decodeGif(file).frames.length, 1);
});

test('a second finish gets no frames; later frames and settings reach only the next finish', async (t) => {
  const file = path.join(tempDir(t), 'out.gif');
  const encoder = makeEncoder(file, 8, 8, 2);
  encoder.setFrameRate(10);
  const first = encoder.finish();
  const second = encoder.finish();
  encoder.setFrameRate(5);
  for (let i = 0; i < 3; i++) encoder.addFrame(makeFrame(8, 8, i));
  await first;
  assert.equal((await rejection(second)).message, ENCODER_ERROR);
  let gif = decodeGif(file);
  assert.deepEqual([gif.frames.length, gif.frames[0].delay], [2, 10]);

  await encoder.finish();
  gif = decodeGif(file);
  assert.deepEqual([gif.frames.length, gif.frames[0].delay], [3, 20]);
});

test('finishes of one encoder run one after another, in call order', async (t) => {
  const file = path.join(tempDir(t), 'out.gif');
  const encoder = new GIFEncoder(64, 64, file);
  const settled = [];
  const works = [];
  for (let frames = 1; frames <= 4; frames++) {
    for (let i = 0; i < frames; i++) encoder.addFrame(makeFrame(64, 64, i));
    works.push(encoder.finish().then(() => settled.push(frames)));
  }
  await Promise.all(works);
  assert.deepEqual(settled, [1, 2, 3, 4]);
  assert.equal(decodeGif(file).frames.length, 4);
});

test('the event loop keeps running while a large animation encodes', async (t) => {
  const file = path.join(tempDir(t), 'large.gif');
  const encoder = new GIFEncoder(1920, 1080, file);
  const frames = [makeFrame(1920, 1080, 0), makeFrame(1920, 1080, 40)];
  for (let i = 0; i < 20; i++) encoder.addFrame(frames[i % 2]);
  let ticks = 0;
  const timer = setInterval(() => ticks++, 5);
  const started = Date.now();
  try {
    await encoder.finish();
  } finally {
    clearInterval(timer);
  }
  const elapsed = Date.now() - started;
  assert.ok(ticks >= 3, `only ${ticks} ticks in ${elapsed} ms`);
  const gif = decodeGif(file);
  assert.deepEqual([gif.width, gif.height, gif.frames.length], [1920, 1080, 20]);
});

test('finishes hold no thread of libuv: fs calls answer while more finishes run than it has threads', async (t) => {
  const dir = tempDir(t);
  const count = 2 * (Number(process.env.UV_THREADPOOL_SIZE) || 4);
  // Long finishes from little memory: a few frames, each added many times.
  const frames = [0, 1, 2, 3].map((step) => makeFrame(640, 480, step * 20));
  let firstSettled = null;
  const finishes = [];
  for (let i = 0; i < count; i++) {
    const encoder = new GIFEncoder(640, 480, path.join(dir, `busy-${i}.gif`));
    encoder.setSampleFactor(1);
    for (let f = 0; f < 24; f++) encoder.addFrame(frames[f % frames.length]);
    finishes.push(encoder.finish().then(() => { firstSettled ??= i; }));
  }
  try {
    // Waiting for a libuv thread, the stat would answer only after a finish.
    await fs.promises.stat(dir);
    assert.equal(firstSettled, null, 'a finish settled before fs.promises.stat answered');
  } finally {
    await Promise.allSettled(finishes);
  }
  await Promise.all(finishes);
  for (let i = 0; i < count; i++) assert.equal(decodeGif(path.join(dir, `busy-${i}.gif`)).frames.length, 24);
});

test('finishes started together write the bytes of one finish alone', async () => {
  // Alone a finish splits its steps over every worker; among many, each runs
  // with fewer parts, down to one. The file must not tell them apart.
  const frames = [0, 1, 2, 3, 4, 5].map((step) => makeFrame(320, 240, step * 7));
  const loaded = (options) => {
    const encoder = new GIFEncoder(320, 240, 'unused.gif', options);
    for (const frame of frames) encoder.addFrame(frame);
    return encoder;
  };
  for (const options of [{}, { optimize: true, quantizer: 'quality' }]) {
    const alone = await loaded(options).finishToBuffer();
    const together = await Promise.all(Array.from({ length: 40 }, () => loaded(options).finishToBuffer()));
    together.forEach((bytes, i) => assert.ok(bytes.equals(alone), `finish ${i} of 40 with ${JSON.stringify(options)}`));
  }
});

test('the promise settles in the async context of the finish call', async (t) => {
  const dir = tempDir(t);
  const storage = new AsyncLocalStorage();
  const finishIds = new Set();
  const entered = new Set();
  const hook = createHook({
    init(id, type) { if (type === 'velmora:gif-finish') finishIds.add(id); },
    before(id) { if (finishIds.has(id)) entered.add(id); },
  }).enable();
  t.after(() => hook.disable());
  const seen = await Promise.all(['a', 'b'].map((name) => storage.run(name, () => {
    const encoder = makeEncoder(path.join(dir, `${name}.gif`), 32, 32, 3);
    return encoder.finish().then(() => storage.getStore());
  })));
  assert.deepEqual(seen, ['a', 'b']);
  // Bun keeps AsyncLocalStorage but reports no async_hooks resource of an addon.
  if (process.versions.bun) return;
  assert.ok(finishIds.size >= 2, 'no velmora:gif-finish resource per finish');
  assert.ok(entered.size >= 2, 'the promises did not settle inside their finish resources');
});

test('a path with non-ASCII characters creates exactly that file', async (t) => {
  const dir = tempDir(t);
  const name = 'kuva-ääkköset-日本語-😀.gif';
  await makeEncoder(path.join(dir, name), 6, 6, 2).finish();
  assert.deepEqual(fs.readdirSync(dir), [name]);
  assert.equal(decodeGif(path.join(dir, name)).frames.length, 2);
});

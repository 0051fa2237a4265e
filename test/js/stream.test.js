'use strict';
// createEncodeStream: frames in, GIF bytes out, in bounded memory.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { Readable, Writable } = require('node:stream');
const { pipeline } = require('node:stream/promises');
const { once } = require('node:events');
const { Worker } = require('node:worker_threads');
const { GifReader } = require('omggif');
const { createEncodeStream } = require('./addon');
const { encode, tempDir, makeFrame } = require('./fixtures');
const { viewers, decodeWith, skipReason } = require('./decoders');

// Other programs run without a sanitizer runtime preloaded for the addon.
const { LD_PRELOAD: _preloaded, ...programEnv } = process.env;

// Every chunk the stream gives, joined.
async function streamBytes(frames, options) {
  const chunks = [];
  await pipeline(Readable.from(frames), createEncodeStream(options), async function* (source) {
    for await (const chunk of source) chunks.push(chunk);
  });
  return Buffer.concat(chunks);
}

// Opaque frames that differ from one another: a square moving over a gradient.
function opaqueFrame(width, height, step) {
  const frame = makeFrame(width, height, step);
  for (let at = 3; at < frame.length; at += 4) frame[at] = 255;
  return frame;
}

function localTables(bytes) {
  const reader = new GifReader(bytes);
  let count = 0;
  for (let k = 0; k < reader.numFrames(); k++) if (reader.frameInfo(k).has_local_palette) count++;
  return count;
}

const optionCases = [
  ['the defaults: quality quantiser, optimize', {}],
  ['design quantiser, no optimize', { quantizer: 'neuquant', optimize: false }],
  ['design quantiser, optimize', { quantizer: 'neuquant', optimize: true }],
  ['ordered dither', { dither: 'ordered' }],
  ['floyd-steinberg, 16 colours', { dither: 'floyd-steinberg', colors: 16 }],
  ['design quantiser, 16 colours, ordered', { quantizer: 'neuquant', colors: 16, dither: 'ordered' }],
  ['exact transparency', { transparency: 'exact', alphaThreshold: 100 }],
  ['first transparency, design quantiser', { quantizer: 'neuquant', optimize: false, transparency: 'first' }],
];

test('a clip within the palette window comes out as encode() makes it, byte for byte', async (t) => {
  const [width, height] = [23, 17];
  const frames = Array.from({ length: 9 }, (_, i) => makeFrame(width, height, i));
  const timings = [{ fps: 29.97 }, { delay: 70, repeat: 2, sampleFactor: 3 }, {}];
  const dir = tempDir(t);
  for (const [w, h] of [[0, 0], [5, 0]]) {
    const empty = [new Uint8Array(0), new Uint8Array(0)];
    assert.ok((await streamBytes(empty, { width: w, height: h })).equals(
      await encode(empty, { width: w, height: h, quantizer: 'quality', optimize: true })), `${w}x${h}`);
  }
  // Any view of the bytes is a frame, copied or read in place.
  const views = frames.map((frame, k) => [
    (f) => new Uint8ClampedArray(f.buffer, f.byteOffset, f.byteLength),
    (f) => new DataView(f.buffer, f.byteOffset, f.byteLength),
    (f) => new Uint32Array(Uint8Array.from(f).buffer),
  ][k % 3](frame));
  assert.ok((await streamBytes(views, { width, height, paletteFrames: 2 }))
    .equals(await streamBytes(frames, { width, height, paletteFrames: 2 })), 'views');
  for (const [name, options] of optionCases) {
    for (const timing of timings) {
      const wanted = await encode(frames, { width, height, quantizer: 'quality', optimize: true, ...options, ...timing });
      const got = await streamBytes(frames, { width, height, paletteFrames: 9, ...options, ...timing });
      if (got.equals(wanted)) continue;
      // encode() with optimize writes a colour table of only the colours its
      // frames take, which a stream cannot know when it writes its header:
      // the same frames then, as Pillow shows them.
      assert.notEqual(options.optimize, false, `${name}, ${JSON.stringify(timing)}`);
      const pillow = viewers.find((v) => v.name === 'Pillow');
      if (skipReason(pillow)) continue;
      const [wantedFile, gotFile] = ['encode.gif', 'stream.gif'].map((n) => path.join(dir, n));
      fs.writeFileSync(wantedFile, wanted);
      fs.writeFileSync(gotFile, got);
      const shown = decodeWith(pillow, gotFile, width, height);
      const expected = decodeWith(pillow, wantedFile, width, height);
      assert.equal(shown.length, expected.length, `${name}, ${JSON.stringify(timing)}`);
      shown.forEach((canvas, k) => assert.ok(canvas.equals(expected[k]), `${name}, ${JSON.stringify(timing)}: frame ${k}`));
    }
  }
});

test('frames after the window are mapped as the window\'s own were: every viewer shows the same', async (t) => {
  const dir = tempDir(t);
  const [width, height, period] = [31, 19, 3];
  // The square lies outside the transparent quarter in these steps.
  const distinct = Array.from({ length: period }, (_, i) => makeFrame(width, height, 6 + i));
  const clip = Array.from({ length: 23 }, (_, k) => distinct[k % period]);
  for (const viewer of viewers) {
    const reason = skipReason(viewer);
    if (reason) {
      t.diagnostic(`${viewer.name} skipped: ${reason}`);
      continue;
    }
    for (const [name, options] of optionCases) {
      const alone = path.join(dir, 'window.gif');
      const streamed = path.join(dir, 'stream.gif');
      await encode(distinct, { width, height, path: alone, quantizer: 'quality', optimize: true, ...options });
      await pipeline(Readable.from(clip), createEncodeStream({ width, height, palette: 'first', paletteFrames: period,
        ...options }), fs.createWriteStream(streamed));
      const wanted = decodeWith(viewer, alone, width, height);
      const shown = decodeWith(viewer, streamed, width, height);
      assert.equal(shown.length, clip.length, `${viewer.name}, ${name}: frame count`);
      shown.forEach((canvas, k) => assert.ok(canvas.equals(wanted[k % period]), `${viewer.name}, ${name}: frame ${k}`));
    }
  }
});

test('two scenes get a palette each, within 0.5 dB of each encoded alone; one scene writes no local table', async (t) => {
  const [width, height] = [160, 120];
  const size = width * height * 4;
  let lavfi;
  try {
    lavfi = (source) => {
      const raw = execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', `${source}=s=${width}x${height}:r=10`,
        '-frames:v', '20', '-f', 'rawvideo', '-pix_fmt', 'rgba', '-'], { maxBuffer: 1 << 26, env: programEnv });
      return Array.from({ length: 20 }, (_, i) => raw.subarray(i * size, (i + 1) * size));
    };
    lavfi('testsrc2');
  } catch (error) {
    if (process.env.CI) throw error;
    t.skip(`ffmpeg is not usable: ${error.message}`);
    return;
  }
  const pillow = viewers.find((viewer) => viewer.name === 'Pillow');
  const reason = skipReason(pillow);
  if (reason) {
    t.skip(reason);
    return;
  }
  const dir = tempDir(t);
  const file = path.join(dir, 'clip.gif');
  const decoded = (bytes) => {
    fs.writeFileSync(file, bytes);
    return decodeWith(pillow, file, width, height);
  };
  const psnr = (sources, canvases) => {
    let squared = 0;
    sources.forEach((source, k) => {
      for (let i = 0; i < source.length; i++) {
        if ((i & 3) !== 3) squared += (source[i] - canvases[k][i]) ** 2;
      }
    });
    return 10 * Math.log10((255 * 255) / (squared / ((sources.length * size * 3) / 4)));
  };
  const testsrc = lavfi('testsrc2');
  const mandelbrot = lavfi('mandelbrot');
  const timing = { width, height, fps: 10 };
  const alone = [testsrc, mandelbrot].map(async (scene) => psnr(scene, decoded(await encode(scene,
    { ...timing, quantizer: 'quality', optimize: true }))));
  const [testsrcAlone, mandelbrotAlone] = await Promise.all(alone);

  const bytes = await streamBytes([...testsrc, ...mandelbrot], timing);
  const shown = decoded(bytes);
  assert.equal(shown.length, 40);
  assert.ok(psnr(testsrc, shown.slice(0, 20)) >= testsrcAlone - 0.5, 'testsrc2');
  assert.ok(psnr(mandelbrot, shown.slice(20)) >= mandelbrotAlone - 0.5, 'mandelbrot');
  assert.ok(localTables(bytes) > 0, 'the second scene has a palette of its own');

  assert.equal(localTables(await streamBytes([...testsrc, ...testsrc], timing)), 0);
  // One palette for all: the second scene loses most of its colours.
  const first = decoded(await streamBytes([...testsrc, ...mandelbrot], { ...timing, palette: 'first' }));
  assert.ok(psnr(mandelbrot, first.slice(20)) < mandelbrotAlone - 5);
});

test('a slow reader holds the writer back: the frames held stay bounded and write() returns false', async () => {
  const [width, height] = [48, 32];
  const paletteFrames = 10;
  const count = 400;
  const stream = createEncodeStream({ width, height, fps: 25, paletteFrames, palette: 'first' });
  let most = 0;
  let falses = 0;
  const chunks = [];
  // One chunk taken per turn of the event loop, after a pause of a few turns.
  const reader = new Writable({
    highWaterMark: 1,
    write(chunk, _encoding, callback) {
      chunks.push(chunk);
      let turns = 5;
      const wait = () => (--turns > 0 ? setImmediate(wait) : callback());
      wait();
    },
  });
  const done = pipeline(stream, reader);
  for (let k = 0; k < count; k++) {
    most = Math.max(most, stream.framesHeld);
    if (!stream.write(opaqueFrame(width, height, k))) {
      falses++;
      await once(stream, 'drain');
    }
  }
  stream.end();
  await done;
  assert.ok(falses > 0, 'write() never asked to wait');
  // The window, or a batch being gathered beside the one being encoded.
  assert.ok(most <= paletteFrames + 2 * 16, `${most} frames held`);
  assert.equal(new GifReader(Buffer.concat(chunks)).numFrames(), count);
});

test('fractional fps: the running sum of delays stays within half a hundredth past the window', async () => {
  const [width, height, fps] = [8, 6, 29.97];
  const frames = Array.from({ length: 120 }, (_, k) => opaqueFrame(width, height, k));
  const reader = new GifReader(await streamBytes(frames, { width, height, fps, optimize: false }));
  assert.equal(reader.numFrames(), frames.length);
  let shown = 0;
  for (let k = 0; k < reader.numFrames(); k++) {
    shown += reader.frameInfo(k).delay;
    assert.ok(Math.abs(shown - ((k + 1) * 100) / fps) <= 0.5, `frame ${k}`);
  }
});

test('an abort destroys the stream with an AbortError, before or during the work', async () => {
  const [width, height] = [64, 48];
  const cases = [
    ['aborted before', () => AbortSignal.abort('early')],
    ['aborted while frames flow', () => {
      const controller = new AbortController();
      setTimeout(() => controller.abort('late'), 20);
      return controller.signal;
    }],
  ];
  for (const [name, makeSignal] of cases) {
    const signal = makeSignal();
    async function* endless() {
      for (let k = 0; ; k++) {
        yield opaqueFrame(width, height, k);
        await new Promise(setImmediate);
      }
    }
    const error = await pipeline(Readable.from(endless()), createEncodeStream({ width, height, signal }),
      new Writable({ write: (_chunk, _encoding, callback) => callback() })).then(() => null, (caught) => caught);
    assert.ok(error, `${name}: no error`);
    assert.equal(error.name, 'AbortError', name);
    assert.equal(error.code, 'ABORT_ERR', name);
    assert.equal(error.cause, signal.reason, name);
  }
  // A writer waiting for its callbacks hears of the abort too.
  const controller = new AbortController();
  const stream = createEncodeStream({ width: 320, height: 240, paletteFrames: 2, signal: controller.signal });
  stream.on('error', () => {});
  stream.resume();
  const callbacks = Array.from({ length: 40 }, (_, k) => new Promise((resolve) => stream.write(opaqueFrame(320, 240, k), resolve)));
  await callbacks[2];
  controller.abort();
  await Promise.all(callbacks);
});

test('a bad frame errors the stream with its index and length; nothing after it is written', async () => {
  const [width, height] = [10, 8];
  const good = (k) => opaqueFrame(width, height, k);
  const cases = [
    ['short', Buffer.alloc(7), 'frame 3 holds 7 bytes; a 10x8 frame holds 320'],
    ['long', new Uint16Array(161), 'frame 3 holds 322 bytes; a 10x8 frame holds 320'],
    ['not a view', 'pixels', 'frame 3 is not a Buffer or typed array'],
    ['an ArrayBuffer', new ArrayBuffer(320), 'frame 3 is not a Buffer or typed array'],
  ];
  for (const [name, bad, message] of cases) {
    async function* frames() {
      for (let k = 0; k < 3; k++) yield good(k);
      yield bad;
      for (let k = 4; k < 40; k++) yield good(k);
    }
    const chunks = [];
    const error = await pipeline(Readable.from(frames()), createEncodeStream({ width, height, paletteFrames: 2 }),
      new Writable({ write: (chunk, _encoding, callback) => callback(null, chunks.push(chunk)) }))
      .then(() => null, (caught) => caught);
    assert.ok(error, name);
    assert.equal(error.code, 'InvalidArg', name);
    assert.equal(error.message, message, name);
    const bytes = Buffer.concat(chunks);
    // At most the three frames before it, and no trailer: a block terminator ends what came.
    assert.ok(bytes.length === 0 || bytes.at(-1) === 0x00, `${name}: the stream was completed`);
    const frameHeads = bytes.length > 0 ? bytes.toString('latin1').split('\x21\xf9\x04').length - 1 : 0;
    assert.ok(frameHeads <= 3, `${name}: ${frameHeads} frames written`);
  }
});

test('the stream\'s own errors: no frames, a write after end, and options', async () => {
  const error = await pipeline(Readable.from([]), createEncodeStream({ width: 4, height: 4 }),
    new Writable({ write: (_chunk, _encoding, callback) => callback() })).then(() => null, (caught) => caught);
  assert.deepEqual({ code: error.code, message: error.message, reason: error.reason },
    { code: 'GenericFailure', message: 'GIF encoder encountered an error', reason: 'noFrames' });

  const thrown = new RangeError('from onProgress');
  const fromProgress = await pipeline(Readable.from([Buffer.alloc(16), Buffer.alloc(16)]),
    createEncodeStream({ width: 2, height: 2, onProgress: () => { throw thrown; } }),
    new Writable({ write: (_chunk, _encoding, callback) => callback() })).then(() => null, (caught) => caught);
  assert.equal(fromProgress, thrown);

  const stream = createEncodeStream({ width: 2, height: 2 });
  stream.on('error', () => {});
  stream.resume();
  stream.end(Buffer.alloc(16));
  const late = await new Promise((resolve) => stream.write(Buffer.alloc(16), resolve));
  assert.equal(late.code, 'ERR_STREAM_WRITE_AFTER_END');

  const refused = [
    [{ width: 2, height: 2, speed: 1 }, /^unknown option 'speed'/],
    [{ width: 2 }, /^height must be an integer/],
    [{ width: 2, height: 2, palette: 'each' }, /^palette must be 'first' or 'scene'$/],
    [{ width: 2, height: 2, paletteFrames: 0 }, /^paletteFrames must be an integer from 1 to/],
    [{ width: 4096, height: 4096, paletteFrames: 2 }, /^paletteFrames must be an integer from 1 to 1 /],
    [{ width: 2, height: 2, fps: 10, delay: 40 }, /^give either delay or fps, not both$/],
    [{ width: 2, height: 2, delay: [40] }, /^delay must be a number of milliseconds from 0 to 655350$/],
    [{ width: 2, height: 2, colors: 1 }, /colors/],
    [{ width: 2, height: 2, signal: {} }, /^signal must be an AbortSignal$/],
  ];
  for (const [options, message] of refused) {
    assert.throws(() => createEncodeStream(options), (thrown) => thrown.code === 'InvalidArg' && message.test(thrown.message),
      JSON.stringify(options));
  }
});

test('for await over the output of a stream fed from an async generator, with progress', async () => {
  const [width, height] = [20, 14];
  const frames = Array.from({ length: 30 }, (_, k) => opaqueFrame(width, height, k));
  const reports = [];
  const stream = createEncodeStream({ width, height, fps: 12, paletteFrames: 12, onProgress: (report) => reports.push(report) });
  async function* generate() {
    for (const frame of frames) {
      await new Promise(setImmediate);
      yield frame;
    }
  }
  Readable.from(generate()).pipe(stream);
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);
  const reader = new GifReader(Buffer.concat(chunks));
  assert.equal(reader.numFrames(), frames.length);
  const writing = reports.filter((report) => report.phase === 'writing');
  assert.equal(writing.at(-1).done, frames.length);
  assert.equal(writing.at(-1).total, frames.length);
  assert.equal(writing[0].total, undefined, 'the total is unknown while frames still come');
  assert.ok(reports.some((report) => report.phase === 'training'));
});

test('the README\'s stream example runs as written', (t) => {
  const dir = tempDir(t);
  const readme = fs.readFileSync(path.join(__dirname, '..', '..', 'README.md'), 'utf8');
  const block = readme.split('<!-- example: stream.cjs -->\n```js\n')[1].split('\n```')[0];
  fs.mkdirSync(path.join(dir, 'node_modules'));
  // A junction on Windows, which needs no rights a symbolic link needs there.
  fs.symlinkSync(path.join(__dirname, '..', '..'), path.join(dir, 'node_modules', 'velmora-gif-encoder'), 'junction');
  fs.writeFileSync(path.join(dir, 'stream.cjs'), block);
  const env = { ...process.env };
  // Another build under test is the package's own loader's choice only in this process.
  if (process.env.VELMORA_GIF_TEST_ADDON) delete env.LD_PRELOAD;
  const output = execFileSync(process.execPath, ['stream.cjs'], { cwd: dir, encoding: 'utf8', env });
  assert.equal(output, 'wrote stream.gif\n');
  assert.equal(new GifReader(fs.readFileSync(path.join(dir, 'stream.gif'))).numFrames(), 300);
});

test('a frame is the stream\'s until its write callback runs: one buffer reused after each callback', async () => {
  const [width, height] = [26, 18];
  const frames = Array.from({ length: 40 }, (_, k) => opaqueFrame(width, height, k));
  const options = { width, height, fps: 10, paletteFrames: 6 };
  const wanted = await streamBytes(frames, options);
  const stream = createEncodeStream(options);
  const chunks = [];
  const reading = (async () => {
    for await (const chunk of stream) chunks.push(chunk);
  })();
  const reused = Buffer.alloc(width * height * 4);
  for (const frame of frames) {
    frame.copy(reused);
    await new Promise((resolve, reject) => stream.write(reused, (error) => (error ? reject(error) : resolve())));
  }
  stream.end();
  await reading;
  assert.ok(Buffer.concat(chunks).equals(wanted));
});

test('however the writer paces its frames, the bytes are the same', async () => {
  const [width, height] = [20, 14];
  const frames = Array.from({ length: 45 }, (_, k) => opaqueFrame(width, height, k));
  const options = { width, height, fps: 10, paletteFrames: 8 };
  const wanted = await streamBytes(frames, options);
  const written = (stream, frame) => new Promise((resolve, reject) => {
    stream.write(frame, (error) => (error ? reject(error) : resolve()));
  });
  const pacings = [
    // A few frames, then a wait for the last one's callback: neither full nor ended.
    ['bursts of 3, each awaited', async (stream) => {
      for (let k = 0; k < frames.length; k += 3) {
        const burst = frames.slice(k, k + 3).map((frame) => written(stream, frame));
        await burst[burst.length - 1];
      }
    }],
    ['one frame per turn of the event loop', async (stream) => {
      for (const frame of frames) {
        stream.write(frame);
        await new Promise(setImmediate);
      }
    }],
    ['all at once, past the high-water mark', async (stream) => {
      for (const frame of frames) stream.write(frame);
    }],
  ];
  const run = async (pace) => {
    const stream = createEncodeStream(options);
    const chunks = [];
    const reading = (async () => {
      for await (const chunk of stream) chunks.push(chunk);
    })();
    await pace(stream);
    stream.end();
    await reading;
    return Buffer.concat(chunks);
  };
  for (const [name, pace] of pacings) assert.ok((await run(pace)).equals(wanted), name);
  // Side by side, the copies each stream makes come from those the others left.
  const together = await Promise.all(pacings.map(([, pace]) => run(pace)));
  together.forEach((bytes, i) => assert.ok(bytes.equals(wanted), `${pacings[i][0]}, side by side`));
  // Beside finishes that take their share of the workers, each step takes a
  // smaller one: the same bytes.
  const big = Array.from({ length: 6 }, (_, k) => makeFrame(320, 240, k));
  const [beside] = await Promise.all([
    run(pacings[2][1]),
    ...Array.from({ length: 4 }, () => encode(big, { width: 320, height: 240, fps: 10 })),
  ]);
  assert.ok(beside.equals(wanted), 'beside finishes');
});

test('a worker thread ended while its stream encodes leaves the process sound', async () => {
  const script = `
    const { parentPort } = require('node:worker_threads');
    const { Readable, Writable } = require('node:stream');
    const { createEncodeStream } = require(${JSON.stringify(path.join(__dirname, 'addon.js'))});
    const [width, height] = [320, 240];
    let k = 0;
    const frames = new Readable({ objectMode: true, read() {
      const frame = Buffer.alloc(width * height * 4, k++ & 255);
      if (k === 12) parentPort.postMessage('encoding');
      this.push(frame);
    } });
    frames.pipe(createEncodeStream({ width, height, paletteFrames: 4 })).pipe(new Writable({ write: (c, e, cb) => cb() }));
  `;
  for (let round = 0; round < 3; round++) {
    const worker = new Worker(script, { eval: true });
    await once(worker, 'message');
    const [code] = await Promise.all([once(worker, 'exit'), worker.terminate()]);
    assert.equal(code[0], 1);
  }
  // The addon still works in this thread.
  assert.ok((await streamBytes([opaqueFrame(4, 4, 0)], { width: 4, height: 4 })).length > 0);
});

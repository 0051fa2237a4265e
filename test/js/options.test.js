'use strict';
// The options beyond the fixed class: constructor options, per-frame delays,
// output to a Buffer, abort, progress, the reason of a failure and encode().
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { GIFEncoder, encode, tempDir, makeFrame, makeEncoder, decodeGif, thrownError, rejection } = require('./fixtures');
const { viewers, decodeWith, skipReason } = require('./decoders');

const ENCODER_ERROR = 'GIF encoder encountered an error';

// Noise of `frames` frames: slow to index, so a stop asked for early lands
// before the file is opened.
function noiseFrames(width, height, frames) {
  let seed = 12345;
  return Array.from({ length: frames }, () => {
    const frame = Buffer.alloc(width * height * 4);
    for (let i = 0; i < frame.length; i++) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      frame[i] = (i & 3) === 3 ? 255 : seed >>> 24;
    }
    return frame;
  });
}

test('an empty options object, or none, changes no byte', async (t) => {
  const dir = tempDir(t);
  const plain = path.join(dir, 'plain.gif');
  const withOptions = path.join(dir, 'options.gif');
  const a = new GIFEncoder(20, 10, plain);
  const b = new GIFEncoder(20, 10, withOptions, {});
  for (let i = 0; i < 4; i++) {
    a.addFrame(makeFrame(20, 10, i));
    b.addFrame(makeFrame(20, 10, i), {});
  }
  for (const e of [a, b]) {
    e.setFrameRate(7);
    e.setRepeat(2);
  }
  await a.finish();
  await b.finish({});
  assert.ok(fs.readFileSync(plain).equals(fs.readFileSync(withOptions)));
  // Values that are not objects stay ignored, as every extra argument was.
  const c = new GIFEncoder(20, 10, path.join(dir, 'c.gif'), 'ignored');
  c.addFrame(makeFrame(20, 10, 0), 5);
  await c.finish(null);
});

test('each option refuses what it does not accept, naming it, before anything changes', async (t) => {
  const dir = tempDir(t);
  const signalError = 'signal must be an AbortSignal';
  const cases = [
    ['unknown key', () => new GIFEncoder(2, 2, 'x.gif', { colours: 16 }), "unknown option 'colours'; the options are 'transparency', 'alphaThreshold', 'optimize', 'quantizer', 'colors', 'dither', 'lossy' and 'maxBytes'"],
    ['optimize not a boolean', () => new GIFEncoder(2, 2, 'x.gif', { optimize: 1 }), 'optimize must be true or false'],
    ['quantizer', () => new GIFEncoder(2, 2, 'x.gif', { quantizer: 'wu' }), "quantizer must be 'neuquant' or 'quality'"],
    ['colors below 2', () => new GIFEncoder(2, 2, 'x.gif', { colors: 1 }), 'colors must be an integer from 2 to 256'],
    ['colors above 256', () => new GIFEncoder(2, 2, 'x.gif', { colors: 257 }), 'colors must be an integer from 2 to 256'],
    ['dither', () => new GIFEncoder(2, 2, 'x.gif', { dither: 'fs' }), "dither must be 'none', 'ordered' or 'floyd-steinberg'"],
    ['transparency', () => new GIFEncoder(2, 2, 'x.gif', { transparency: 'none' }), "transparency must be 'first' or 'exact'"],
    ['transparency not a string', () => new GIFEncoder(2, 2, 'x.gif', { transparency: 1 }), "transparency must be 'first' or 'exact'"],
    ['alphaThreshold above 255', () => new GIFEncoder(2, 2, 'x.gif', { alphaThreshold: 256 }), 'alphaThreshold must be an integer from 0 to 255'],
    ['alphaThreshold fraction', () => new GIFEncoder(2, 2, 'x.gif', { alphaThreshold: 1.5 }), 'alphaThreshold must be an integer from 0 to 255'],
    ['alphaThreshold string', () => new GIFEncoder(2, 2, 'x.gif', { alphaThreshold: '9' }), 'alphaThreshold must be an integer from 0 to 255'],
    ['delay negative', (e) => e.addFrame(makeFrame(2, 2), { delay: -1 }), 'delay must be a number from 0 to 655350'],
    ['delay too long', (e) => e.addFrame(makeFrame(2, 2), { delay: 655351 }), 'delay must be a number from 0 to 655350'],
    ['delay NaN', (e) => e.addFrame(makeFrame(2, 2), { delay: NaN }), 'delay must be a number from 0 to 655350'],
    ['addFrame unknown key', (e) => e.addFrame(makeFrame(2, 2), { duration: 5 }), "unknown option 'duration'; the options are 'delay'"],
    ['signal not a signal', (e) => e.finish({ signal: {} }), signalError],
    ['finishToBuffer signal', (e) => e.finishToBuffer({ signal: new AbortController() }), signalError],
    ['onProgress not a function', (e) => e.finish({ onProgress: 'log' }), 'onProgress must be a function'],
  ];
  for (const [name, call, message] of cases) {
    const file = path.join(dir, 'out.gif');
    const encoder = new GIFEncoder(2, 2, file);
    encoder.addFrame(makeFrame(2, 2));
    const error = thrownError(() => call(encoder));
    assert.deepEqual({ code: error.code, message: error.message }, { code: 'InvalidArg', message }, name);
    // The refused call took nothing: the encoder finishes its one frame.
    await encoder.finish();
    assert.equal(decodeGif(file).frames.length, 1, name);
  }
});

// A red square moving over a transparent background, with a strip whose alpha
// alternates around the threshold.
function shapeFrames(width, height, count) {
  return Array.from({ length: count }, (_, f) => {
    const frame = Buffer.alloc(width * height * 4);
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        const at = (y * width + x) * 4;
        if (x >= f * 4 && x < f * 4 + 6 && y >= 3 && y < 9) frame.set([200, 30, 40, 255], at);
        else if (y >= height - 3) frame.set([20, 180, 60, f % 2 ? 100 : 200], at);
      }
    }
    return frame;
  });
}

test("'exact' transparency: every viewer shows each frame's own pixels, nothing of the one before", async (t) => {
  const [width, height, count] = [24, 14, 4];
  const frames = shapeFrames(width, height, count);
  const file = path.join(tempDir(t), 'exact.gif');
  const encoder = new GIFEncoder(width, height, file, { transparency: 'exact' });
  encoder.setSampleFactor(1); // every pixel trains the palette
  for (const frame of frames) encoder.addFrame(frame);
  await encoder.finish();
  for (const viewer of viewers) {
    await t.test(viewer.name, { skip: skipReason(viewer) ?? false }, () => {
      const shown = decodeWith(viewer, file, width, height);
      assert.equal(shown.length, count);
      shown.forEach((canvas, f) => {
        for (let p = 0; p < width * height; p++) {
          const alpha = frames[f][4 * p + 3];
          const where = `${viewer.name} frame ${f} pixel ${p}`;
          assert.equal(canvas[4 * p + 3], alpha >= 128 ? 255 : 0, where);
          if (alpha < 128) continue;
          // NeuQuant's palette is within a few steps of a colour, never exact.
          for (let c = 0; c < 3; c++) assert.ok(Math.abs(canvas[4 * p + c] - frames[f][4 * p + c]) <= 4, where);
        }
      });
    });
  }
});

test("the default 'first' transparency keeps what the frame before showed", async (t) => {
  const [width, height] = [24, 14];
  const frames = shapeFrames(width, height, 2);
  const file = path.join(tempDir(t), 'first.gif');
  const encoder = new GIFEncoder(width, height, file);
  for (const frame of frames) encoder.addFrame(frame);
  await encoder.finish();
  const pillow = viewers[0];
  const reason = skipReason(pillow);
  if (reason) return t.skip(reason);
  const second = decodeWith(pillow, file, width, height)[1];
  const leftOfSquare = (5 * width + 1) * 4; // covered by the square in frame 0 only
  assert.equal(second[leftOfSquare + 3], 255);
});

test('per-frame delays: the nearest hundredth, halves up, others take the frame rate', async (t) => {
  const file = path.join(tempDir(t), 'delays.gif');
  const encoder = new GIFEncoder(4, 4, file);
  encoder.setFrameRate(20);
  const delays = [0, 4, 5, 14.99, 15, undefined, 655350];
  for (const [i, delay] of delays.entries()) {
    encoder.addFrame(makeFrame(4, 4, i), delay === undefined ? undefined : { delay });
  }
  await encoder.finish();
  assert.deepEqual(decodeGif(file).frames.map((frame) => frame.delay), [0, 0, 1, 1, 2, 5, 65535]);
});

test('finishToBuffer gives the bytes finish writes, and touches no file', async (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'out.gif');
  const first = makeEncoder(file, 30, 20, 5);
  first.setRepeat(2);
  const buffer = await first.finishToBuffer();
  assert.ok(Buffer.isBuffer(buffer));
  assert.equal(fs.existsSync(file), false);
  const second = makeEncoder(file, 30, 20, 5);
  second.setRepeat(2);
  await second.finish();
  assert.ok(buffer.equals(fs.readFileSync(file)));
  // A path the file system refuses does not matter without a file.
  const nowhere = makeEncoder(path.join(dir, 'missing', 'dir', 'x.gif'), 8, 8, 2);
  assert.equal((await nowhere.finishToBuffer()).subarray(0, 6).toString(), 'GIF89a');
});

test('abort: before, during conversion and during writing; the next finish works', async (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'out.gif');
  const [width, height] = [960, 540];
  const frames = noiseFrames(width, height, 16);
  const existing = Buffer.from('an existing file');
  const reason = new Error('changed my mind');

  const expectAbort = async (promise, cause) => {
    const error = await promise.then(() => assert.fail('expected an abort'), (e) => e);
    assert.equal(error.name, 'AbortError');
    assert.equal(error.code, 'ABORT_ERR');
    assert.equal(error.message, 'The operation was aborted');
    assert.equal(error.cause, cause);
  };

  await t.test('an aborted signal takes no frame', async () => {
    fs.writeFileSync(file, existing);
    const encoder = new GIFEncoder(4, 4, file);
    encoder.addFrame(makeFrame(4, 4));
    await expectAbort(encoder.finish({ signal: AbortSignal.abort(reason) }), reason);
    assert.ok(fs.readFileSync(file).equals(existing));
    await encoder.finish();
    assert.equal(decodeGif(file).frames.length, 1, 'the frame was still there');
  });

  await t.test('during conversion the file is left alone', async () => {
    fs.writeFileSync(file, existing);
    const encoder = new GIFEncoder(width, height, file);
    for (const frame of frames) encoder.addFrame(frame);
    const controller = new AbortController();
    const phases = [];
    const onProgress = ({ phase }) => {
      phases.push(phase);
      if (phase === 'sampling') controller.abort(reason);
    };
    await expectAbort(encoder.finish({ signal: controller.signal, onProgress }), reason);
    assert.ok(fs.readFileSync(file).equals(existing));
    assert.equal(phases.includes('writing'), false);
    encoder.addFrame(makeFrame(width, height));
    await encoder.finish();
    assert.equal(decodeGif(file).frames.length, 1, 'the aborted frames were released');
  });

  await t.test('during writing the truncated file is removed', async () => {
    fs.writeFileSync(file, existing);
    const encoder = new GIFEncoder(width, height, file);
    for (const frame of frames) encoder.addFrame(frame);
    const controller = new AbortController();
    const onProgress = ({ phase }) => {
      if (phase === 'writing') controller.abort(reason);
    };
    await expectAbort(encoder.finish({ signal: controller.signal, onProgress }), reason);
    assert.equal(fs.existsSync(file), false);
  });
});

test('progress: phases in order, frames counted, nothing after the promise settles', async (t) => {
  const encoder = makeEncoder(path.join(tempDir(t), 'p.gif'), 64, 48, 6);
  const events = [];
  let settled = false;
  const done = encoder.finishToBuffer({ onProgress: (event) => events.push({ ...event, settled }) }).then(() => {
    settled = true;
  });
  await done;
  await new Promise((resolve) => setTimeout(resolve, 50));
  const order = ['sampling', 'training', 'indexing', 'writing'];
  const phases = events.map((event) => event.phase);
  assert.deepEqual([...new Set(phases)], order);
  assert.deepEqual(phases, [...phases].sort((a, b) => order.indexOf(a) - order.indexOf(b)));
  assert.ok(events.every((event) => !event.settled));
  for (const event of events) {
    assert.equal(event.total, event.phase === 'training' ? 1 : 6);
    assert.ok(event.done >= 0 && event.done <= event.total);
  }
  assert.deepEqual(events.at(-1), { phase: 'writing', done: 6, total: 6, settled: false });
});

test('a progress callback that throws stops the finish, which rejects with what it threw', async (t) => {
  const file = path.join(tempDir(t), 'thrown.gif');
  const encoder = makeEncoder(file, 32, 32, 3);
  const thrown = new TypeError('progress bar broke');
  let calls = 0;
  const error = await encoder.finish({ onProgress: () => {
    calls++;
    throw thrown;
  } }).then(() => assert.fail('expected a rejection'), (e) => e);
  assert.equal(error, thrown);
  assert.equal(calls, 1);
});

test('which failure it was: reason and frame beside the shared message', async (t) => {
  const dir = tempDir(t);
  const cases = [
    ['no frames', () => new GIFEncoder(4, 4, path.join(dir, 'a.gif')), { reason: 'noFrames' }],
    ['a short frame', () => {
      const encoder = new GIFEncoder(4, 4, path.join(dir, 'b.gif'));
      encoder.addFrame(makeFrame(4, 4));
      encoder.addFrame(makeFrame(4, 4));
      encoder.addFrame(Buffer.alloc(10));
      return encoder;
    }, { reason: 'frameTooShort', frame: 2 }],
    ['a full disk', () => makeEncoder('/dev/full', 4, 4, 2), { reason: 'writeFailed' }],
  ];
  for (const [name, make, expected] of cases) {
    const error = await rejection(make().finish());
    assert.equal(error.code, 'GenericFailure', name);
    assert.equal(error.message, ENCODER_ERROR, name);
    assert.deepEqual({ reason: error.reason, frame: error.frame }, { frame: undefined, ...expected }, name);
  }
});

test('encode: the one-call form, to a Buffer or a file, with fps as running hundredths', async (t) => {
  const dir = tempDir(t);
  const frames = Array.from({ length: 6 }, (_, i) => makeFrame(10, 8, i));
  const buffer = await encode(frames, { width: 10, height: 8, fps: 30, repeat: 1 });
  const file = path.join(dir, 'encoded.gif');
  fs.writeFileSync(file, buffer);
  const gif = decodeGif(file);
  assert.deepEqual(gif.frames.map((frame) => frame.delay), [3, 4, 3, 3, 4, 3]);
  assert.equal(gif.loopCount, 1);

  const written = path.join(dir, 'written.gif');
  assert.equal(await encode(frames, { width: 10, height: 8, delay: [10, 20, 30, 40, 50, 60], path: written }), undefined);
  assert.deepEqual(decodeGif(written).frames.map((frame) => frame.delay), [1, 2, 3, 4, 5, 6]);

  const refusals = [
    [{ width: 10 }, 'height must be an integer from 0 to 65535'],
    [{ width: 10, height: 8, fps: 30, delay: 40 }, 'give either delay or fps, not both'],
    [{ width: 10, height: 8, delay: [1, 2] }, 'delay must hold one number per frame: 2 given for 6 frames'],
    [{ width: 10, height: 9 }, 'frame 0 holds 320 bytes; a 10x9 frame holds 360'],
    [{ width: 10, height: 8, colour: 1 }, /^unknown option 'colour'/],
  ];
  for (const [options, message] of refusals) {
    await assert.rejects(encode(frames, options), { code: 'InvalidArg', message });
  }
  const mixed = [...frames.slice(0, 3), Buffer.alloc(7), ...frames.slice(3)];
  await assert.rejects(encode(mixed, { width: 10, height: 8 }), { message: 'frame 3 holds 7 bytes; a 10x8 frame holds 320' });
});

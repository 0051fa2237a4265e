'use strict';
// Shared helpers of the JavaScript tests: the module, temporary paths,
// generated frames, an independent decoder and error checks.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { GifReader } = require('omggif');

const { GIFEncoder, encode, addonPath, root } = require('./addon');

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-test-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A gradient with a square that moves with `step`; the top-left quarter is
// fully transparent.
function makeFrame(width, height, step = 0) {
  const pixels = Buffer.alloc(width * height * 4);
  const side = Math.max(1, Math.floor(Math.min(width, height) / 4));
  const left = (step * 3) % Math.max(1, width - side);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const at = (y * width + x) * 4;
      const inSquare = x >= left && x < left + side && y >= side && y < 2 * side;
      pixels[at] = inSquare ? 255 : Math.floor((x * 255) / Math.max(1, width - 1));
      pixels[at + 1] = inSquare ? 40 : Math.floor((y * 255) / Math.max(1, height - 1));
      pixels[at + 2] = inSquare ? 40 : 128;
      pixels[at + 3] = x < width / 2 && y < height / 2 ? 0 : 255;
    }
  }
  return pixels;
}

function makeEncoder(file, width, height, frameCount) {
  const encoder = new GIFEncoder(width, height, file);
  for (let i = 0; i < frameCount; i++) encoder.addFrame(makeFrame(width, height, i));
  return encoder;
}

// Decodes with omggif, which shares no code with the encoder, and blits every
// frame so that broken image data fails here.
function decodeGif(file) {
  const bytes = fs.readFileSync(file);
  const reader = new GifReader(bytes);
  const frames = [];
  for (let i = 0; i < reader.numFrames(); i++) {
    const info = reader.frameInfo(i);
    const rgba = new Uint8Array(reader.width * reader.height * 4);
    reader.decodeAndBlitFrameRGBA(i, rgba);
    frames.push({ delay: info.delay, transparentIndex: info.transparent_index, rgba });
  }
  return { width: reader.width, height: reader.height, loopCount: reader.loopCount(), frames };
}

// The value `fn` throws, which must be a plain Error with an own `code`.
function thrownError(fn) {
  let caught;
  let threw = false;
  try {
    fn();
  } catch (error) {
    threw = true;
    caught = error;
  }
  assert.ok(threw, 'expected a synchronous throw');
  assert.equal(Object.getPrototypeOf(caught), Error.prototype, `not a plain Error: ${caught}`);
  assert.ok(Object.hasOwn(caught, 'code'), 'no own code property');
  return caught;
}

async function rejection(promise) {
  try {
    await promise;
  } catch (error) {
    assert.equal(Object.getPrototypeOf(error), Error.prototype);
    assert.ok(Object.hasOwn(error, 'code'));
    return error;
  }
  assert.fail('expected the promise to reject');
}

module.exports = { GIFEncoder, encode, addonPath, root, tempDir, makeFrame, makeEncoder, decodeGif, thrownError, rejection };

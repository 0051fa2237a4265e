'use strict';
// What the package adds to the native class: finishToBuffer, which the native
// class defines on GIFEncoder.prototype after its five methods, and encode(),
// the one-call form.

// A binary built before finishToBuffer existed (a stale build/Release) would
// load and fail later in a caller's code; it fails here instead, saying why.
function installFinishToBuffer(GIFEncoder) {
  if (typeof Object.getOwnPropertyDescriptor(GIFEncoder.prototype, 'finishToBuffer')?.value !== 'function') {
    throw new Error('the loaded binary has no GIFEncoder.prototype.finishToBuffer: rebuild it (npm rebuild velmora-gif-encoder)');
  }
}

const ENCODER_OPTIONS = ['transparency', 'alphaThreshold', 'optimize', 'quantizer', 'colors', 'dither', 'lossy',
  'maxBytes'];
const ENCODE_OPTIONS = new Set(['width', 'height', 'delay', 'fps', 'repeat', 'path', 'signal', 'onProgress',
  'sampleFactor', ...ENCODER_OPTIONS]);

function invalid(message) {
  const error = new Error(message);
  error.code = 'InvalidArg';
  return error;
}

function isSize(value) {
  return Number.isInteger(value) && value >= 0 && value <= 65535;
}

// Hundredths of a second by the end of the first `count` frames at `fps`,
// rounded: each frame's delay is the step from the count before.
function hundredthsShownByFps(fps, count) {
  return Math.floor((count * 100) / fps + 0.5);
}

// Per-frame delays in milliseconds for `fps`: hundredths whose running sum
// stays within half a hundredth of the exact time (30 fps: 3, 4, 3, 3, 4, 3).
function delaysForFps(fps, count) {
  const delays = [];
  let shown = 0;
  for (let i = 1; i <= count; i++) {
    const total = hundredthsShownByFps(fps, i);
    delays.push((total - shown) * 10);
    shown = total;
  }
  return delays;
}

function frameDelays(options, count) {
  const { delay, fps } = options;
  if (delay !== undefined && fps !== undefined) throw invalid("give either delay or fps, not both");
  if (fps !== undefined) {
    if (typeof fps !== 'number' || !(fps > 0) || !Number.isFinite(fps)) {
      throw invalid('fps must be a positive number of frames per second');
    }
    return delaysForFps(fps, count);
  }
  if (delay === undefined) return undefined;
  if (Array.isArray(delay)) {
    if (delay.length !== count) {
      throw invalid(`delay must hold one number per frame: ${delay.length} given for ${count} frames`);
    }
    return delay;
  }
  if (typeof delay !== 'number') throw invalid('delay must be a number of milliseconds or an array of them');
  return new Array(count).fill(delay);
}

function makeEncode(GIFEncoder) {
  return async function encode(frames, options) {
    if (frames === null || typeof frames !== 'object' || typeof frames[Symbol.iterator] !== 'function') {
      throw invalid('frames must be an array (or iterable) of RGBA frames');
    }
    if (options === null || typeof options !== 'object') throw invalid('options must be an object with width and height');
    for (const key of Object.keys(options)) {
      if (!ENCODE_OPTIONS.has(key)) {
        throw invalid(`unknown option '${key}'; the options are ${[...ENCODE_OPTIONS].map((k) => `'${k}'`).join(', ')}`);
      }
    }
    const { width, height, repeat, path, signal, onProgress, sampleFactor } = options;
    if (!isSize(width)) throw invalid('width must be an integer from 0 to 65535');
    if (!isSize(height)) throw invalid('height must be an integer from 0 to 65535');
    if (path !== undefined && typeof path !== 'string') throw invalid('path must be a string');
    const list = Array.from(frames);
    const expected = width * height * 4;
    list.forEach((frame, index) => {
      if (!ArrayBuffer.isView(frame)) throw invalid(`frame ${index} is not a Buffer or typed array`);
      if (frame.byteLength !== expected) {
        throw invalid(`frame ${index} holds ${frame.byteLength} bytes; a ${width}x${height} frame holds ${expected}`);
      }
    });
    const delays = frameDelays(options, list.length);
    const encoderOptions = {};
    for (const key of ENCODER_OPTIONS) if (options[key] !== undefined) encoderOptions[key] = options[key];

    const encoder = new GIFEncoder(width, height, path ?? '', encoderOptions);
    if (repeat !== undefined) encoder.setRepeat(repeat);
    if (sampleFactor !== undefined) encoder.setSampleFactor(sampleFactor);
    list.forEach((frame, index) => {
      encoder.addFrame(frame, delays ? { delay: delays[index] } : undefined);
    });
    const finishOptions = {};
    if (signal !== undefined) finishOptions.signal = signal;
    if (onProgress !== undefined) finishOptions.onProgress = onProgress;
    return path === undefined ? encoder.finishToBuffer(finishOptions) : encoder.finish(finishOptions);
  };
}

module.exports = { installFinishToBuffer, makeEncode, delaysForFps, hundredthsShownByFps, invalid, isSize };

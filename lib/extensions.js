'use strict';
// What the package adds to the native class: finishToBuffer, which the native
// class defines on GIFEncoder.prototype after its five methods, encode(), the
// one-call form, and the stream's settings. Also loaded as a classic script
// in the browser's worker (wasm/browser-worker.js).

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

const STREAM_OPTIONS = new Set(['width', 'height', 'delay', 'fps', 'repeat', 'sampleFactor', 'transparency',
  'alphaThreshold', 'quantizer', 'colors', 'dither', 'optimize', 'lossy', 'signal', 'onProgress', 'palette',
  'paletteFrames']);
const STREAM_ENCODER_OPTIONS = ['transparency', 'alphaThreshold', 'optimize', 'quantizer', 'colors', 'dither', 'lossy'];
// The palette window holds at most this much RGBA.
const STREAM_WINDOW_BYTES = 64 * 1024 * 1024;
// Frames after the window go in steps of at most this many frames and bytes
// (read in place, not copied): enough frames at once to keep the pool's
// workers compressing.
const STREAM_BATCH_FRAMES = 32;
const STREAM_BATCH_BYTES = 128 * 1024 * 1024;
// Hundredths of a second a frame shows without delay or fps: the encoder's 25 fps.
const DEFAULT_HUNDREDTHS = 4;

// Hundredths of a second for frame `index` (from 0): for fps, the running sum
// of the delays stays within half a hundredth of the exact time.
function delayTimer(options) {
  const { delay, fps } = options;
  if (delay !== undefined && fps !== undefined) throw invalid('give either delay or fps, not both');
  if (fps !== undefined) {
    if (typeof fps !== 'number' || !(fps > 0) || !Number.isFinite(fps)) {
      throw invalid('fps must be a positive number of frames per second');
    }
    return { perSecond: fps, at: (index) => hundredthsShownByFps(fps, index + 1) - hundredthsShownByFps(fps, index) };
  }
  if (delay !== undefined) {
    if (typeof delay !== 'number' || !(delay >= 0 && delay <= 655350)) {
      throw invalid('delay must be a number of milliseconds from 0 to 655350');
    }
    // As addFrame's delay: the nearest hundredth, halves up.
    const hundredths = Math.floor(delay / 10 + 0.5);
    return { perSecond: hundredths > 0 ? 100 / hundredths : 25, at: () => hundredths };
  }
  return { perSecond: 25, at: () => DEFAULT_HUNDREDTHS };
}

// The stream's settings from createEncodeStream's options (the Node.js
// stream's and the browser worker's): checked, with the encoder that holds
// those the session copies, the palette window and the step size.
function readStreamOptions(options, GIFEncoder) {
  if (options === null || typeof options !== 'object') throw invalid('options must be an object with width and height');
  for (const key of Object.keys(options)) {
    // The budget's search compresses the whole animation more than once.
    if (key === 'maxBytes') {
      throw invalid('maxBytes is not taken by a stream, whose bytes go out as they are made: use encode() for a byte budget');
    }
    if (!STREAM_OPTIONS.has(key)) {
      throw invalid(`unknown option '${key}'; the options are ${[...STREAM_OPTIONS].map((k) => `'${k}'`).join(', ')}`);
    }
  }
  const { width, height, repeat, sampleFactor, signal, onProgress, palette = 'scene', paletteFrames } = options;
  if (!isSize(width)) throw invalid('width must be an integer from 0 to 65535');
  if (!isSize(height)) throw invalid('height must be an integer from 0 to 65535');
  if (signal !== undefined && !(signal instanceof AbortSignal)) throw invalid('signal must be an AbortSignal');
  if (onProgress !== undefined && typeof onProgress !== 'function') throw invalid('onProgress must be a function');
  if (palette !== 'first' && palette !== 'scene') throw invalid("palette must be 'first' or 'scene'");
  const timer = delayTimer(options);
  const frameBytes = width * height * 4;
  const windowLimit = Math.max(1, Math.floor(STREAM_WINDOW_BYTES / Math.max(frameBytes, 1)));
  let window = Math.min(windowLimit, Math.max(1, Math.round(timer.perSecond)));
  if (paletteFrames !== undefined) {
    if (!Number.isInteger(paletteFrames) || paletteFrames < 1 || paletteFrames > windowLimit) {
      throw invalid(`paletteFrames must be an integer from 1 to ${windowLimit} (the ${width}x${height} frames ` +
        'that fit in 64 MiB)');
    }
    window = paletteFrames;
  }
  // The stream's own defaults: the quality quantiser and optimize.
  const encoderOptions = { quantizer: 'quality', optimize: true };
  for (const key of STREAM_ENCODER_OPTIONS) if (options[key] !== undefined) encoderOptions[key] = options[key];
  // The encoder class checks the options and holds the settings the session copies.
  const encoder = new GIFEncoder(width, height, '', encoderOptions);
  if (repeat !== undefined) encoder.setRepeat(repeat);
  if (sampleFactor !== undefined) encoder.setSampleFactor(sampleFactor);
  const batch = Math.max(1, Math.min(STREAM_BATCH_FRAMES, Math.floor(STREAM_BATCH_BYTES / Math.max(frameBytes, 1))));
  return { width, height, frameBytes, timer, window, batch, encoder, scene: palette === 'scene', signal, onProgress };
}

// Why a stream's frame `index` cannot be taken, or null.
function frameFault(frame, index, { width, height, frameBytes }) {
  if (!ArrayBuffer.isView(frame)) return invalid(`frame ${index} is not a Buffer or typed array`);
  if (frame.byteLength !== frameBytes) {
    return invalid(`frame ${index} holds ${frame.byteLength} bytes; a ${width}x${height} frame holds ${frameBytes}`);
  }
  return null;
}

module.exports = {
  installFinishToBuffer, makeEncode, delaysForFps, hundredthsShownByFps, invalid, isSize, readStreamOptions, frameFault,
};

'use strict';
// createEncodeStream: a Duplex that takes one RGBA frame per write and gives
// the GIF's bytes as they are made. A frame's memory is the stream's until
// its write callback runs: the frames of a palette window are copied (they
// wait for one another), later ones are read where they are and their
// callbacks held until they are encoded. One bounded queue holds them: the
// window, or the frames that came while a step ran. A step (train on a
// window, or map frames to the palette; index and compress) runs off the
// JavaScript thread, one at a time; its bytes are pushed to the readable
// side, and no further step starts while push() asks to wait, so a slow
// reader holds the writer's callbacks back and the queue stays where it is.

const { Duplex } = require('node:stream');
const { hundredthsShownByFps } = require('./extensions');

const STREAM_OPTIONS = new Set(['width', 'height', 'delay', 'fps', 'repeat', 'sampleFactor', 'transparency',
  'alphaThreshold', 'quantizer', 'colors', 'dither', 'optimize', 'signal', 'onProgress', 'palette',
  'paletteFrames']);
const ENCODER_OPTIONS = ['transparency', 'alphaThreshold', 'optimize', 'quantizer', 'colors', 'dither'];
// The palette window holds at most this much RGBA.
const WINDOW_BYTES = 64 * 1024 * 1024;
// Frames after the window go in steps of at most this many frames and bytes
// (read in place, not copied): enough frames at once to keep the pool's
// workers compressing. The bytes bound large frames: the writer's queue, the
// step's index images and the copies kept for reuse all scale with it (720p:
// 9 frames).
const BATCH_FRAMES = 16;
const BATCH_BYTES = 32 * 1024 * 1024;
// Hundredths of a second a frame shows without delay or fps: the encoder's 25 fps.
const DEFAULT_HUNDREDTHS = 4;

function invalid(message) {
  const error = new Error(message);
  error.code = 'InvalidArg';
  return error;
}

function isSize(value) {
  return Number.isInteger(value) && value >= 0 && value <= 65535;
}

function abortError(signal) {
  const error = new Error('The operation was aborted');
  error.code = 'ABORT_ERR';
  error.name = 'AbortError';
  error.cause = signal.reason;
  return error;
}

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

function readOptions(options, GIFEncoder) {
  if (options === null || typeof options !== 'object') throw invalid('options must be an object with width and height');
  for (const key of Object.keys(options)) {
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
  const windowLimit = Math.max(1, Math.floor(WINDOW_BYTES / Math.max(frameBytes, 1)));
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
  for (const key of ENCODER_OPTIONS) if (options[key] !== undefined) encoderOptions[key] = options[key];
  // The encoder class checks the options and holds the settings the session copies.
  const encoder = new GIFEncoder(width, height, '', encoderOptions);
  if (repeat !== undefined) encoder.setRepeat(repeat);
  if (sampleFactor !== undefined) encoder.setSampleFactor(sampleFactor);
  const batch = Math.max(1, Math.min(BATCH_FRAMES, Math.floor(BATCH_BYTES / Math.max(frameBytes, 1))));
  return { width, height, frameBytes, timer, window, batch, encoder, scene: palette === 'scene', signal, onProgress };
}

class EncodeStream extends Duplex {
  constructor(options, StreamSession, GIFEncoder) {
    const settings = readOptions(options, GIFEncoder);
    super({ writableObjectMode: true, writableHighWaterMark: settings.batch });
    this._settings = settings;
    this._session = new StreamSession(settings.encoder, settings.scene);
    this._copy = StreamSession.copy;
    // { frame, delay, group }: a copy (group null) or the caller's frame,
    // whose write callback (group.callback) waits for its group's frames.
    this._queue = [];
    this._inFlight = 0; // frames of the step running
    this._running = []; // its entries
    this._wantsWindow = true;
    this._queuedInPlace = 0; // frames of the queue read in place
    this._stepDue = false; // a step ends, and the next starts with what the writer hands over
    this._readerWaits = false; // push() asked to wait
    this._heldCallback = null; // the callback of the last frame copied, while the window is full
    this._finalCallback = null;
    this._framesIn = 0;
    this._framesOut = 0;
    this._spare = []; // copies of finished steps, for reuse
    const { signal } = settings;
    if (signal) {
      if (signal.aborted) {
        process.nextTick(() => this.destroy(abortError(signal)));
      } else {
        this._onAbort = () => this.destroy(abortError(signal));
        signal.addEventListener('abort', this._onAbort, { once: true });
      }
    }
  }

  /** Frames whose memory the stream holds: gathered, and in the step running. */
  get framesHeld() {
    return this._queue.length + this._inFlight;
  }

  _write(chunk, _encoding, callback) {
    this._take([chunk], callback);
  }

  _writev(chunks, callback) {
    this._take(chunks.map((entry) => entry.chunk), callback);
  }

  // Frames that wait for others (a window, or a step's worth while none runs)
  // are gathered in copies; frames that come while a step runs are read where
  // they are, their callback held until the step that takes the last of them
  // is done.
  _take(chunks, callback) {
    const { width, height, frameBytes, timer } = this._settings;
    for (let i = 0; i < chunks.length; i++) {
      const chunk = chunks[i];
      const index = this._framesIn + i;
      if (!ArrayBuffer.isView(chunk)) {
        callback(invalid(`frame ${index} is not a Buffer or typed array`));
        return;
      }
      if (chunk.byteLength !== frameBytes) {
        callback(invalid(`frame ${index} holds ${chunk.byteLength} bytes; a ${width}x${height} frame holds ${frameBytes}`));
        return;
      }
    }
    // While no step runs, frames gather as copies; while one runs, or one is
    // about to start with them, they wait in place.
    const copying = this._wantsWindow || (this._inFlight === 0 && !this._stepDue);
    const group = copying ? null : { callback, remaining: chunks.length };
    if (group) this._queuedInPlace += chunks.length;
    for (const chunk of chunks) {
      let frame = chunk;
      try {
        if (copying) frame = this._copyOf(chunk);
      } catch (error) {
        callback(error); // no memory for the copy
        return;
      }
      this._queue.push({ frame, delay: timer.at(this._framesIn), group });
      this._framesIn++;
    }
    if (copying) this._heldCallback = callback;
    this._schedule();
  }

  _copyOf(chunk) {
    const copy = this._spare.pop() ?? Buffer.allocUnsafeSlow(this._settings.frameBytes);
    this._copy(copy, chunk);
    return copy;
  }

  // The caller's frames in the queue become copies: a window starts with them.
  _ownQueued() {
    for (const entry of this._queue) {
      if (!entry.group) continue;
      entry.frame = this._copyOf(entry.frame);
      this._release(entry.group);
      entry.group = null;
    }
    this._queuedInPlace = 0;
  }

  _release(group) {
    if (--group.remaining === 0) group.callback();
  }

  _releaseAll(group) {
    if (group.remaining === 0) return;
    group.remaining = 0;
    group.callback();
  }

  _read() {
    this._readerWaits = false;
    this._schedule();
  }

  _final(callback) {
    this._finalCallback = callback;
    this._schedule();
  }

  _destroy(error, callback) {
    this._session.stop();
    // The writer's held callbacks run, so that it hears of the end (Node then
    // fails the writes it still holds itself); those of frames the step in
    // flight reads run when it is done.
    const reading = new Set(this._running.map((entry) => entry.group));
    const waiting = new Set(this._queue.map((entry) => entry.group).filter((group) => !reading.has(group)));
    const callback0 = this._heldCallback;
    this._heldCallback = null;
    if (callback0) callback0();
    for (const group of waiting) if (group) this._releaseAll(group);
    this._queue = [];
    this._spare = [];
    if (this._onAbort) this._settings.signal.removeEventListener('abort', this._onAbort);
    callback(error);
  }

  _progress(phase, done, total) {
    const { onProgress } = this._settings;
    if (!onProgress) return true;
    try {
      onProgress({ phase, done, total });
      return true;
    } catch (thrown) {
      this.destroy(thrown);
      return false;
    }
  }

  // Starts the next step when one is due, finishes the stream when all is
  // written, and lets the writer go on while the window has room.
  _schedule() {
    if (this.destroyed) return;
    const ended = this._finalCallback !== null;
    const { window } = this._settings;
    if (this._inFlight === 0 && !this._readerWaits) {
      // Frames read in place hold their writer back: a step starts with whatever came.
      const due = this._wantsWindow ? this._queue.length >= window
        : this._queue.length >= this._settings.batch || this._queuedInPlace > 0;
      if (due || (ended && this._queue.length > 0)) {
        this._startStep();
      } else if (ended) {
        this._end();
        return;
      }
    }
    if (this._heldCallback && this._queue.length < (this._wantsWindow ? window : this._settings.batch)) {
      const callback = this._heldCallback;
      this._heldCallback = null;
      callback();
    }
  }

  _startStep() {
    const window = this._wantsWindow;
    const taken = this._queue.splice(0, window ? this._settings.window : this._settings.batch);
    for (const entry of taken) if (entry.group) this._queuedInPlace--;
    const frames = taken.map((entry) => entry.frame);
    const delays = Uint16Array.from(taken, (entry) => entry.delay);
    if (window && !this._progress('training', 0, 1)) return;
    // A window step takes all its frames: those that come meanwhile are read in place.
    this._wantsWindow = false;
    this._inFlight = frames.length;
    this._running = taken;
    this._session.write(frames, delays, (error, bytes, count) => {
      this._inFlight = 0;
      this._running = [];
      if (this.destroyed) {
        for (const entry of taken) if (entry.group) this._releaseAll(entry.group);
        return;
      }
      if (error) {
        this.destroy(error);
        return;
      }
      this._framesOut += count;
      if (window && count > 0 && !this._progress('training', 1, 1)) return;
      const ended = this._finalCallback !== null;
      if (!this._progress('writing', this._framesOut, ended ? this._framesIn : undefined)) return;
      if (bytes.length > 0 && !this.push(bytes)) this._readerWaits = true;
      // Frames the palette no longer fits start the next window.
      this._wantsWindow = count < taken.length;
      if (this._wantsWindow) {
        this._queue.unshift(...taken.slice(count));
        this._ownQueued();
      }
      // Last: a callback may hand over more frames, or end the writable side, at once.
      this._stepDue = !this._wantsWindow;
      for (let i = 0; i < count; i++) {
        if (taken[i].group) {
          this._release(taken[i].group);
        } else {
          this._spare.push(taken[i].frame);
        }
      }
      // Every copy of a long clip reuses memory: fresh pages cost more than the
      // copy. A step's worth is kept; the rest of a window's copies go.
      this._spare.length = Math.min(this._spare.length, this._settings.batch);
      // A few frames waiting in place while the writer has more behind them:
      // copied, so the writer hands those over now and the step takes them all.
      if (this._queuedInPlace > 0 && this.writableLength > this._queuedInPlace &&
          this._queue.length < this._settings.batch) {
        this._ownQueued();
      }
      this._stepDue = false;
      this._schedule();
    });
  }

  _end() {
    // The total is known now: the last report says it.
    if (this._framesIn > 0 && !this._progress('writing', this._framesOut, this._framesIn)) return;
    let bytes;
    try {
      bytes = this._session.finish();
    } catch (error) {
      const callback = this._finalCallback;
      this._finalCallback = null;
      callback(error);
      return;
    }
    this._spare = [];
    this.push(bytes);
    this.push(null);
    const callback = this._finalCallback;
    this._finalCallback = null;
    callback();
  }
}

function makeCreateEncodeStream(addon) {
  const StreamSession = addon[Symbol.for('velmora.StreamSession')];
  const { GIFEncoder } = addon;
  return function createEncodeStream(options) {
    return new EncodeStream(options, StreamSession, GIFEncoder);
  };
}

module.exports = { makeCreateEncodeStream };

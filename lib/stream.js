'use strict';
// createEncodeStream: a Duplex that takes one RGBA frame per write and gives
// the GIF's bytes as they are made. A frame's memory is the stream's until
// its write callback runs: frames are read where they are and their
// callbacks held until they are indexed. One bounded queue holds them: a
// window, or the frames that came while a step ran. A step runs off the
// JavaScript thread, one at a time: it indexes its frames (trains on a
// window, or maps them to the palette) while the frames of the step before,
// indexed already, are compressed and written; those bytes are pushed to the
// readable side (a last step without frames writes the last ones). A step
// may start while the bytes of the one before are read (so the file is
// written while the next frames are compressed), but no further one while
// older bytes wait as well: a slow reader holds the writer's callbacks back,
// and the queue and the bytes waiting stay where they are.
// While frames are held, the writer queues those written after them out of
// the stream's sight: when more are needed first (a window, or a step's
// worth), the held ones are copied and let go, so the writer hands over the
// rest.

const { Duplex } = require('node:stream');
const { frameFault, readStreamOptions } = require('./extensions');

// Copies a stream kept for reuse outlive it, up to this many bytes, for the
// next stream of the same frame size in the process (fresh pages cost more
// than the copy), and go once no stream took or left one for SPARE_IDLE_MS.
const SPARE_BYTES = 32 * 1024 * 1024;
const SPARE_IDLE_MS = 1000;

const spares = { frameBytes: 0, copies: [], timer: null };

function touchSpares() {
  if (spares.timer) spares.timer.refresh();
  else if (spares.copies.length > 0) {
    spares.timer = setTimeout(() => {
      spares.copies = [];
      spares.timer = null;
    }, SPARE_IDLE_MS);
    spares.timer.unref();
  }
}

function takeSpare(frameBytes) {
  if (spares.frameBytes !== frameBytes || spares.copies.length === 0) return undefined;
  touchSpares();
  return spares.copies.pop();
}

// `copies`: Buffers of `frameBytes` that nothing reads any more.
function keepSpares(frameBytes, copies) {
  if (copies.length === 0) return;
  if (spares.frameBytes !== frameBytes) spares.copies = [];
  spares.frameBytes = frameBytes;
  const room = Math.floor(SPARE_BYTES / Math.max(frameBytes, 1)) - spares.copies.length;
  if (room > 0) spares.copies.push(...copies.slice(0, room));
  touchSpares();
}

function abortError(signal) {
  const error = new Error('The operation was aborted');
  error.code = 'ABORT_ERR';
  error.name = 'AbortError';
  error.cause = signal.reason;
  return error;
}

class EncodeStream extends Duplex {
  constructor(options, StreamSession, GIFEncoder) {
    const settings = readStreamOptions(options, GIFEncoder);
    // Room for a window and the step after it, all read in place (the write
    // that fills the writer is taken too).
    super({ writableObjectMode: true, writableHighWaterMark: settings.window + settings.batch - 1 });
    this._settings = settings;
    this._session = new StreamSession(settings.encoder, settings.scene);
    this._copy = StreamSession.copy;
    // { frame, delay, group }: a copy (group null) or the caller's frame,
    // whose write callback (group.callback) waits for its group's frames.
    this._queue = [];
    this._stepping = false; // a step runs
    this._inFlight = 0; // its frames
    this._running = []; // its entries
    this._wantsWindow = true;
    this._queuedInPlace = 0; // frames of the queue read in place
    this._heldInPlace = 0; // frames whose write callback is held, done or not
    this._stepDue = false; // a step ends, and the next starts with what the writer hands over
    this._readerWaits = false; // the reader is more than a step behind
    this._lookDue = false; // a look at the writer's queue waits for the next turn
    this._finalCallback = null;
    this._framesIn = 0;
    this._framesOut = 0;
    this._unwritten = false; // the session holds a step's images, to be written with the next step
    this._spare = []; // copies of finished steps, for reuse
    this._gathersWindow = true; // corked until the first window is written
    this._corkLookDue = false;
    this.cork();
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

  // Each write and end may leave enough frames queued behind the held ones.
  write(...args) {
    const more = super.write(...args);
    if (this._gathersWindow) this._uncorkWhenGathered();
    this._gather();
    return more;
  }

  end(...args) {
    const stream = super.end(...args);
    this._gather();
    return stream;
  }

  // The first window and the step after it are gathered in the writer's own
  // buffer (corked) and handed over at once, so no frame of them is copied:
  // once it is full, or stops growing for a turn of the event loop (a writer
  // waiting for a callback). end() uncorks too.
  _uncorkWhenGathered() {
    if (this.writableNeedDrain) {
      this._gathersWindow = false;
      this.uncork();
    } else if (!this._corkLookDue) {
      this._corkLookDue = true;
      const seen = this.writableLength;
      setImmediate(() => {
        this._corkLookDue = false;
        if (!this._gathersWindow || this.destroyed) return;
        if (this.writableLength > seen) {
          this._uncorkWhenGathered();
        } else {
          this._gathersWindow = false;
          this.uncork();
        }
      });
    }
  }

  _write(chunk, _encoding, callback) {
    this._take([chunk], callback);
  }

  _writev(chunks, callback) {
    this._take(chunks.map((entry) => entry.chunk), callback);
  }

  // Frames are read where they are, their callback held until the step that
  // takes the last of them is done.
  _take(chunks, callback) {
    const { timer } = this._settings;
    for (let i = 0; i < chunks.length; i++) {
      const fault = frameFault(chunks[i], this._framesIn + i, this._settings);
      if (fault) {
        callback(fault);
        return;
      }
    }
    const group = { callback, size: chunks.length, remaining: chunks.length };
    this._queuedInPlace += chunks.length;
    this._heldInPlace += chunks.length;
    for (const chunk of chunks) {
      this._queue.push({ frame: chunk, delay: timer.at(this._framesIn), group });
      this._framesIn++;
    }
    // A step that ends hands its frames back first, then looks.
    if (!this._stepDue) this._schedule();
  }

  _copyOf(chunk) {
    const { frameBytes } = this._settings;
    const copy = this._spare.pop() ?? takeSpare(frameBytes) ?? Buffer.allocUnsafeSlow(frameBytes);
    this._copy(copy, chunk);
    return copy;
  }

  // The caller's frames in the queue become copies: a window starts with them.
  _ownQueued() {
    const groups = [];
    for (const entry of this._queue) {
      if (!entry.group) continue;
      entry.frame = this._copyOf(entry.frame);
      groups.push(entry.group);
      entry.group = null;
      this._queuedInPlace--;
    }
    // Last: a callback may hand over more frames at once.
    for (const group of groups) this._release(group);
  }

  _release(group) {
    if (--group.remaining === 0) this._callBack(group);
  }

  _releaseAll(group) {
    if (group.remaining === 0) return;
    group.remaining = 0;
    this._callBack(group);
  }

  _callBack(group) {
    this._heldInPlace -= group.size;
    group.callback();
  }

  // With no step running and too few frames for the next: when the writer
  // queues more behind the held ones, enough or all it takes, the held ones
  // are copied and let go so it hands those over. When its queue stops
  // growing for a turn short of that, the caller may be waiting for a
  // callback: the held ones are let go as well, or, with nothing queued
  // behind them and no window wanted, start a step as they are.
  _gather() {
    if (this.destroyed || this._stepping || this._readerWaits || this._queuedInPlace === 0 || this._stepDue) return;
    const need = this._wantsWindow ? this._settings.window : this._settings.batch;
    if (this._queue.length >= need) return;
    const behind = this.writableLength - this._heldInPlace;
    if (this._queue.length + behind >= need || this.writableNeedDrain || this.writableEnded) {
      // A full writer whose queue is all here refills once these are let go;
      // but half a step or more goes as it is rather than copied.
      if (!this._wantsWindow && 2 * this._queue.length >= need) this._startStep();
      else if (behind > 0 || !this.writableEnded) this._letGo();
      else this._idle();
    } else if (!this._lookDue) {
      this._lookDue = true;
      const seen = this.writableLength;
      setImmediate(() => {
        this._lookDue = false;
        if (this.destroyed || this._stepping || this._readerWaits || this._queuedInPlace === 0) return;
        if (this.writableLength > seen) this._gather();
        else if (this.writableLength > this._heldInPlace) this._letGo();
        else this._idle();
      });
    }
  }

  _idle() {
    if (this._wantsWindow) this._letGo();
    else this._startStep();
  }

  // The held frames of the queue become copies (the writer then hands over
  // what it queued, at once).
  _letGo() {
    try {
      this._ownQueued();
    } catch (error) {
      this.destroy(error); // no memory for the copy
    }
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
    for (const group of waiting) if (group) this._releaseAll(group);
    this._queue = [];
    this._keepSpares();
    if (this._onAbort) this._settings.signal.removeEventListener('abort', this._onAbort);
    callback(error);
  }

  // The copies no step reads go to the next stream.
  _keepSpares() {
    keepSpares(this._settings.frameBytes, this._spare);
    this._spare = [];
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
  // written, and otherwise gathers more frames.
  _schedule() {
    if (this.destroyed || this._stepping || this._readerWaits) return;
    const ended = this._finalCallback !== null;
    const due = this._queue.length >= (this._wantsWindow ? this._settings.window : this._settings.batch);
    if (due || (ended && this._queue.length > 0)) {
      this._startStep();
    } else if (ended && this._unwritten) {
      this._runStep([], new Uint16Array(0), [], () => true);
    } else if (ended) {
      this._end();
    } else {
      this._gather();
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
    this._runStep(frames, delays, taken, (count, wantsWindow) => {
      if (window && count > 0 && !this._progress('training', 1, 1)) return false;
      // The frames not taken start the next step: a window when the palette no longer fits them.
      this._wantsWindow = wantsWindow;
      if (count < taken.length) {
        const untaken = taken.slice(count);
        this._queue.unshift(...untaken);
        for (const entry of untaken) if (entry.group) this._queuedInPlace++;
      }
      // Last: a callback may hand over more frames, or end the writable side, at once.
      this._stepDue = true;
      // The frames indexed are no longer read. Copies are made again and
      // again only after the window (frames a full writer left behind): those
      // are kept for reuse, as fresh pages cost more than the copy; a
      // window's copies go.
      for (let i = 0; i < count; i++) {
        if (taken[i].group) {
          this._release(taken[i].group);
        } else if (!window) {
          this._spare.push(taken[i].frame);
        }
      }
      this._spare.length = Math.min(this._spare.length, this._settings.batch);
      this._stepDue = false;
      return true;
    });
  }

  // One native step: `frames` indexed while the step before is written.
  // `indexed(count, wantsWindow)` is told how many it took and whether the
  // next step is a window, and says whether to go on. The last frames are
  // written by a step of their own, so that the bytes before them go to the
  // reader while they are compressed.
  _runStep(frames, delays, entries, indexed) {
    this._stepping = true;
    this._inFlight = frames.length;
    this._running = entries;
    this._session.write(frames, delays, (error, bytes, count, written, wantsWindow, unwritten) => {
      this._stepping = false;
      this._inFlight = 0;
      this._running = [];
      if (this.destroyed) {
        for (const entry of entries) if (entry.group) this._releaseAll(entry.group);
        return;
      }
      if (error) {
        this.destroy(error);
        return;
      }
      this._unwritten = unwritten;
      this._framesOut += written;
      const ended = this._finalCallback !== null;
      if (written > 0 && !this._progress('writing', this._framesOut, ended ? this._framesIn : undefined)) return;
      // Bytes of an earlier step still unread: the reader is behind.
      if (bytes.length > 0 && !this.push(bytes) && this.readableLength > bytes.length) this._readerWaits = true;
      if (!indexed(count, wantsWindow)) return;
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
    this._keepSpares();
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

// velmora-gif-encoder/browser (also the "browser" condition of the package's
// exports): encode(), GIFEncoder#finishToBuffer and a TransformStream of
// frames to GIF bytes, for pages and Web Workers. The encoder runs in a Web
// Worker of its own (wasm/browser-worker.js), with threads when the page is
// cross-origin isolated (COOP and COEP headers) and on one thread otherwise;
// the page's thread only copies frames into messages, a slice at a time.

// The frames are copied in turns of at most this many bytes, each turn its
// own task, so that no task of the page copies more than a millisecond or two
// (a whole 1920x1080 frame is 8 MB: copied in one task, it held the page
// for 7-10 ms, and two such tasks in a row for 16-27 ms).
const BYTES_PER_TURN = 2 << 20;

let engine = null;

function startEngine() {
  const threads = globalThis.crossOriginIsolated === true && typeof SharedArrayBuffer === 'function';
  const url = new URL('./browser-worker.js', import.meta.url);
  if (threads) url.searchParams.set('threads', '1');
  const worker = new Worker(url);
  const calls = new Map();
  worker.onmessage = ({ data }) => {
    const call = calls.get(data.id);
    if (!call) return;
    if (call.receive) {
      call.receive(data); // a stream's
      return;
    }
    if (data.type === 'progress') {
      call.onProgress?.(data.value);
      return;
    }
    calls.delete(data.id);
    if (data.type === 'done') call.resolve(data.bytes);
    else call.reject(Object.assign(new Error(data.error.message), data.error));
  };
  worker.onerror = (event) => {
    const error = new Error(`the encoder's worker failed: ${event.message}`);
    for (const call of calls.values()) call.reject(error);
    calls.clear();
  };
  return { worker, calls, nextId: 1, threads };
}

function invalid(message) {
  return Object.assign(new Error(message), { code: 'InvalidArg' });
}

function abortError(signal) {
  return Object.assign(new Error('The operation was aborted'), { name: 'AbortError', code: 'ABORT_ERR', cause: signal.reason });
}

// A task of its own: a message to ourselves, which timers and input can come
// before, and which (unlike a chain of setTimeout) browsers do not hold back
// 4 ms each.
function nextTurn() {
  return new Promise((resolve) => {
    const { port1, port2 } = new MessageChannel();
    port1.onmessage = () => {
      port1.close();
      resolve();
    };
    port2.postMessage(null);
  });
}

// A frame for the worker: a copy of a view's own bytes (its whole buffer
// would be cloned; the caller's frame is only read), made in turns of at most
// BYTES_PER_TURN bytes, each its own task; `turn.budget` carries over from
// frame to frame. Anything else goes as it is, for the worker to refuse with
// the package's message. Null when `signal` aborts between turns.
async function copyInTurns(frame, turn, signal) {
  if (!ArrayBuffer.isView(frame)) return frame;
  const source = new Uint8Array(frame.buffer, frame.byteOffset, frame.byteLength);
  const copy = new Uint8Array(source.length);
  for (let at = 0; at < source.length; ) {
    if (turn.budget === 0) {
      await nextTurn();
      turn.budget = BYTES_PER_TURN;
      if (signal?.aborted) return null;
    }
    const end = Math.min(source.length, at + turn.budget);
    copy.set(source.subarray(at, end), at);
    turn.budget -= end - at;
    at = end;
  }
  return copy;
}

// A copy's memory goes with it.
function post(worker, message) {
  const { frame } = message;
  worker.postMessage(message, frame instanceof Uint8Array ? [frame.buffer] : []);
}

// Posts the frames of one call ({ frame, delay } each), then `last`, and
// settles with the worker's answer.
async function callWorker(frames, last, { signal, onProgress } = {}) {
  if (signal?.aborted) throw abortError(signal);
  engine ??= startEngine();
  const { worker, calls } = engine;
  const id = engine.nextId++;
  const answer = new Promise((resolve, reject) => calls.set(id, { resolve, reject, onProgress }));
  let onAbort = null;
  const aborted = new Promise((_, reject) => {
    onAbort = () => {
      worker.postMessage({ id, type: 'abort' });
      calls.delete(id);
      reject(abortError(signal));
    };
    signal?.addEventListener('abort', onAbort, { once: true });
  });
  try {
    const turn = { budget: BYTES_PER_TURN };
    for (const { frame, delay } of frames) {
      const copy = await copyInTurns(frame, turn, signal);
      // Aborted (the listener has answered): nothing more is copied, and the
      // worker drops the call at `last`.
      if (copy === null) break;
      post(worker, { id, type: 'frame', frame: copy, delay });
    }
    worker.postMessage({ id, ...last, progress: typeof onProgress === 'function' });
    return await Promise.race([answer, aborted]);
  } finally {
    signal?.removeEventListener('abort', onAbort);
  }
}

// encode(frames, options): as the package's encode() without `path`;
// resolves with a Uint8Array. Frames are copied (the page keeps them).
export async function encode(frames, options) {
  if (frames === null || typeof frames !== 'object' || typeof frames[Symbol.iterator] !== 'function') {
    throw invalid('frames must be an array (or iterable) of RGBA frames');
  }
  if (options === null || typeof options !== 'object') throw invalid('options must be an object with width and height');
  const { signal, onProgress, path, ...rest } = options;
  if (path !== undefined) throw invalid('path: the browser build writes no file; leave it out and take the bytes');
  const list = Array.from(frames, (frame) => ({ frame }));
  return callWorker(list, { type: 'encode', options: rest }, { signal, onProgress });
}

// The class as in Node.js, without the path: new GIFEncoder(width, height,
// options). The calls are kept here and made in the worker at
// finishToBuffer, so a wrong argument rejects finishToBuffer's promise
// rather than throwing from the call.
export class GIFEncoder {
  #width;
  #height;
  #options;
  #setters = [];
  #frames = [];

  constructor(width, height, options) {
    this.#width = width;
    this.#height = height;
    this.#options = options;
  }

  addFrame(frame, options) {
    this.#frames.push({ frame, delay: options?.delay });
  }

  setFrameRate(value) {
    this.#setters.push(['setFrameRate', value]);
  }

  setSampleFactor(value) {
    this.#setters.push(['setSampleFactor', value]);
  }

  setRepeat(value) {
    this.#setters.push(['setRepeat', value]);
  }

  // Takes the frames and settings given so far, as in Node.js.
  finishToBuffer(options = {}) {
    const frames = this.#frames;
    const setters = this.#setters.slice();
    this.#frames = [];
    const last = { type: 'finish', width: this.#width, height: this.#height, options: this.#options, setters };
    return callWorker(frames, last, options ?? {});
  }
}

// A TransformStream: RGBA frames (width x height x 4 bytes each) in, the
// GIF's bytes out as they are made, as the Node.js stream makes them (its
// options, its defaults: quantizer 'quality' and optimize, and the same
// bytes). The worker takes the palette window and then a step of frames at a
// time; the page sends it no more than that ahead, so memory stays bounded
// however long the clip. The options are checked in the worker: a wrong one
// errors the stream.
export function createEncodeStream(options) {
  if (options === null || typeof options !== 'object') throw invalid('options must be an object with width and height');
  const { signal, onProgress, ...rest } = options;
  if (signal !== undefined && !(signal instanceof AbortSignal)) throw invalid('signal must be an AbortSignal');
  if (onProgress !== undefined && typeof onProgress !== 'function') throw invalid('onProgress must be a function');
  engine ??= startEngine();
  const { worker, calls } = engine;
  const id = engine.nextId++;
  let output = null; // the readable side's controller
  let failure = null;
  let room = 0; // frames the worker takes before it says it has room again
  let roomFreed = null;
  let ended = null; // { resolve, reject } of flush

  const stop = (error) => {
    if (failure) return;
    failure = error;
    calls.delete(id);
    signal?.removeEventListener('abort', onAbort);
    output?.error(error);
    roomFreed?.();
    ended?.reject(error);
  };
  const onAbort = () => {
    worker.postMessage({ id, type: 'abort' });
    stop(abortError(signal));
  };
  calls.set(id, {
    receive(data) {
      if (data.type === 'room') {
        room += data.frames;
        roomFreed?.();
      } else if (data.type === 'bytes') {
        output.enqueue(data.bytes);
      } else if (data.type === 'progress') {
        try {
          onProgress?.(data.value);
        } catch (thrown) {
          worker.postMessage({ id, type: 'abort' });
          stop(thrown);
        }
      } else if (data.type === 'done') {
        calls.delete(id);
        signal?.removeEventListener('abort', onAbort);
        if (data.bytes.length > 0) output.enqueue(data.bytes);
        ended?.resolve();
      } else {
        stop(Object.assign(new Error(data.error.message), data.error));
      }
    },
    reject: stop,
  });
  const turn = { budget: BYTES_PER_TURN };
  return new TransformStream({
    start(controller) {
      output = controller;
      if (signal?.aborted) {
        onAbort();
        return;
      }
      signal?.addEventListener('abort', onAbort, { once: true });
      worker.postMessage({ id, type: 'open', options: rest, progress: onProgress !== undefined });
    },
    async transform(frame) {
      while (room === 0 && !failure) await new Promise((resolve) => (roomFreed = resolve));
      if (failure) throw failure;
      room--;
      const copy = await copyInTurns(frame, turn, signal);
      if (failure) throw failure;
      post(worker, { id, type: 'streamFrame', frame: copy });
    },
    flush() {
      if (failure) throw failure;
      const done = new Promise((resolve, reject) => (ended = { resolve, reject }));
      worker.postMessage({ id, type: 'end' });
      return done;
    },
    cancel(reason) {
      worker.postMessage({ id, type: 'abort' });
      stop(reason);
    },
  });
}

// Whether the encoder runs with threads here (the page is cross-origin isolated).
export function usesThreads() {
  engine ??= startEngine();
  return engine.threads;
}

export default { encode, GIFEncoder, createEncodeStream, usesThreads };

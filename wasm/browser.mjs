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
    let budget = BYTES_PER_TURN;
    posting: for (const { frame, delay } of frames) {
      if (!ArrayBuffer.isView(frame)) {
        worker.postMessage({ id, type: 'frame', frame, delay }); // refused by the worker, with the package's message
        continue;
      }
      // A view's whole buffer would be cloned: its own bytes are copied and
      // the copy handed over; the caller's frame is only read.
      const source = new Uint8Array(frame.buffer, frame.byteOffset, frame.byteLength);
      const copy = new Uint8Array(source.length);
      for (let at = 0; at < source.length; ) {
        if (budget === 0) {
          await nextTurn();
          budget = BYTES_PER_TURN;
          // Aborted (the listener has answered): nothing more is copied, and
          // the worker drops the call at `last`.
          if (signal?.aborted) break posting;
        }
        const end = Math.min(source.length, at + budget);
        copy.set(source.subarray(at, end), at);
        budget -= end - at;
        at = end;
      }
      worker.postMessage({ id, type: 'frame', frame: copy, delay }, [copy.buffer]);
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
// GIF's bytes out. Unlike the Node.js stream it holds the whole clip: the
// frames are copied as they come and encoded at the end with encode() and
// the Node.js stream's defaults (quantizer 'quality', optimize), so a clip
// no longer than the Node.js stream's window comes out as it makes it;
// `palette` and `paletteFrames` are refused.
export function createEncodeStream(options) {
  if (options === null || typeof options !== 'object') throw invalid('options must be an object with width and height');
  for (const key of ['palette', 'paletteFrames']) {
    if (key in options) throw invalid(`${key}: the browser stream encodes the clip as one; leave it out`);
  }
  const frames = [];
  return new TransformStream({
    transform(frame) {
      if (!ArrayBuffer.isView(frame)) throw invalid(`frame ${frames.length} is not a Buffer or typed array`);
      frames.push(new Uint8Array(frame.buffer, frame.byteOffset, frame.byteLength).slice());
    },
    async flush(controller) {
      controller.enqueue(await encode(frames, { quantizer: 'quality', optimize: true, ...options }));
    },
  });
}

// Whether the encoder runs with threads here (the page is cross-origin isolated).
export function usesThreads() {
  engine ??= startEngine();
  return engine.threads;
}

export default { encode, GIFEncoder, createEncodeStream, usesThreads };

// The Web Worker that wasm/browser.mjs starts: it runs the WebAssembly build
// (with threads, prebuilds/wasm32/, when the page is cross-origin isolated;
// else prebuilds/wasm32-single/), so the page's own thread never runs the
// encoder. Messages from the page: { id, type: 'frame', frame, delay } (any
// number), then { id, type: 'finish', width, height, options, setters,
// progress } or { id, type: 'encode', options, progress }; for a stream, {
// id, type: 'open', options, progress }, then { id, type: 'streamFrame',
// frame } for each frame and { id, type: 'end' }; { id, type: 'abort' } at
// any time. Answers: { id, type: 'progress' | 'done' | 'error', ... }, and
// for a stream { id, type: 'room', frames } (how many more frames it may
// send) and { id, type: 'bytes', bytes } as they are made.
/* global importScripts, emnapi, createVelmoraGifEncoder */

const root = new URL('../', self.location.href);
const threads = new URL(self.location.href).searchParams.get('threads') === '1';
const folder = new URL(`prebuilds/${threads ? 'wasm32' : 'wasm32-single'}/`, root).href;

// A CommonJS file of the package, run as a classic script: its exports land
// on this worker's `module` (and its top-level names in its global scope).
function load(file) {
  self.module = { exports: {} };
  importScripts(new URL(file, root).href);
  return self.module.exports;
}
importScripts(new URL('wasm/buffer.js', root).href);
const extensions = load('lib/extensions.js');
const asyncWork = load('wasm/async-work.js');
importScripts(`${folder}emnapi-runtime.js`, `${folder}velmora_gif_encoder.js`);

let addonReady = null;
function addon() {
  addonReady ??= createVelmoraGifEncoder({
    locateFile: (file) => folder + file,
    // Each thread's Worker loads the module's JavaScript from here.
    mainScriptUrlOrBlob: `${folder}velmora_gif_encoder.js`,
  }).then((module) => {
    const loaded = module.emnapiInit({ context: emnapi.getDefaultContext(), asyncWorkPoolSize: threads ? asyncWork.ASYNC_WORK_THREADS : 0 });
    extensions.installFinishToBuffer(loaded.GIFEncoder);
    if (threads) asyncWork.warmUpBeforeAsyncWork(module, loaded);
    return { GIFEncoder: loaded.GIFEncoder, StreamSession: loaded[Symbol.for('velmora.StreamSession')] };
  });
  return addonReady;
}

const jobs = new Map(); // id -> { frames, controller }

function job(id) {
  if (!jobs.has(id)) jobs.set(id, { frames: [], controller: new AbortController() });
  return jobs.get(id);
}

function plainError(error) {
  const { name, message, code, reason, frame } = error ?? {};
  return { name: name ?? 'Error', message: message ?? String(error), code, reason, frame };
}

// The GIFEncoder's calls as the page made them, then finishToBuffer; or
// encode(), whose checks and messages are the package's own.
async function run(id, { type, width, height, options, setters, progress }) {
  const { frames, controller } = job(id);
  try {
    const { GIFEncoder } = await addon();
    const onProgress = progress ? (value) => self.postMessage({ id, type: 'progress', value }) : undefined;
    let bytes;
    if (type === 'encode') {
      const all = { ...options, signal: controller.signal };
      if (onProgress) all.onProgress = onProgress;
      bytes = await extensions.makeEncode(GIFEncoder)(frames.map(({ frame }) => frame), all);
    } else {
      const encoder = new GIFEncoder(width, height, '', options);
      for (const [name, value] of setters) encoder[name](value);
      for (const { frame, delay } of frames) encoder.addFrame(frame, delay === undefined ? undefined : { delay });
      bytes = await encoder.finishToBuffer(onProgress ? { signal: controller.signal, onProgress } : { signal: controller.signal });
    }
    // A view of shared memory cannot be transferred, nor go into a Blob: copied out.
    const copy = bytes.slice();
    self.postMessage({ id, type: 'done', bytes: copy }, [copy.buffer]);
  } catch (error) {
    self.postMessage({ id, type: 'error', error: plainError(error) });
  } finally {
    jobs.delete(id);
  }
}

// A stream: frames are taken as the page sends them, and go to the session
// a step at a time (the palette window first, then steps of `batch` frames),
// as in the Node.js stream; each step's bytes go back as they are made. The
// page sends at most a window and a step ahead, so memory holds no more than
// that whatever the clip's length.
const streams = new Map(); // id -> stream

async function openStream(id, { options, progress }) {
  const stream = { queue: [], framesIn: 0, framesOut: 0, stepping: false, ended: false, unwritten: false, wantsWindow: true };
  streams.set(id, stream);
  try {
    const { GIFEncoder, StreamSession } = await addon();
    if (streams.get(id) !== stream) return; // aborted meanwhile
    stream.settings = extensions.readStreamOptions(options, GIFEncoder);
    stream.session = new StreamSession(stream.settings.encoder, stream.settings.scene);
    for (const { frame, index } of stream.queue) checkFrame(frame, index, stream.settings);
  } catch (error) {
    failStream(id, error);
    return;
  }
  stream.progress = progress ? (phase, done, total) => self.postMessage({ id, type: 'progress', value: { phase, done, total } }) : () => {};
  self.postMessage({ id, type: 'room', frames: stream.settings.window + stream.settings.batch });
  pumpStream(id, stream);
}

function failStream(id, error) {
  streams.get(id)?.session?.stop();
  streams.delete(id);
  self.postMessage({ id, type: 'error', error: plainError(error) });
}

function checkFrame(frame, index, settings) {
  const fault = extensions.frameFault(frame, index, settings);
  if (fault) throw fault;
}

function takeFrame(id, frame) {
  const stream = streams.get(id);
  if (!stream) return;
  const index = stream.framesIn++;
  if (stream.settings) {
    try {
      checkFrame(frame, index, stream.settings);
    } catch (fault) {
      failStream(id, fault);
      return;
    }
  }
  stream.queue.push({ frame, index });
  pumpStream(id, stream);
}

function endStream(id) {
  const stream = streams.get(id);
  if (!stream) return;
  stream.ended = true;
  pumpStream(id, stream);
}

function pumpStream(id, stream) {
  if (!stream.session || stream.stepping || streams.get(id) !== stream) return;
  const { settings } = stream;
  const size = stream.wantsWindow ? settings.window : settings.batch;
  if (stream.queue.length >= size || (stream.ended && stream.queue.length > 0)) {
    stepStream(id, stream, stream.queue.splice(0, size));
  } else if (stream.ended && stream.unwritten) {
    stepStream(id, stream, []);
  } else if (stream.ended) {
    streams.delete(id);
    try {
      if (stream.framesIn > 0) stream.progress('writing', stream.framesOut, stream.framesIn);
      const bytes = stream.session.finish().slice();
      self.postMessage({ id, type: 'done', bytes }, [bytes.buffer]);
    } catch (error) {
      self.postMessage({ id, type: 'error', error: plainError(error) });
    }
  }
}

function stepStream(id, stream, taken) {
  const window = stream.wantsWindow && taken.length > 0;
  if (window) stream.progress('training', 0, 1);
  stream.wantsWindow = false;
  stream.stepping = true;
  const delays = Uint16Array.from(taken, ({ index }) => stream.settings.timer.at(index));
  stream.session.write(taken.map(({ frame }) => frame), delays, (error, bytes, count, written, wantsWindow, unwritten) => {
    stream.stepping = false;
    if (streams.get(id) !== stream) return; // aborted
    if (error) {
      failStream(id, error);
      return;
    }
    if (window && count > 0) stream.progress('training', 1, 1);
    stream.wantsWindow = wantsWindow;
    stream.unwritten = unwritten;
    stream.framesOut += written;
    if (written > 0) stream.progress('writing', stream.framesOut, stream.ended ? stream.framesIn : undefined);
    // A view of shared memory cannot be transferred: copied out.
    if (bytes.length > 0) {
      const copy = bytes.slice();
      self.postMessage({ id, type: 'bytes', bytes: copy }, [copy.buffer]);
    }
    // The frames not taken start the next step.
    stream.queue.unshift(...taken.slice(count));
    if (count > 0) self.postMessage({ id, type: 'room', frames: count });
    pumpStream(id, stream);
  });
}

function abort(id, reason) {
  jobs.get(id)?.controller.abort(reason);
  const stream = streams.get(id);
  if (stream) {
    stream.session?.stop();
    streams.delete(id);
  }
}

self.onmessage = ({ data }) => {
  const { id, type } = data;
  if (type === 'frame') job(id).frames.push({ frame: data.frame, delay: data.delay });
  else if (type === 'abort') abort(id, data.reason);
  else if (type === 'finish' || type === 'encode') void run(id, data);
  else if (type === 'open') void openStream(id, data);
  else if (type === 'streamFrame') takeFrame(id, data.frame);
  else if (type === 'end') endStream(id);
};

'use strict';
// The Web Worker that wasm/browser.mjs starts: it runs the WebAssembly build
// (with threads, prebuilds/wasm32/, when the page is cross-origin isolated;
// else prebuilds/wasm32-single/), so the page's own thread never runs the
// encoder. Messages from the page: { id, type: 'frame', frame, delay } (any
// number), then { id, type: 'finish', width, height, options, setters,
// progress } or { id, type: 'encode', options, progress }; { id, type:
// 'abort' } at any time. Answers: { id, type: 'progress' |
// 'done' | 'error', ... }.
/* global importScripts, emnapi, createVelmoraGifEncoder */

const root = new URL('../', self.location.href);
const threads = new URL(self.location.href).searchParams.get('threads') === '1';
const folder = new URL(`prebuilds/${threads ? 'wasm32' : 'wasm32-single'}/`, root).href;

// lib/extensions.js is CommonJS: its exports land on this worker's `module`
// (and, a classic script's, its functions in this worker's global scope).
self.module = { exports: {} };
importScripts(
  new URL('wasm/buffer.js', root).href,
  new URL('lib/extensions.js', root).href,
  `${folder}emnapi-runtime.js`,
  `${folder}velmora_gif_encoder.js`,
);
const extensions = self.module.exports;

let addonReady = null;
function addon() {
  addonReady ??= createVelmoraGifEncoder({
    locateFile: (file) => folder + file,
    // Each thread's Worker loads the module's JavaScript from here.
    mainScriptUrlOrBlob: `${folder}velmora_gif_encoder.js`,
  }).then((module) => {
    const loaded = module.emnapiInit({ context: emnapi.getDefaultContext() });
    extensions.installFinishToBuffer(loaded.GIFEncoder);
    return loaded;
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

self.onmessage = ({ data }) => {
  const { id, type } = data;
  if (type === 'frame') job(id).frames.push({ frame: data.frame, delay: data.delay });
  else if (type === 'abort') jobs.get(id)?.controller.abort(data.reason);
  else if (type === 'finish' || type === 'encode') void run(id, data);
};

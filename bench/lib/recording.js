'use strict';

// The `recording` workload: a screen recording of headless Chromium showing
// bench/recording-page.html. The page draws frame k when told to
// (`showFrame(k)`), so every capture of frame k is the same; each frame is a
// PNG screenshot through the DevTools protocol on --remote-debugging-pipe
// (Chromium reads fd 3 and writes fd 4, one JSON message per NUL byte: no
// WebSocket needed), and ffmpeg turns the PNGs into raw RGBA as for the
// ffmpeg sources. Usage: node bench/lib/recording.js OUT.rgba WIDTH HEIGHT FRAMES
// (what ensureRecording runs).

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { pathToFileURL } = require('url');
const { spawnSync } = require('child_process');
const { launchChromium } = require('../../test/tools/chromium');

const PAGE = path.join(__dirname, '..', 'recording-page.html');
const CAPTURE_SECONDS = 120;

function hasChromium() {
  const probe = spawnSync('chromium', ['--version'], { stdio: 'ignore' });
  return !probe.error && probe.status === 0;
}

// The page's own bytes name the file, so an edited page is captured again.
function recordingPath({ width, height, frames }, dir) {
  const hash = crypto.createHash('sha256').update(fs.readFileSync(PAGE)).digest('hex').slice(0, 12);
  return path.join(dir, `recording-${hash}-${width}x${height}x${frames}.rgba`);
}

// Commands and their answers over Chromium's pipe, and the next event of a
// kind. A command of a page carries that page's session id
// (Target.attachToTarget with `flatten`).
function devTools(browser, exited) {
  const pending = new Map();
  let events = [];
  let nextId = 1;
  let buffered = Buffer.alloc(0);
  let gone = null;
  const failAll = (why) => {
    gone = why;
    for (const { reject } of [...pending.values(), ...events]) reject(new Error(why));
    pending.clear();
    events = [];
  };
  exited.then((code) => failAll(`Chromium exited (${code})`));
  // A pipe that breaks (no Chromium, or it died) fails through `exited`.
  for (const fd of [3, 4]) browser.stdio[fd].on('error', () => {});
  browser.stdio[4].on('data', (chunk) => {
    buffered = Buffer.concat([buffered, chunk]);
    for (let end = buffered.indexOf(0); end >= 0; end = buffered.indexOf(0)) {
      const message = JSON.parse(buffered.subarray(0, end).toString('utf8'));
      buffered = buffered.subarray(end + 1);
      if (message.id === undefined) {
        const waiters = events.filter((e) => e.method === message.method);
        events = events.filter((e) => e.method !== message.method);
        for (const { resolve } of waiters) resolve(message.params);
        continue;
      }
      const waiter = pending.get(message.id);
      pending.delete(message.id);
      if (message.error) waiter.reject(new Error(`${waiter.method}: ${message.error.message}`));
      else waiter.resolve(message.result);
    }
  });
  const send = (method, params = {}, sessionId = undefined) => new Promise((resolve, reject) => {
    if (gone) {
      reject(new Error(gone));
      return;
    }
    const id = nextId++;
    pending.set(id, { method, resolve, reject });
    browser.stdio[3].write(`${JSON.stringify({ id, method, params, sessionId })}\0`);
  });
  const next = (method) => new Promise((resolve, reject) => {
    if (gone) reject(new Error(gone));
    else events.push({ method, resolve, reject });
  });
  return { send, next };
}

// Frame k of the page as a PNG, for k from 0 to frames - 1.
async function capturePngs({ width, height, frames }) {
  const { browser, exited, close } = launchChromium(['--remote-debugging-pipe', '--hide-scrollbars',
    '--force-device-scale-factor=1', '--disable-smooth-scrolling', '--force-color-profile=srgb',
    `--window-size=${width},${height}`], { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] });
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no capture in ${CAPTURE_SECONDS} s`)), CAPTURE_SECONDS * 1000);
  });
  const work = (async () => {
    const { send, next } = devTools(browser, exited);
    const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
    const page = (method, params) => send(method, params, sessionId);
    await page('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: 1, mobile: false });
    await page('Page.enable');
    const loaded = next('Page.loadEventFired');
    const { errorText } = await page('Page.navigate', { url: pathToFileURL(PAGE).href });
    if (errorText) throw new Error(`${PAGE}: ${errorText}`);
    await loaded;
    // The fonts, then the first frame drawn once.
    const ready = await page('Runtime.evaluate', { awaitPromise: true,
      expression: 'document.fonts.ready.then(() => new Promise(requestAnimationFrame)).then(() => typeof showFrame)' });
    if (ready.exceptionDetails || ready.result.value !== 'function') {
      throw new Error(`the page did not load: ${JSON.stringify(ready.exceptionDetails || ready.result)}`);
    }
    const pngs = [];
    for (let k = 0; k < frames; k++) {
      const shown = await page('Runtime.evaluate', { expression: `showFrame(${k})`, returnByValue: true });
      if (shown.exceptionDetails) throw new Error(`showFrame(${k}): ${shown.exceptionDetails.text}`);
      const { data } = await page('Page.captureScreenshot', { format: 'png', captureBeyondViewport: false });
      pngs.push(Buffer.from(data, 'base64'));
    }
    return pngs;
  })();
  work.catch(() => {}); // after a time-out its failure is no news
  try {
    return await Promise.race([work, timeout]);
  } finally {
    clearTimeout(timer);
    await close();
  }
}

// Captures the frames into `file` as raw RGBA, written under another name
// first, so an interrupted run leaves no short file behind.
async function record(spec, file) {
  const pngs = await capturePngs(spec);
  const bytes = spec.width * spec.height * 4 * spec.frames;
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const partial = `${file}.${process.pid}.part`;
  const run = spawnSync('ffmpeg', ['-v', 'error', '-nostdin', '-y', '-f', 'image2pipe', '-c:v', 'png', '-i', '-',
    '-f', 'rawvideo', '-pix_fmt', 'rgba', partial], { input: Buffer.concat(pngs), encoding: 'utf8' });
  const size = fs.existsSync(partial) ? fs.statSync(partial).size : 0;
  if (run.error || run.status !== 0 || size !== bytes) {
    fs.rmSync(partial, { force: true });
    const why = run.error ? run.error.message : run.status !== 0 ? (run.stderr || '').trim().split('\n').pop()
      : `${size} bytes, expected ${bytes}`;
    throw new Error(`ffmpeg of the captured PNGs: ${why}`);
  }
  fs.renameSync(partial, file);
  return file;
}

// The cached recording, captured first when it is missing or short; in a
// child process, so that the benchmark's synchronous set-up can wait for it.
function ensureRecording(spec, dir) {
  const file = recordingPath(spec, dir);
  if (fs.existsSync(file) && fs.statSync(file).size === spec.width * spec.height * 4 * spec.frames) return file;
  const run = spawnSync(process.execPath, [__filename, file, spec.width, spec.height, spec.frames].map(String),
    { encoding: 'utf8', timeout: 2 * CAPTURE_SECONDS * 1000 });
  if (run.error || run.status !== 0) {
    throw new Error(`Chromium capture: ${run.error ? run.error.message : (run.stderr || '').trim().split('\n').pop()}`);
  }
  return file;
}

module.exports = { PAGE, hasChromium, recordingPath, capturePngs, record, ensureRecording };

if (require.main === module) {
  const [file, width, height, frames] = process.argv.slice(2);
  record({ width: Number(width), height: Number(height), frames: Number(frames) }, file).catch((error) => {
    process.stderr.write(`${error.message}\n`);
    process.exitCode = 1;
  });
}

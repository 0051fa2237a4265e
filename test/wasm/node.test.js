'use strict';
// The WebAssembly build in Node.js: how it loads, what a process keeps of it,
// and where its results differ in kind from the native addon's. Run by
// scripts/wasm-test.sh once prebuilds/wasm32/ is built.
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');

const root = path.join(__dirname, '..', '..');

function runNode(source, options = {}) {
  return execFileSync(process.execPath, ['-e', source], { encoding: 'utf8', timeout: 60000, ...options });
}

test('the wasm entry loads synchronously, starts no thread before a finish, and an idle process exits', () => {
  // No process.exit: the child ends only if nothing of the module keeps its event loop alive.
  const report = JSON.parse(runNode(`
    const { GIFEncoder } = require(${JSON.stringify(path.join(root, 'wasm'))});
    const rssAfterLoad = process.memoryUsage().rss;
    const encoder = new GIFEncoder(16, 8, '');
    for (let i = 0; i < 3; i++) encoder.addFrame(Buffer.alloc(16 * 8 * 4, 40 * i));
    encoder.finishToBuffer().then((bytes) => {
      console.log(JSON.stringify({ rssAfterLoad, length: bytes.length, shared: bytes.buffer instanceof SharedArrayBuffer,
        blob: new Blob([bytes]).size }));
    });
  `));
  assert.ok(report.rssAfterLoad <= 80 * 2 ** 20, `RSS after load ${report.rssAfterLoad} bytes`);
  assert.equal(report.shared, false, 'finishToBuffer must not view the module memory');
  assert.equal(report.blob, report.length);
});

test('a package without a native binary for this platform takes the wasm build', (t) => {
  const copy = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-wasm-'));
  t.after(() => fs.rmSync(copy, { recursive: true, force: true }));
  for (const entry of ['index.js', 'lib', 'wasm/index.js', 'wasm/load.js', 'wasm/async-work.js', 'wasm/thread.cjs', 'prebuilds/wasm32']) {
    fs.cpSync(path.join(root, entry), path.join(copy, entry), { recursive: true });
  }
  const out = runNode(`
    const { encode } = require(${JSON.stringify(copy)});
    const { loadAddon } = require(${JSON.stringify(path.join(copy, 'lib', 'load.js'))});
    encode([new Uint8Array(16).fill(200)], { width: 2, height: 2 }).then((bytes) =>
      console.log(loadAddon(${JSON.stringify(copy)}).file, bytes.subarray(0, 6).toString()));
  `);
  assert.equal(out.trim(), `${path.join(copy, 'prebuilds', 'wasm32', 'velmora_gif_encoder.wasm')} GIF89a`);
});

test('the module works in worker threads, each with its own instance, and finishes run side by side', () => {
  const out = runNode(`
    const { Worker } = require('node:worker_threads');
    const source = \`
      const { parentPort } = require('node:worker_threads');
      const { encode } = require(${JSON.stringify(path.join(root, 'wasm'))});
      const frames = [1, 2, 3].map((i) => new Uint8Array(32 * 32 * 4).fill(i * 60));
      Promise.all([encode(frames, { width: 32, height: 32 }), encode(frames, { width: 32, height: 32, optimize: true })])
        .then(([a, b]) => parentPort.postMessage([a.length, b.length]));
    \`;
    const runs = [0, 1].map(() => new Promise((resolve, reject) => {
      const worker = new Worker(source, { eval: true });
      worker.once('message', resolve);
      worker.once('error', reject);
    }));
    Promise.all(runs).then((lengths) => console.log(JSON.stringify(lengths)));
  `);
  const [first, second] = JSON.parse(out);
  assert.deepEqual(first, second);
  assert.ok(first[0] > 0 && first[1] > 0);
});

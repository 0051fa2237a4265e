'use strict';
// Environments that end while finishes run, and several environments encoding
// at once. Each scenario runs in a child process (environments-child.js), so that
// a crash shows as its exit status.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { tempDir, decodeGif } = require('./fixtures');

const SMALL = { width: 24, height: 16, frames: 3 };

function runScenario(t, scenario) {
  const dir = tempDir(t);
  const child = spawnSync(process.execPath, [path.join(__dirname, 'environments-child.js'), scenario, dir], {
    encoding: 'utf8',
    timeout: 120_000,
  });
  assert.deepEqual({ status: child.status, signal: child.signal, stderr: child.stderr },
    { status: 0, signal: null, stderr: '' }, `${scenario}: ${child.error ?? child.stderr}`);
  return { dir, result: JSON.parse(child.stdout) };
}

// Every file decodes to the small animation, and all of them hold the same bytes.
function assertSameSmallGifs(dir, names) {
  const first = fs.readFileSync(path.join(dir, names[0]));
  for (const name of names) {
    const decoded = decodeGif(path.join(dir, name));
    assert.deepEqual([decoded.width, decoded.height, decoded.frames.length],
      [SMALL.width, SMALL.height, SMALL.frames], name);
    assert.ok(fs.readFileSync(path.join(dir, name)).equals(first), `${name} differs from ${names[0]}`);
  }
}

test('an environment that ends while its finishes run crashes nothing, and the main thread still encodes', async (t) => {
  const cases = [
    ['worker terminated', 'terminate', 1],
    ['worker calls process.exit()', 'worker-exit', 0],
  ];
  for (const [name, scenario, workerExit] of cases) {
    const { dir, result } = runScenario(t, scenario);
    assert.equal(result.workerExit, workerExit, name);
    assert.deepEqual(result.mainFiles, ['main-0.gif', 'main-1.gif'], name);
    assertSameSmallGifs(dir, result.mainFiles);
  }
});

test('process.exit() while finishes run exits cleanly', (t) => {
  assert.deepEqual(runScenario(t, 'exit').result, { exitedWhileRunning: true });
});

test('four workers and the main thread encoding at once write identical, decodable files', (t) => {
  const { dir, result } = runScenario(t, 'load');
  assert.equal(result.files.length, 5 * 6);
  assertSameSmallGifs(dir, result.files);
});

'use strict';
// Output paths that cannot be written: the exact rejection, the file system
// left as it was, and an encoder that finishes again afterwards, successfully
// once the fault is gone. (A NUL in the path is in finish.test.js.)
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { GIFEncoder, root, tempDir, makeFrame, decodeGif, rejection } = require('./fixtures');

const SIDE = 8;
const ENCODER_ERROR = 'GIF encoder encountered an error';

function encoderWithFrames(file) {
  const encoder = new GIFEncoder(SIDE, SIDE, file);
  encoder.addFrame(makeFrame(SIDE, SIDE, 0));
  encoder.addFrame(makeFrame(SIDE, SIDE, 1));
  return encoder;
}

async function refillAndFinish(encoder) {
  encoder.addFrame(makeFrame(SIDE, SIDE, 0));
  encoder.addFrame(makeFrame(SIDE, SIDE, 1));
  return encoder.finish();
}

test('a path that cannot be written rejects exactly and leaves the encoder usable', async (t) => {
  const cases = [
    {
      name: 'a full device',
      place: () => '/dev/full',
      message: ENCODER_ERROR,
    },
    {
      name: 'a path under a regular file',
      place: (dir) => {
        fs.writeFileSync(path.join(dir, 'plain'), 'keep me');
        return path.join(dir, 'plain', 'out.gif');
      },
      message: 'Not a directory (os error 20)',
      left: (dir) => assert.equal(fs.readFileSync(path.join(dir, 'plain'), 'utf8'), 'keep me'),
      repair: (dir) => {
        fs.rmSync(path.join(dir, 'plain'));
        fs.mkdirSync(path.join(dir, 'plain'));
      },
    },
    {
      name: 'a directory',
      place: (dir) => {
        fs.mkdirSync(path.join(dir, 'out.gif'));
        return path.join(dir, 'out.gif');
      },
      message: 'Is a directory (os error 21)',
      left: (dir) => assert.deepEqual(fs.readdirSync(path.join(dir, 'out.gif')), []),
      repair: (dir) => fs.rmdirSync(path.join(dir, 'out.gif')),
    },
  ];
  for (const { name, place, message, left, repair } of cases) {
    const dir = tempDir(t);
    const file = place(dir);
    const encoder = encoderWithFrames(file);
    const error = await rejection(encoder.finish());
    assert.deepEqual({ code: error.code, message: error.message }, { code: 'GenericFailure', message }, name);
    left?.(dir);
    // The same fault gives the same rejection again: nothing of the first finish stayed behind.
    const again = await rejection(refillAndFinish(encoder));
    assert.equal(again.message, message, `${name}, second finish`);
    if (!repair) continue;
    repair(dir);
    assert.equal(await refillAndFinish(encoder), undefined, `${name}, after the repair`);
    assert.equal(decodeGif(file).frames.length, 2, `${name}, after the repair`);
  }
});

// Root can write anywhere, so the read-only place is made for real: a
// read-only bind mount in a mount namespace of a child process.
const readOnlyChild = `
  const { GIFEncoder } = require(require('node:path').join(process.argv[1], 'test', 'js', 'addon.js'));
  const file = process.argv[2];
  const frame = Buffer.alloc(${SIDE * SIDE * 4}, 200);
  (async () => {
    const messages = [];
    const encoder = new GIFEncoder(${SIDE}, ${SIDE}, file);
    for (let round = 0; round < 2; round++) {
      encoder.addFrame(frame);
      await encoder.finish().then(() => messages.push('resolved'), (e) => messages.push(e.code + ': ' + e.message));
    }
    process.stdout.write(JSON.stringify(messages));
  })();`;

function readOnlyRunner(dir) {
  const node = [process.execPath, '-e', readOnlyChild, root, path.join(dir, 'existing.gif')];
  if (process.getuid() !== 0) {
    fs.chmodSync(dir, 0o555);
    return { command: node, message: 'Permission denied (os error 13)', undo: () => fs.chmodSync(dir, 0o755) };
  }
  const mount = `mount --bind "$1" "$1" && mount -o remount,ro,bind "$1" && shift && exec "$@"`;
  const probe = spawnSync('unshare', ['-m', 'sh', '-c', mount, 'sh', dir, 'true']);
  if (probe.status !== 0) return null;
  return { command: ['unshare', '-m', 'sh', '-c', mount, 'sh', dir, ...node], message: 'Read-only file system (os error 30)', undo: () => {} };
}

test('a read-only place rejects exactly and leaves the existing file unchanged', (t) => {
  const dir = tempDir(t);
  fs.writeFileSync(path.join(dir, 'existing.gif'), 'old contents');
  const runner = readOnlyRunner(dir);
  if (!runner) {
    t.skip('running as root without permission to make a mount namespace (unshare -m failed)');
    return;
  }
  const [command, ...args] = runner.command;
  const child = spawnSync(command, args, { encoding: 'utf8', timeout: 60_000 });
  runner.undo();
  assert.equal(child.status, 0, child.stderr);
  const expected = `GenericFailure: ${runner.message}`;
  assert.deepEqual(JSON.parse(child.stdout), [expected, expected]);
  assert.equal(fs.readFileSync(path.join(dir, 'existing.gif'), 'utf8'), 'old contents');
});

// Address space capped so that the index images cannot all be had: frames of
// noise, which are held as images, not as their smaller compressed data.
const outOfMemoryChild = `
  const { GIFEncoder } = require(require('node:path').join(process.argv[1], 'test', 'js', 'addon.js'));
  const frame = require('node:crypto').randomBytes(1000 * 1000 * 4);
  const encoder = new GIFEncoder(1000, 1000, process.argv[2]);
  const settle = (p) => p.then(() => 'resolved', (e) => e.code + ': ' + e.message);
  (async () => {
    for (let i = 0; i < 250; i++) encoder.addFrame(frame);
    const first = await settle(encoder.finish());
    encoder.addFrame(frame);
    const second = await settle(encoder.finish());
    process.stdout.write(JSON.stringify([first, second]));
  })();`;

test('memory that cannot be had rejects the finish, and the next finish works', (t) => {
  if (/[at]san/.test(process.env.LD_PRELOAD ?? '')) {
    t.skip('AddressSanitizer or ThreadSanitizer reserves more address space than the cap allows');
    return;
  }
  const file = path.join(tempDir(t), 'out.gif');
  const limitKiB = 1200 * 1024;
  const child = spawnSync('sh', ['-c', `ulimit -v ${limitKiB} && exec "$@"`, 'sh',
    process.execPath, '-e', outOfMemoryChild, root, file], { encoding: 'utf8', timeout: 60_000 });
  assert.equal(child.status, 0, child.stderr);
  assert.deepEqual(JSON.parse(child.stdout), [`GenericFailure: ${ENCODER_ERROR}`, 'resolved']);
  assert.equal(decodeGif(file).frames.length, 1);
});

'use strict';
// The loader of index.js: the first build that loads, and an error that says
// what is missing and how to build it when none does.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { addonPath, tempDir } = require('./fixtures');
const { loadAddon, candidates, targetFor, FIX } = require('../../lib/load');

const FILE = 'velmora_gif_encoder.node';

function thrown(fn) {
  try {
    fn();
  } catch (error) {
    return error;
  }
  assert.fail('expected a throw');
}

test('a package folder without a binary that loads gets an error naming the files and the fix', (t) => {
  const cases = [
    ['no binary at all', () => {}, []],
    ['a build that is not a shared object', (root) => {
      fs.mkdirSync(path.join(root, 'build', 'Release'), { recursive: true });
      fs.writeFileSync(path.join(root, 'build', 'Release', FILE), 'not an ELF file');
    }, [/build[\\/]Release[\\/]velmora_gif_encoder\.node did not load: /]],
  ];
  for (const [name, prepare, extra] of cases) {
    const root = tempDir(t);
    prepare(root);
    const error = thrown(() => loadAddon(root));
    assert.equal(error.code, 'MODULE_NOT_FOUND', name);
    assert.match(error.message, new RegExp(`no native addon for ${process.platform}-${process.arch}`), name);
    for (const file of candidates(root)) assert.ok(error.message.includes(file), `${name}: ${file} not named`);
    assert.ok(error.message.includes(`Build it from source with \`${FIX}\``), name);
    for (const pattern of extra) assert.match(error.message, pattern, name);
  }
});

test('a source build is taken before a prebuilt binary, and the prebuilt one when it is alone', (t) => {
  // Windows cannot remove a DLL that is loaded, and this one stays loaded
  // for the life of the process: there the folder is left to the system's
  // temporary-file cleaning.
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-load-'));
  if (process.platform !== 'win32') t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  assert.deepEqual(candidates(root).slice(0, 1), [path.join(root, 'build', 'Release', FILE)]);
  const prebuilt = candidates(root)[1];
  if (!prebuilt) {
    t.skip(`no prebuilt binary is made for ${process.platform}-${process.arch}`);
    return;
  }
  assert.match(prebuilt, /prebuilds[\\/](linux|win32|darwin)-(x64|arm64|arm)(-musl)?[\\/]velmora_gif_encoder\.node$/);
  fs.mkdirSync(path.dirname(prebuilt), { recursive: true });
  fs.copyFileSync(addonPath, prebuilt);
  const loaded = loadAddon(root);
  assert.equal(loaded.file, prebuilt);
  assert.equal(typeof loaded.addon.GIFEncoder, 'function');
});

test('each platform gets its own prebuilt folder, and none where no binary is made', () => {
  const cases = [
    [{ platform: 'linux', arch: 'x64', glibc: true }, 'linux-x64'],
    [{ platform: 'linux', arch: 'x64', glibc: false }, 'linux-x64-musl'],
    [{ platform: 'linux', arch: 'arm64', glibc: true }, 'linux-arm64'],
    [{ platform: 'linux', arch: 'arm64', glibc: false }, 'linux-arm64-musl'],
    [{ platform: 'linux', arch: 'arm', glibc: true, armVersion: 7 }, 'linux-arm'],
    [{ platform: 'linux', arch: 'arm', glibc: true, armVersion: 6 }, null],
    [{ platform: 'linux', arch: 'arm', glibc: true, armVersion: NaN }, null],
    [{ platform: 'linux', arch: 'arm', glibc: false, armVersion: 7 }, null],
    [{ platform: 'win32', arch: 'x64', glibc: false }, 'win32-x64'],
    [{ platform: 'win32', arch: 'arm64', glibc: false }, null],
    [{ platform: 'darwin', arch: 'x64', glibc: false }, 'darwin-x64'],
    [{ platform: 'darwin', arch: 'arm64', glibc: false }, 'darwin-arm64'],
    [{ platform: 'freebsd', arch: 'x64', glibc: false }, null],
    [{ platform: 'linux', arch: 'riscv64', glibc: true }, null],
  ];
  for (const [process, target] of cases) assert.equal(targetFor(process), target, JSON.stringify(process));
});

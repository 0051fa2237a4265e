'use strict';
// The loader of index.js: the first build that loads, and an error that says
// what is missing and how to build it when none does.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { addonPath, tempDir } = require('./fixtures');
const { loadAddon, candidates } = require('../../lib/load');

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
    }, [/build\/Release\/velmora_gif_encoder\.node did not load: /]],
  ];
  for (const [name, prepare, extra] of cases) {
    const root = tempDir(t);
    prepare(root);
    const error = thrown(() => loadAddon(root));
    assert.equal(error.code, 'MODULE_NOT_FOUND', name);
    assert.match(error.message, new RegExp(`no native addon for ${process.platform}-${process.arch}`), name);
    for (const file of candidates(root)) assert.ok(error.message.includes(file), `${name}: ${file} not named`);
    assert.match(error.message, /Build it from source with `npm rebuild velmora-gif-encoder`/, name);
    for (const pattern of extra) assert.match(error.message, pattern, name);
  }
});

test('a source build is taken before a prebuilt binary, and the prebuilt one when it is alone', (t) => {
  const root = tempDir(t);
  assert.deepEqual(candidates(root).slice(0, 1), [path.join(root, 'build', 'Release', FILE)]);
  const prebuilt = candidates(root)[1];
  if (!prebuilt) {
    t.skip(`no prebuilt binary is made for ${process.platform}-${process.arch}`);
    return;
  }
  assert.match(prebuilt, /prebuilds\/linux-(x64|arm64|arm)\/velmora_gif_encoder\.node$/);
  fs.mkdirSync(path.dirname(prebuilt), { recursive: true });
  fs.copyFileSync(addonPath, prebuilt);
  const loaded = loadAddon(root);
  assert.equal(loaded.file, prebuilt);
  assert.equal(typeof loaded.addon.GIFEncoder, 'function');
});

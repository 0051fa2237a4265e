'use strict';
// The source folders are layers: each includes only itself and the layers
// below it, and only the two top ones see Node-API.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { root } = require('./fixtures');

const allowed = {
  base: [],
  convert: ['base'],
  gif_output: ['base', 'convert'],
  finish: ['base', 'convert', 'gif_output'],
  binding: ['base'],
  encoder: ['base', 'convert', 'gif_output', 'finish', 'binding'],
};
const seesNodeApi = new Set(['binding', 'encoder']);

test('every include points down the layers', () => {
  const src = path.join(root, 'src');
  const folders = fs.readdirSync(src).filter((name) => fs.statSync(path.join(src, name)).isDirectory());
  assert.deepEqual(folders.sort(), Object.keys(allowed).sort());
  for (const folder of folders) {
    for (const file of fs.readdirSync(path.join(src, folder)).filter((name) => /\.(h|cpp)$/.test(name))) {
      const text = fs.readFileSync(path.join(src, folder, file), 'utf8');
      for (const [, target] of text.matchAll(/^#include "([a-z_]+)\//gm)) {
        assert.ok(target === folder || allowed[folder].includes(target), `src/${folder}/${file} includes ${target}/`);
      }
      if (!seesNodeApi.has(folder)) assert.doesNotMatch(text, /#include <(node_api|js_native_api)/, `src/${folder}/${file}`);
    }
  }
});

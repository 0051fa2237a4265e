'use strict';
// The examples of the options run as written, in CommonJS and as an ES module.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { tempDir, decodeGif, root } = require('./fixtures');

// The examples load the package's own build. When the suite runs against
// another build under a preloaded sanitizer runtime, that runtime is left out
// here: it would watch uninstrumented code, whose atomics it cannot see.
const env = { ...process.env };
if (process.env.VELMORA_GIF_TEST_ADDON) delete env.LD_PRELOAD;

for (const example of ['options.cjs', 'options.mjs']) {
  test(`examples/${example} runs and writes its animation`, (t) => {
    const file = path.join(tempDir(t), 'square.gif');
    const output = execFileSync(process.execPath, [path.join(root, 'examples', example), file],
      { encoding: 'utf8', env });
    assert.match(output, /encode\(\) made \d+ bytes/);
    const gif = decodeGif(file);
    assert.deepEqual([gif.width, gif.height, gif.frames.length], [120, 80, 10]);
    assert.equal(gif.frames[0].rgba[3], 0, 'the background is transparent');
  });
}

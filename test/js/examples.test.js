'use strict';
// The examples run as written: the files in examples/, every JavaScript block
// of the README, and the README's velmora-gif commands.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { GifReader } = require('omggif');
const { tempDir, decodeGif, root } = require('./fixtures');

// The examples load the package's own build. When the suite runs against
// another build under a preloaded sanitizer runtime, that runtime is left out
// here: it would watch uninstrumented code, whose atomics it cannot see.
const env = { ...process.env };
if (process.env.VELMORA_GIF_TEST_ADDON) delete env.LD_PRELOAD;

// The README's fenced blocks, each with the HTML comment on the line before it.
function readmeBlocks() {
  const lines = fs.readFileSync(path.join(root, 'README.md'), 'utf8').split('\n');
  const blocks = [];
  for (let i = 0; i < lines.length; i++) {
    const fence = /^```(\w*)$/.exec(lines[i]);
    if (!fence) continue;
    const end = lines.indexOf('```', i + 1);
    const marker = /^<!-- (?:example: (\S+)|(fragment)) -->$/.exec(lines[i - 1] ?? '');
    blocks.push({ language: fence[1], line: i + 1, name: marker?.[1], fragment: Boolean(marker?.[2]), code: lines.slice(i + 1, end).join('\n') });
    i = end;
  }
  return blocks;
}

// A folder where `velmora-gif-encoder` is this package, as after `npm install`.
function project(t) {
  const dir = tempDir(t);
  fs.mkdirSync(path.join(dir, 'node_modules'));
  // A junction on Windows, which needs no rights a symbolic link needs there.
  fs.symlinkSync(root, path.join(dir, 'node_modules', 'velmora-gif-encoder'), 'junction');
  return dir;
}

const gifsIn = (dir) => fs.readdirSync(dir).filter((name) => name.endsWith('.gif'));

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

test('every JavaScript block of the README runs as written and writes GIFs that decode', (t) => {
  const blocks = readmeBlocks().filter((block) => block.language === 'js');
  assert.ok(blocks.length > 0);
  for (const block of blocks) {
    assert.ok(block.name || block.fragment, `README.md:${block.line}: a JavaScript block that is neither ` +
      'an example (<!-- example: name.cjs -->) nor marked as a fragment (<!-- fragment -->)');
    if (block.fragment) continue;
    const dir = project(t);
    fs.writeFileSync(path.join(dir, block.name), block.code);
    execFileSync(process.execPath, [block.name], { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] });
    const written = gifsIn(dir);
    assert.ok(written.length > 0, `${block.name} wrote no GIF`);
    for (const name of written) {
      const gif = new GifReader(fs.readFileSync(path.join(dir, name)));
      assert.ok(gif.numFrames() > 0, `${block.name}: ${name} has no frame`);
    }
  }
});

test('the README\'s velmora-gif commands run as written, with this package\'s binary for npx -p', (t) => {
  const block = readmeBlocks().find((b) => b.name === 'cli.sh');
  assert.ok(block, 'README.md has no <!-- example: cli.sh --> block');
  const runner = 'npx -p velmora-gif-encoder velmora-gif';
  const commands = block.code.split('\n');
  assert.ok(commands.every((command) => command.includes(runner)), 'a command that does not run this package');
  const dir = tempDir(t);
  const ffmpeg = (args) => execFileSync('ffmpeg', ['-v', 'error', '-nostdin', '-y', ...args], { cwd: dir, env });
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=30', '-t', '1', '-pix_fmt', 'yuv420p', 'clip.mp4']);
  fs.mkdirSync(path.join(dir, 'frames'));
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=64x48:rate=12', '-frames:v', '12', path.join('frames', 'frame%d.png')]);
  const bin = `'${process.execPath}' '${path.join(root, 'bin', 'velmora-gif.js')}'`;
  for (const command of commands) {
    execFileSync('sh', ['-c', command.replaceAll(runner, bin)], { cwd: dir, env, stdio: ['ignore', 'ignore', 'pipe'] });
  }
  const shapes = Object.fromEntries(gifsIn(dir).map((name) => {
    const gif = new GifReader(fs.readFileSync(path.join(dir, name)));
    let hundredths = 0;
    for (let i = 0; i < gif.numFrames(); i++) hundredths += gif.frameInfo(i).delay;
    return [name, [gif.width, gif.height, hundredths]];
  }));
  // Each one second long (frames that did not change are merged into the delay before them).
  assert.deepEqual(shapes, { 'clip.gif': [480, 270, 100], 'frames.gif': [64, 48, 100], 'piped.gif': [640, 360, 100] });
});

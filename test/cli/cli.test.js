'use strict';
// velmora-gif end to end: ffmpeg's test sources as PNG files and as raw RGBA on
// standard input, the GIF compared byte for byte with what the library
// writes from the same pixels, and the errors a user meets.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync, execFileSync } = require('node:child_process');
const { GifReader } = require('omggif');
const { GIFEncoder } = require('../js/addon');

const CLI = path.join(__dirname, '..', '..', 'bin', 'velmora-gif.js');
const WIDTH = 64;
const HEIGHT = 48;
const FRAMES = 5;

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-cli-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function ffmpeg(args, options) {
  return execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', `testsrc2=size=${WIDTH}x${HEIGHT}:rate=10`, ...args], options);
}

// The same FRAMES frames as RGBA PNG files and as one raw RGBA stream.
function sources(dir) {
  ffmpeg(['-frames:v', String(FRAMES), '-pix_fmt', 'rgba', path.join(dir, 'frame%03d.png')]);
  const raw = ffmpeg(['-frames:v', String(FRAMES), '-pix_fmt', 'rgba', '-f', 'rawvideo', '-'],
    { maxBuffer: 1 << 26 });
  const pngs = fs.readdirSync(dir).filter((name) => name.endsWith('.png')).sort().map((name) => path.join(dir, name));
  return { pngs, raw };
}

function cli(args, input) {
  const result = spawnSync(process.execPath, [CLI, ...args], { input, encoding: 'buffer' });
  return { status: result.status, stdout: result.stdout.toString(), stderr: result.stderr.toString() };
}

async function libraryGif(file, raw, configure, options, frameOptions) {
  const encoder = new GIFEncoder(WIDTH, HEIGHT, file, options);
  configure(encoder);
  const frameBytes = WIDTH * HEIGHT * 4;
  for (let at = 0; at < raw.length; at += frameBytes) encoder.addFrame(raw.subarray(at, at + frameBytes), frameOptions);
  await encoder.finish();
  return fs.readFileSync(file);
}

test('PNG files and raw frames on standard input give the library\'s bytes, with the flags applied', async (t) => {
  const dir = tempDir(t);
  const { pngs, raw } = sources(dir);
  assert.equal(pngs.length, FRAMES);
  assert.equal(raw.length, FRAMES * WIDTH * HEIGHT * 4);
  const cases = [
    ['defaults', [], () => {}],
    ['--fps 10', ['--fps', '10'], (e) => e.setFrameRate(10)],
    ['-r 50 --repeat 3 -s 1', ['-r', '50', '--repeat', '3', '-s', '1'],
      (e) => { e.setFrameRate(50); e.setRepeat(3); e.setSampleFactor(1); }],
    ['--repeat 0 --sample-factor 30', ['--repeat', '0', '--sample-factor', '30'],
      (e) => { e.setRepeat(0); e.setSampleFactor(30); }],
    ['the options', ['--quantizer', 'quality', '-c', '64', '--dither', 'ordered', '--optimize', '--delay', '70',
      '--transparency', 'exact', '--alpha-threshold', '9'], () => {},
    { quantizer: 'quality', colors: 64, dither: 'ordered', optimize: true, transparency: 'exact', alphaThreshold: 9 },
    { delay: 70 }],
  ];
  for (const [i, [name, flags, configure, options, frameOptions]] of cases.entries()) {
    const expected = await libraryGif(path.join(dir, `library-${i}.gif`), raw, configure, options, frameOptions);
    const fromPng = path.join(dir, `png-${i}.gif`);
    const fromStdin = path.join(dir, `stdin-${i}.gif`);
    const png = cli([...pngs, '-o', fromPng, ...flags]);
    assert.deepEqual([png.status, png.stderr], [0, ''], `${name}, PNG input`);
    const piped = cli(['--size', `${WIDTH}x${HEIGHT}`, '-o', fromStdin, ...flags], raw);
    assert.deepEqual([piped.status, piped.stderr], [0, ''], `${name}, standard input`);
    assert.ok(fs.readFileSync(fromPng).equals(expected), `${name}: PNG input differs from the library's GIF`);
    assert.ok(fs.readFileSync(fromStdin).equals(expected), `${name}: standard input differs from the library's GIF`);
  }
  const gif = new GifReader(fs.readFileSync(path.join(dir, 'png-1.gif')));
  assert.deepEqual([gif.width, gif.height, gif.numFrames(), gif.frameInfo(0).delay, gif.loopCount()],
    [WIDTH, HEIGHT, FRAMES, 10, 0]);
});

test('bad input fails with a message that names the file, the frame or the flag, and writes nothing', (t) => {
  const dir = tempDir(t);
  const { pngs, raw } = sources(dir);
  const small = path.join(dir, 'small.png');
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=32x24', '-frames:v', '1', small]);
  const notPng = path.join(dir, 'not.png');
  fs.writeFileSync(notPng, 'GIF89a, not a PNG');
  const out = path.join(dir, 'out.gif');
  const frameBytes = WIDTH * HEIGHT * 4;
  const size = ['--size', `${WIDTH}x${HEIGHT}`];
  const cases = [
    ['a PNG of another size', [pngs[0], small, '-o', out], null, 1,
      `velmora-gif: ${small} is 32x24, but the frames are 64x48 (from ${pngs[0]})\n`],
    ['a PNG that does not match --size', [...pngs, '--size', '32x24', '-o', out], null, 1,
      `velmora-gif: ${pngs[0]} is 64x48, but the frames are 32x24 (from --size)\n`],
    ['a file that is not a PNG', [pngs[0], notPng, '-o', out], null, 1, new RegExp(`^velmora-gif: ${notPng} is not a PNG file`)],
    ['a missing file', [pngs[0], path.join(dir, 'gone.png'), '-o', out], null, 1, /^velmora-gif: cannot read .*gone\.png: ENOENT/],
    ['a short read inside frame 3', [...size, '-o', out], raw.subarray(0, 2 * frameBytes + 100), 1,
      `velmora-gif: standard input ended inside frame 3: 100 of its ${frameBytes} bytes (64x48 RGBA) were read\n`],
    ['empty standard input', [...size, '-o', out], Buffer.alloc(0), 1, 'velmora-gif: standard input held no frame\n'],
    ['raw input without --size', ['-o', out], raw, 2, /^velmora-gif: raw RGBA frames on standard input need --size/],
    ['a bad --size', ['--size', '64by48', '-o', out], raw, 2, /^velmora-gif: --size must be WIDTHxHEIGHT, each 1 to 65535, not '64by48'/],
    ['no output', [...pngs], null, 2, /^velmora-gif: no output file: give -o out\.gif/],
    ['--fps 0', [...pngs, '--fps', '0', '-o', out], null, 2, /^velmora-gif: --fps must be a whole number from 1 to 65535, not '0'/],
    ['--fps 1.5', [...pngs, '--fps', '1.5', '-o', out], null, 2, /--fps must be a whole number from 1 to 65535, not '1\.5'/],
    ['--repeat 65536', [...pngs, '--repeat', '65536', '-o', out], null, 2, /--repeat must be a whole number from 0 to 65535, not '65536'/],
    ['--dither fs', [...pngs, '--dither', 'fs', '-o', out], null, 2, /--dither must be 'none', 'ordered', 'floyd-steinberg', not 'fs'/],
    ['--colors 1', [...pngs, '--colors', '1', '-o', out], null, 2, /--colors must be a whole number from 2 to 256, not '1'/],
    ['--sample-factor x', [...pngs, '--sample-factor', 'x', '-o', out], null, 2, /--sample-factor must be a whole number from 1 to 4294967295, not 'x'/],
    ['an option the encoder does not have', [...pngs, '--colours', '16', '-o', out], null, 2, /^velmora-gif: Unknown option '--colours'/],
    ['an output that cannot be written', [...pngs, '-o', path.join(dir, 'no', 'such', 'dir.gif')], null, 1,
      /^velmora-gif: cannot write .*dir\.gif: No such file or directory \(os error 2\)\n$/],
  ];
  for (const [name, args, input, status, message] of cases) {
    const result = cli(args, input ?? Buffer.alloc(0));
    assert.equal(result.status, status, `${name}: ${result.stderr}`);
    if (typeof message === 'string') assert.equal(result.stderr, message, name);
    else assert.match(result.stderr, message, name);
    assert.equal(fs.existsSync(out), false, `${name}: wrote a file`);
  }
});

test('--help lists every flag; the progress bar shows on a terminal only', (t) => {
  const help = cli(['--help']);
  assert.equal(help.status, 0);
  for (const flag of ['--output', '--size', '--fps', '--repeat', '--sample-factor', '--delay', '--transparency',
    '--alpha-threshold', '--optimize', '--quantizer', '--colors', '--dither', '--quiet', '--help']) {
    assert.match(help.stdout, new RegExp(`${flag}\\b`), flag);
  }

  const dir = tempDir(t);
  const { pngs } = sources(dir);
  const piped = cli([...pngs, '-o', path.join(dir, 'piped.gif')]);
  assert.deepEqual([piped.status, piped.stdout, piped.stderr], [0, '', '']);
  // script(1) gives the tool a terminal.
  const quote = (word) => `'${word.replace(/'/g, "'\\''")}'`;
  const command = [process.execPath, CLI, ...pngs, '-o', path.join(dir, 'tty.gif')].map(quote).join(' ');
  const terminal = spawnSync('script', ['-qfec', command, '/dev/null'], { encoding: 'utf8' });
  assert.equal(terminal.status, 0, terminal.stdout);
  assert.match(terminal.stdout, /\[#{30}\] 5\/5 frames/);
  assert.match(terminal.stdout, /wrote .*tty\.gif: \d+ bytes/);
  assert.ok(fs.readFileSync(path.join(dir, 'tty.gif')).equals(fs.readFileSync(path.join(dir, 'piped.gif'))));
  const quiet = spawnSync('script', ['-qfec', `${command} --quiet`, '/dev/null'], { encoding: 'utf8' });
  assert.deepEqual([quiet.status, quiet.stdout], [0, '']);
});

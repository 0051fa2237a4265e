'use strict';
// velmora-gif end to end: ffmpeg's test sources as PNG files, raw RGBA on
// standard input and a video file, the GIF compared with what the encode
// stream makes of the same pixels, its timing read back, and the interruptions
// and mistakes a user meets.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Readable } = require('node:stream');
const { spawn, spawnSync, execFileSync } = require('node:child_process');
const { GifReader } = require('omggif');
const { createEncodeStream } = require('../js/addon');

const CLI = path.join(__dirname, '..', '..', 'bin', 'velmora-gif.js');
const WIDTH = 64;
const HEIGHT = 48;
const FRAME_BYTES = WIDTH * HEIGHT * 4;

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-cli-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function ffmpeg(args, options) {
  return execFileSync('ffmpeg', ['-v', 'error', '-nostdin', '-y', ...args], { maxBuffer: 1 << 30, ...options });
}

// `count` frames of testsrc2 (a different picture every frame) as raw RGBA.
function rawFrames(count, { width = WIDTH, height = HEIGHT, rate = 10 } = {}) {
  return ffmpeg(['-f', 'lavfi', '-i', `testsrc2=size=${width}x${height}:rate=${rate}`, '-frames:v', String(count),
    '-f', 'rawvideo', '-pix_fmt', 'rgba', '-']);
}

function framesOf(raw, frameBytes = FRAME_BYTES) {
  const frames = [];
  for (let at = 0; at < raw.length; at += frameBytes) frames.push(raw.subarray(at, at + frameBytes));
  return frames;
}

// PNG files frame1.png, frame2.png, ... of the frames, in numeric order.
function pngFiles(dir, raw) {
  ffmpeg(['-f', 'rawvideo', '-pix_fmt', 'rgba', '-s', `${WIDTH}x${HEIGHT}`, '-i', '-', '-start_number', '1',
    path.join(dir, 'frame%d.png')], { input: raw });
  return framesOf(raw).map((_, i) => path.join(dir, `frame${i + 1}.png`));
}

function cli(args, { input, env, stdout = 'pipe' } = {}) {
  const result = spawnSync(process.execPath, [CLI, ...args],
    { input: input ?? Buffer.alloc(0), env, stdio: ['pipe', stdout, 'pipe'], maxBuffer: 1 << 28 });
  return { status: result.status, stdout: result.stdout, stderr: result.stderr.toString() };
}

async function streamGif(frames, options) {
  const chunks = [];
  for await (const chunk of Readable.from(frames).pipe(createEncodeStream(options))) chunks.push(chunk);
  return Buffer.concat(chunks);
}

// The delay of every frame, in hundredths, as the file stores it.
const delaysOf = (gif) => {
  const reader = new GifReader(gif);
  return Array.from({ length: reader.numFrames() }, (_, i) => reader.frameInfo(i).delay);
};

// Every running sum of the delays within half a hundredth of real time.
function assertTrueTime(delays, fps, name) {
  let shown = 0;
  delays.forEach((delay, i) => {
    shown += delay;
    assert.ok(Math.abs(shown - ((i + 1) * 100) / fps) <= 0.5, `${name}: ${shown} hundredths after ${i + 1} frames at ${fps} fps`);
  });
}

const leftovers = (dir) => fs.readdirSync(dir).filter((name) => name.endsWith('.tmp'));

test('the flags become the encode stream\'s options, for PNG files and raw frames alike', async (t) => {
  const dir = tempDir(t);
  const raw = rawFrames(6);
  const pngs = pngFiles(dir, raw);
  const size = { width: WIDTH, height: HEIGHT };
  const cases = [
    ['defaults: the quality palette with optimize', ['--fps', '25'], { fps: 25, quantizer: 'quality', optimize: true }],
    ['--fast', ['--fps', '12.5', '--fast'], { fps: 12.5, quantizer: 'neuquant', optimize: false }],
    ['--fast with --optimize and the training step', ['-r', '10', '--fast', '--optimize', '-s', '1', '--repeat', '3'],
      { fps: 10, quantizer: 'neuquant', optimize: true, sampleFactor: 1, repeat: 3 }],
    ['every encoder flag', ['--delay', '70', '--quantizer', 'neuquant', '-c', '64', '--dither', 'ordered', '--no-optimize',
      '--transparency', 'exact', '--alpha-threshold', '9', '--palette', 'first'],
    { delay: 70, quantizer: 'neuquant', colors: 64, dither: 'ordered', optimize: false, transparency: 'exact',
      alphaThreshold: 9, palette: 'first' }],
  ];
  for (const [name, flags, options] of cases) {
    const expected = await streamGif(framesOf(raw), { ...size, ...options });
    const fromPng = path.join(dir, 'png.gif');
    const png = cli([...pngs, '-o', fromPng, ...flags]);
    assert.deepEqual([png.status, png.stderr], [0, ''], `${name}, PNG input`);
    assert.ok(fs.readFileSync(fromPng).equals(expected), `${name}: PNG input differs from the stream's GIF`);
    const piped = cli(['--size', `${WIDTH}x${HEIGHT}`, '-o', '-', ...flags], { input: raw });
    assert.deepEqual([piped.status, piped.stderr], [0, ''], `${name}, standard input`);
    assert.ok(piped.stdout.equals(expected), `${name}: -o - from standard input differs from the stream's GIF`);
  }
  // PNG files take 25 fps unless told otherwise.
  const defaultRate = cli([...pngs, '-o', '-']);
  assert.ok(defaultRate.stdout.equals(await streamGif(framesOf(raw), { ...size, fps: 25, quantizer: 'quality', optimize: true })));
});

test('--lossy goes to the stream; --max-bytes fits the budget with encode(), or writes nothing', async (t) => {
  const dir = tempDir(t);
  const raw = rawFrames(8);
  const size = { width: WIDTH, height: HEIGHT };
  const best = { fps: 10, quantizer: 'quality', optimize: true };
  const lossy = cli(['--size', `${WIDTH}x${HEIGHT}`, '-r', '10', '--lossy', '60', '-o', '-'], { input: raw });
  assert.deepEqual([lossy.status, lossy.stderr], [0, '']);
  assert.ok(lossy.stdout.equals(await streamGif(framesOf(raw), { ...size, ...best, lossy: 60 })));

  const { encode } = require('../js/addon');
  const lossless = await encode(framesOf(raw), { ...size, ...best });
  const maxBytes = Math.floor(lossless.length * 0.8);
  const out = path.join(dir, 'fit.gif');
  const fitted = cli(['--size', `${WIDTH}x${HEIGHT}`, '-r', '10', '--max-bytes', String(maxBytes), '-o', out], { input: raw });
  assert.deepEqual([fitted.status, fitted.stderr], [0, '']);
  const gif = fs.readFileSync(out);
  assert.ok(gif.length <= maxBytes && gif.length >= 0.9 * maxBytes, `${gif.length} bytes for ${maxBytes}`);
  assert.ok(gif.equals(await encode(framesOf(raw), { ...size, ...best, maxBytes })));

  const tooSmall = path.join(dir, 'small.gif');
  const refused = cli(['--size', `${WIDTH}x${HEIGHT}`, '-r', '10', '--max-bytes', '60', '-o', tooSmall], { input: raw });
  assert.equal(refused.status, 1);
  assert.match(refused.stderr, /^velmora-gif: no GIF within maxBytes 60: the smallest made was \d+ bytes .*: allow more --max-bytes/);
  assert.equal(fs.existsSync(tooSmall), false);
  assert.deepEqual(leftovers(dir), []);
});

test('a video file is read through ffmpeg: resampled, scaled keeping its aspect, and cut', async (t) => {
  const dir = tempDir(t);
  const clip = path.join(dir, 'clip.mkv');
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=160x90:rate=30', '-t', '2', '-c:v', 'ffv1', clip]);
  const cases = [
    ['--fps 15 --width 64', ['--fps', '15', '--width', '64'], { width: 64, height: 36, fps: 15, seconds: 2 }],
    ['its own 30 fps, --height 30', ['--height', '30'], { width: 54, height: 30, fps: 30, seconds: 2 }],
    ['--start 0.5 --duration 1 --fps 10', ['--start', '0.5', '--duration', '1', '--fps', '10'],
      { width: 160, height: 90, fps: 10, seconds: 1, start: 0.5 }],
  ];
  for (const [name, flags, want] of cases) {
    const out = path.join(dir, 'clip.gif');
    const result = cli([clip, '-o', out, '--no-optimize', ...flags]);
    assert.deepEqual([result.status, result.stderr], [0, ''], name);
    const gif = fs.readFileSync(out);
    const reader = new GifReader(gif);
    assert.deepEqual([reader.width, reader.height, reader.numFrames()], [want.width, want.height, want.fps * want.seconds], name);
    assertTrueTime(delaysOf(gif), want.fps, name);
    // The pictures are the clip's: ffmpeg's own resampling and scaling of it,
    // against the GIF as ffmpeg decodes it.
    const filter = `fps=${want.fps},scale=${want.width}:${want.height}:flags=lanczos`;
    const reference = ffmpeg([...(want.start ? ['-ss', String(want.start)] : []), '-i', clip, '-t', String(want.seconds),
      '-vf', filter, '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-']);
    const decoded = ffmpeg(['-i', out, '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-']);
    assert.equal(decoded.length, reference.length, name);
    let squared = 0;
    for (let i = 0; i < decoded.length; i++) squared += (decoded[i] - reference[i]) ** 2;
    const psnr = 10 * Math.log10((255 * 255 * decoded.length) / squared);
    assert.ok(psnr > 30, `${name}: ${psnr.toFixed(1)} dB against ffmpeg's own frames`);
  }
});

test('time is kept: fractional rates sum true, and above 50 fps every other frame is dropped evenly', (t) => {
  const dir = tempDir(t);
  const raw = rawFrames(60);
  const frames = framesOf(raw);
  const size = ['--size', `${WIDTH}x${HEIGHT}`, '--no-optimize', '-o', '-'];
  for (const fps of [15, 29.97]) {
    const result = cli([...size, '--fps', String(fps)], { input: raw });
    assert.deepEqual([result.status, result.stderr], [0, ''], `${fps} fps`);
    const delays = delaysOf(result.stdout);
    assert.equal(delays.length, 60);
    assertTrueTime(delays, fps, `${fps} fps`);
  }
  const fast = cli([...size, '--fps', '60'], { input: raw });
  assert.equal(fast.status, 0, fast.stderr);
  assert.match(fast.stderr, /--fps 60 is faster than browsers play a GIF .*: keeping every 2nd frame, at 30 fps\n$/);
  assertTrueTime(delaysOf(fast.stdout), 30, '60 fps');
  const even = Buffer.concat(frames.filter((_, i) => i % 2 === 0));
  const halved = cli([...size, '--fps', '30'], { input: even });
  assert.ok(fast.stdout.equals(halved.stdout), '60 fps is not the even frames at 30 fps');
  assert.ok(fs.readdirSync(dir).length === 0);
});

test('PNG names that differ only in numbers are taken in numeric order, said once', (t) => {
  const dir = tempDir(t);
  const pngs = pngFiles(dir, rawFrames(12));
  const glob = [...pngs].sort(); // frame1, frame10, frame11, frame12, frame2, ...
  const numeric = cli([...pngs, '-o', '-']);
  const globbed = cli([...glob, '-o', '-']);
  assert.deepEqual([numeric.status, numeric.stderr], [0, '']);
  assert.equal(globbed.status, 0);
  assert.ok(globbed.stdout.equals(numeric.stdout), 'the glob order was not put in numeric order');
  assert.equal(globbed.stderr, `velmora-gif: taking the PNG files in the order of the numbers in their names ` +
    `(${pngs[1]} before ${pngs[9]}), not in the order given\n`);
  assert.equal(cli([...glob, '-q', '-o', '-']).stderr, '', '--quiet keeps the note back');
  // Names that differ in more than numbers keep the order given.
  const [a, b10, b2] = ['a.png', 'b10.png', 'b2.png'].map((name, i) => {
    fs.copyFileSync(pngs[i], path.join(dir, name));
    return path.join(dir, name);
  });
  const given = cli([a, b10, b2, '-o', '-']);
  assert.deepEqual([given.status, given.stderr], [0, '']);
  assert.ok(!given.stdout.equals(cli([a, b2, b10, '-o', '-']).stdout), 'a list of other names was reordered');
});

test('SIGINT or SIGTERM while the GIF is written leaves the earlier file as it was and no temporary file', async (t) => {
  const dir = tempDir(t);
  const frames = framesOf(rawFrames(40));
  for (const [signal, status] of [['SIGINT', 130], ['SIGTERM', 143]]) {
    const out = path.join(dir, 'out.gif');
    const earlier = Buffer.from('GIF89a an earlier animation that must survive');
    fs.writeFileSync(out, earlier);
    const child = spawn(process.execPath, [CLI, '--size', `${WIDTH}x${HEIGHT}`, '--fps', '10', '-o', out],
      { stdio: ['pipe', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (text) => { stderr += text; });
    const exited = new Promise((resolve) => child.once('close', resolve));
    t.after(() => child.kill('SIGKILL'));
    // Frames go in until the temporary file holds part of the GIF; the input
    // stays open, so the encode is still running when the signal comes.
    let written = false;
    for (const frame of frames) {
      child.stdin.write(frame);
      await new Promise((resolve) => setTimeout(resolve, 20));
      const partial = leftovers(dir).map((name) => fs.statSync(path.join(dir, name)).size);
      if (partial.length === 1 && partial[0] > 0) {
        written = true;
        break;
      }
    }
    assert.ok(written, `${signal}: no partial output appeared while frames went in`);
    child.kill(signal);
    assert.equal(await exited, status, `${signal}: ${stderr}`);
    assert.ok(fs.readFileSync(out).equals(earlier), `${signal}: the earlier file changed`);
    assert.deepEqual(leftovers(dir), [], `${signal}: a temporary file was left`);
    assert.match(stderr, /interrupted; .*out\.gif is as it was\n$/);
  }
});

test('memory stays flat: 400 frames of 640x360 peak at most 100 MiB above 100 frames', (t) => {
  const dir = tempDir(t);
  const peakMiB = (count) => {
    const measured = spawnSync('/usr/bin/time', ['-f', '%M', process.execPath, CLI, '--size', '640x360', '--fps', '30',
      '-o', path.join(dir, 'long.gif')], { input: rawFrames(count, { width: 640, height: 360, rate: 30 }), maxBuffer: 1 << 20 });
    assert.equal(measured.status, 0, measured.stderr.toString());
    return Number(measured.stderr.toString().trim().split('\n').pop()) / 1024;
  };
  // Holding every frame would add 264 MiB between the two; a loaded machine
  // moves the peaks by some tens of MiB.
  const [short, long] = [peakMiB(100), peakMiB(400)];
  assert.ok(long - short <= 100, `peak RSS ${long.toFixed(0)} MiB at 400 frames, ${short.toFixed(0)} MiB at 100`);
});

test('mistakes fail with a message that says what to do, and write nothing', (t) => {
  const dir = tempDir(t);
  const raw = rawFrames(5);
  const pngs = pngFiles(dir, raw);
  const small = path.join(dir, 'small.png');
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=32x24', '-frames:v', '1', small]);
  const jpeg = path.join(dir, 'photo.jpg');
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=32x24', '-frames:v', '1', jpeg]);
  const clip = path.join(dir, 'clip.mkv');
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=32x24:rate=10', '-t', '1', '-c:v', 'ffv1', clip]);
  const fakePng = path.join(dir, 'fake.png');
  fs.writeFileSync(fakePng, 'GIF89a, not a PNG');
  const cutPng = path.join(dir, 'cut.png');
  fs.writeFileSync(cutPng, fs.readFileSync(pngs[1]).subarray(0, 100));
  const text = path.join(dir, 'notes.txt');
  fs.writeFileSync(text, 'hello');
  // A PATH without ffmpeg and ffprobe (node itself is started by its full path).
  const noFfmpeg = { ...process.env, PATH: path.join(dir, 'empty') };
  const fullDisk = fs.openSync('/dev/full', 'w');
  t.after(() => fs.closeSync(fullDisk));
  const out = path.join(dir, 'out.gif');
  const size = ['--size', `${WIDTH}x${HEIGHT}`];
  const cases = [
    ['an unknown flag with a near one', [...pngs, '--loop', '0', '-o', out], null, 2,
      /^velmora-gif: unknown flag --loop: did you mean --repeat\?\nTry 'velmora-gif --help'\.\n$/],
    ['a misspelt flag', [...pngs, '--colours', '16', '-o', out], null, 2, /unknown flag --colours: did you mean --colors\?/],
    ['a missing output folder', [...pngs, '-o', path.join(dir, 'no', 'such', 'x.gif')], null, 1,
      /^velmora-gif: the output folder .*no\/such does not exist\n$/],
    ['no output', [...pngs], null, 2, /^velmora-gif: no output file: give -o out\.gif/],
    ['a folder as the output', [...pngs, '-o', dir], null, 1, `velmora-gif: ${dir} is a folder: give the GIF's file name (-o ${path.join(dir, 'out.gif')})\n`],
    ['raw frames without timing', [...size, '-o', out], raw, 2, /raw frames carry no timing: give --fps N .* or --delay MS/],
    ['raw frames without --size', ['--fps', '10', '-o', out], raw, 2, /raw RGBA frames on standard input need --size/],
    ['a short read inside frame 3', [...size, '--fps', '10', '-o', out], raw.subarray(0, 2 * FRAME_BYTES + 100), 1,
      `velmora-gif: standard input ended inside frame 3: 100 of its ${FRAME_BYTES} bytes (64x48 RGBA) were read\n`],
    ['empty standard input', [...size, '--fps', '10', '-o', out], Buffer.alloc(0), 1, 'velmora-gif: standard input held no frame\n'],
    ['a PNG of another size, before anything is read', [pngs[0], small, '-o', out], null, 1,
      `velmora-gif: ${small} is 32x24, but the frames are 64x48 (from ${pngs[0]})\n`],
    ['a PNG that is not --size', [...pngs, '--size', '32x24', '-o', out], null, 1,
      `velmora-gif: ${pngs[0]} is 64x48, but the frames are 32x24 (from --size)\n`],
    ['a JPEG', [jpeg, '-o', out], null, 1, `velmora-gif: ${jpeg} is a JPEG image, not a PNG file: give PNG files only, or one video file\n`],
    ['a .png that is something else', [pngs[0], fakePng, '-o', out], null, 1, `velmora-gif: ${fakePng} is not a valid PNG file\n`],
    ['a PNG cut short', [pngs[0], cutPng, '-o', out], null, 1, new RegExp(`^velmora-gif: ${cutPng} is not a valid PNG file: its data is damaged or cut short\n$`)],
    ['a text file', [text, '-o', out], null, 1, /notes\.txt is neither a PNG file nor a video that ffmpeg can read/],
    ['a video among PNG files', [pngs[0], clip, '-o', out], null, 1, /clip\.mkv is not a PNG file: give PNG files only, or one video file/],
    ['a missing file', [pngs[0], path.join(dir, 'gone.png'), '-o', out], null, 1, /^velmora-gif: cannot read .*gone\.png: no such file\n$/],
    ['a video without ffmpeg', [clip, '-o', out], null, 1, /clip\.mkv is not a PNG file, and reading it as a video needs ffmpeg .* not on PATH: install it \(Debian or Ubuntu: apt-get install ffmpeg/, noFfmpeg],
    ['--width on PNG files', [...pngs, '--width', '32', '-o', out], null, 2, /--width applies to a video file, not to PNG files/],
    ['--fps and --delay', [...pngs, '--fps', '10', '--delay', '100', '-o', out], null, 2, /give --fps or --delay, not both/],
    ['--fps 0', [...pngs, '--fps', '0', '-o', out], null, 2, /--fps must be frames per second from 0\.01 to 65535, such as 15, 29\.97 or 30000\/1001; not '0'/],
    ['--fps without a value', [...pngs, '-o', out, '--fps'], null, 2, /^velmora-gif: --fps needs a value \(N\)/],
    ['--dither fs', [...pngs, '--dither', 'fs', '-o', out], null, 2, /--dither must be 'none', 'ordered', 'floyd-steinberg', not 'fs'/],
    ['--start 1:xx', [clip, '--start', '1:xx', '-o', out], null, 2, /--start must be a time in seconds \(12\.5\) or as \[hh:\]mm:ss/],
    ['standard output on a full disk', [...pngs, '-o', '-'], null, 1, 'velmora-gif: writing standard output failed: the disk is full\n',
      undefined, fullDisk],
  ];
  for (const [name, args, input, status, message, env, stdout] of cases) {
    const result = cli(args, { input, env, stdout });
    assert.equal(result.status, status, `${name}: ${result.stderr}`);
    if (typeof message === 'string') assert.equal(result.stderr, message, name);
    else assert.match(result.stderr, message, name);
    assert.equal(fs.existsSync(out), false, `${name}: wrote a file`);
    assert.deepEqual(leftovers(dir), [], `${name}: left a temporary file`);
  }
});

test('--help lists every flag; the progress bar shows on a terminal only', (t) => {
  const help = cli(['--help']);
  assert.equal(help.status, 0);
  for (const flag of require('../../lib/cli').FLAGS.map((row) => row.flag)) assert.match(help.stdout.toString(), new RegExp(`--${flag}\\b`));

  const dir = tempDir(t);
  const pngs = pngFiles(dir, rawFrames(5));
  const piped = cli([...pngs, '-o', path.join(dir, 'piped.gif')]);
  assert.deepEqual([piped.status, piped.stdout.length, piped.stderr], [0, 0, '']);
  // script(1) gives the tool a terminal.
  const quote = (word) => `'${word.replace(/'/g, "'\\''")}'`;
  const command = [process.execPath, CLI, ...pngs, '-o', path.join(dir, 'tty.gif')].map(quote).join(' ');
  const terminal = spawnSync('script', ['-qfec', command, '/dev/null'], { encoding: 'utf8' });
  assert.equal(terminal.status, 0, terminal.stdout);
  assert.match(terminal.stdout, /\[#{24}\] 100%  read 5\/5, written 5 {2}0:0\d/);
  assert.match(terminal.stdout, /wrote .*tty\.gif: 5 frames of 64x48, \d+\.\d MiB in 0:0\d/);
  assert.ok(fs.readFileSync(path.join(dir, 'tty.gif')).equals(fs.readFileSync(path.join(dir, 'piped.gif'))));
  const quiet = spawnSync('script', ['-qfec', `${command} --quiet`, '/dev/null'], { encoding: 'utf8' });
  assert.deepEqual([quiet.status, quiet.stdout], [0, '']);
});

'use strict';

// The long clip: ffmpeg's testsrc2 at 1280x720 and 30 fps, 1800 frames (one
// minute, 6.6 GB of RGBA) by default, through velmora-gif from ffmpeg's pipe,
// against ffmpeg's two-pass palettegen + paletteuse on the same pipe and
// gifski on the same frames as PNG files (written once into the cache, not
// timed). Wall time is the whole pipe, the generating ffmpeg included; peak
// RSS is the encoding program's own (GNU time); PSNR is ffmpeg's psnr filter
// over red, green and blue of every frame, the GIF as ffmpeg decodes it
// against the frames the source makes. Opt-in: `npm run bench -- long-clip`
// (a few minutes), `--frames N` for another length; our tool also runs at 300
// frames for the RSS ratio.

const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, spawnSync } = require('child_process');
const { performance } = require('perf_hooks');
const { GIFSKI } = require('./peers');
const { CACHE_DIR } = require('./workloads');

const WIDTH = 1280;
const HEIGHT = 720;
const RATE = 30;
const DEFAULT_FRAMES = 1800;
const SHORT_FRAMES = 300;
const CLI = path.join(__dirname, '..', '..', 'bin', 'velmora-gif.js');

const SOURCE = `testsrc2=size=${WIDTH}x${HEIGHT}:rate=${RATE}`;
const quote = (word) => `'${String(word).replace(/'/g, "'\\''")}'`;
const command = (words) => words.map(quote).join(' ');
const sourcePipe = (frames) => command(['ffmpeg', '-v', 'error', '-nostdin', '-f', 'lavfi', '-i', SOURCE,
  '-frames:v', String(frames), '-f', 'rawvideo', '-pix_fmt', 'rgba', '-']);
const rawInput = ['-f', 'rawvideo', '-pix_fmt', 'rgba', '-s', `${WIDTH}x${HEIGHT}`, '-r', String(RATE), '-i', '-'];

// Runs a shell line whose encoding program writes its peak RSS to `rssFile`.
function timedShell(line, rssFile) {
  return new Promise((resolve, reject) => {
    const started = performance.now();
    const child = spawn('sh', ['-c', `set -e; ${line}`], { stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (chunk) => { stderr = (stderr + chunk).slice(-2000); });
    child.once('close', (code) => {
      const wallMs = performance.now() - started;
      if (code !== 0) return reject(new Error(`exit ${code}: ${stderr.trim().split('\n').pop()}`));
      const kib = Number(fs.readFileSync(rssFile, 'utf8').trim().split('\n').pop());
      return resolve({ wallMs, peakRss: kib * 1024 });
    });
  });
}

const timed = (rssFile, words) => command(['/usr/bin/time', '-f', '%M', '-o', rssFile, ...words]);

// Each runner: the steps (shell lines) that make `out` from `frames` frames.
const RUNNERS = {
  'velmora-gif': {
    label: 'velmora-gif (quality palette, optimize)',
    steps: (frames, out, rss) => [`${sourcePipe(frames)} | ${timed(rss, [process.execPath, CLI, '--size', `${WIDTH}x${HEIGHT}`,
      '--fps', String(RATE), '-q', '-o', out])}`],
  },
  'velmora-gif-fast': {
    label: 'velmora-gif --fast',
    steps: (frames, out, rss) => [`${sourcePipe(frames)} | ${timed(rss, [process.execPath, CLI, '--size', `${WIDTH}x${HEIGHT}`,
      '--fps', String(RATE), '--fast', '-q', '-o', out])}`],
  },
  ffmpeg: {
    label: 'ffmpeg palettegen + paletteuse (two passes)',
    steps: (frames, out, rss, scratch) => {
      const palette = path.join(scratch, 'palette.png');
      return [
        `${sourcePipe(frames)} | ${timed(rss, ['ffmpeg', '-v', 'error', '-nostdin', '-y', ...rawInput, '-vf', 'palettegen', palette])}`,
        `${sourcePipe(frames)} | ${timed(rss, ['ffmpeg', '-v', 'error', '-nostdin', '-y', ...rawInput, '-i', palette,
          '-lavfi', '[0:v][1:v]paletteuse', out])}`,
      ];
    },
  },
  gifski: {
    label: 'gifski (PNG files)',
    steps: (frames, out, rss) => [timed(rss, [GIFSKI, '--quiet', '--fps', String(RATE), '--width', String(WIDTH),
      '--height', String(HEIGHT), '-o', out, ...pngFiles(frames)])],
  },
};

function pngDir(frames) {
  return path.join(CACHE_DIR, `long-clip-${WIDTH}x${HEIGHT}x${frames}-png`);
}

function pngFiles(frames) {
  return Array.from({ length: frames }, (_, i) => path.join(pngDir(frames), `${String(i + 1).padStart(5, '0')}.png`));
}

// gifski's input, made once; a complete set is marked by a file of its own.
function ensurePngs(frames) {
  const dir = pngDir(frames);
  if (fs.existsSync(path.join(dir, 'complete'))) return;
  process.stderr.write(`long clip: writing ${frames} PNG files for gifski (once, not timed)\n`);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  const run = spawnSync('ffmpeg', ['-v', 'error', '-nostdin', '-f', 'lavfi', '-i', SOURCE, '-frames:v', String(frames),
    '-compression_level', '1', path.join(dir, '%05d.png')], { stdio: 'inherit' });
  if (run.status !== 0) throw new Error('ffmpeg could not write the PNG frames');
  fs.writeFileSync(path.join(dir, 'complete'), '');
}

// ffmpeg's PSNR over red, green and blue of all frames, frame for frame.
function psnr(gif, frames) {
  // Both numbered frame by frame in one time base, so the filter pairs the nth with the nth.
  const numbered = `settb=1/${RATE},setpts=N,format=rgb24`;
  const run = spawnSync('ffmpeg', ['-v', 'info', '-nostdin', '-i', gif, '-f', 'lavfi', '-i', SOURCE,
    '-filter_complex', `[0:v]${numbered}[a];[1:v]trim=end_frame=${frames},${numbered}[b];[a][b]psnr`,
    '-fps_mode', 'passthrough', '-f', 'null', '-'], { encoding: 'utf8', maxBuffer: 1 << 26 });
  const match = /PSNR r:[\d.]+ g:[\d.]+ b:[\d.]+ average:([\d.]+|inf)/.exec(run.stderr);
  return match ? Number(match[1]) : null;
}

async function measure(name, frames, scratch) {
  const out = path.join(scratch, `${name}-${frames}.gif`);
  const rss = path.join(scratch, `${name}-${frames}.rss`);
  let wallMs = 0;
  let peakRss = 0;
  for (const step of RUNNERS[name].steps(frames, out, rss, scratch)) {
    const result = await timedShell(step, rss);
    wallMs += result.wallMs;
    peakRss = Math.max(peakRss, result.peakRss);
  }
  const result = { name, label: RUNNERS[name].label, frames, wallMs, peakRss, bytes: fs.statSync(out).size, psnr: psnr(out, frames) };
  fs.rmSync(out, { force: true });
  return result;
}

const mib = (bytes) => (bytes / 1048576).toFixed(0);

function render(results, frames) {
  const rows = [['encoder', 'frames', 'wall s', 'peak RSS MiB', 'output MiB', 'PSNR dB']];
  for (const r of results) {
    rows.push([r.label, String(r.frames), (r.wallMs / 1000).toFixed(1), mib(r.peakRss), (r.bytes / 1048576).toFixed(1),
      r.psnr === null ? '-' : r.psnr.toFixed(2)]);
  }
  const at = (name, count = frames) => results.find((r) => r.name === name && r.frames === count);
  const ours = at('velmora-gif');
  const goals = [];
  const goal = (text, value, ok) => goals.push([text, value, ok ? 'met' : 'missed']);
  if (ours) {
    goal('velmora-gif peak RSS <= 256 MiB', `${mib(ours.peakRss)} MiB`, ours.peakRss <= 256 * 1048576);
    const fast = at('velmora-gif-fast');
    if (fast) goal('velmora-gif --fast peak RSS <= 256 MiB', `${mib(fast.peakRss)} MiB`, fast.peakRss <= 256 * 1048576);
    const short = at('velmora-gif', SHORT_FRAMES);
    if (short && frames > SHORT_FRAMES) {
      const ratio = ours.peakRss / short.peakRss;
      goal(`RSS at ${frames} frames <= 1.2x that at ${SHORT_FRAMES}`, `${ratio.toFixed(2)}x`, ratio <= 1.2);
    }
    const ffmpeg = at('ffmpeg');
    if (ffmpeg) {
      goal('wall <= 0.2x ffmpeg two-pass', `${(ours.wallMs / ffmpeg.wallMs).toFixed(3)}x`, ours.wallMs <= 0.2 * ffmpeg.wallMs);
      if (ours.psnr !== null && ffmpeg.psnr !== null) {
        goal("PSNR >= ffmpeg's", `${(ours.psnr - ffmpeg.psnr).toFixed(2)} dB`, ours.psnr >= ffmpeg.psnr);
      }
    }
    const gifski = at('gifski');
    if (gifski) goal("wall <= 0.1x gifski's", `${(ours.wallMs / gifski.wallMs).toFixed(3)}x`, ours.wallMs <= 0.1 * gifski.wallMs);
  }
  const table = (list) => {
    const widths = list[0].map((_, c) => Math.max(...list.map((row) => row[c].length)));
    const line = (row) => `| ${row.map((cell, c) => cell.padEnd(widths[c])).join(' | ')} |`;
    return [line(list[0]), line(widths.map((w) => '-'.repeat(w))), ...list.slice(1).map(line)].join('\n');
  };
  return `${table(rows)}\n\n${goals.length ? table([['goal', 'value', ''], ...goals]) : ''}`;
}

async function run(info, { frames = DEFAULT_FRAMES, only = null, resultsDir }) {
  const names = only ?? Object.keys(RUNNERS);
  if (names.includes('gifski')) {
    if (!fs.existsSync(GIFSKI)) throw new Error(`gifski not found at ${GIFSKI}`);
    ensurePngs(frames);
  }
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-long-clip-'));
  const results = [];
  try {
    const jobs = names.map((name) => [name, frames]);
    if (names.includes('velmora-gif') && frames > SHORT_FRAMES) jobs.push(['velmora-gif', SHORT_FRAMES]);
    for (const [name, count] of jobs) {
      process.stderr.write(`  long clip ${name}, ${count} frames: `);
      const result = await measure(name, count, scratch);
      process.stderr.write(`${(result.wallMs / 1000).toFixed(1)} s, ${mib(result.peakRss)} MiB\n`);
      results.push(result);
    }
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
  const text = `${info.started}, commit ${info.commit}, ${info.machine.cores} cores (${info.machine.cpu}), ` +
    `Node.js ${info.machine.node}; testsrc2 ${WIDTH}x${HEIGHT} at ${RATE} fps, one run each\n\n${render(results, frames)}\n`;
  fs.mkdirSync(resultsDir, { recursive: true });
  fs.writeFileSync(path.join(resultsDir, 'long-clip-latest.json'), `${JSON.stringify({ ...info, results }, null, 2)}\n`);
  fs.writeFileSync(path.join(resultsDir, 'long-clip-latest.md'), text);
  process.stdout.write(`\n${text}\nwritten: bench/results/long-clip-latest.{json,md}\n`);
}

module.exports = { run, RUNNERS, DEFAULT_FRAMES };

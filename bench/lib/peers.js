'use strict';

// Encoders that run as programs of their own: ffmpeg's palettegen and
// paletteuse, gifski, and gifsicle over our output. What they read (raw RGBA,
// PNG frames) is written before the timing starts and kept in the cache; the
// timed part is the program's run, from spawning it to its exit.

const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const { spawn, spawnSync, execFileSync } = require('child_process');
const { performance } = require('perf_hooks');
const { CACHE_DIR, WORKLOADS, cachedSourcePath } = require('./workloads');

const GNU_TIME = '/usr/bin/time';
const GIFSKI = path.join(__dirname, '..', '..', 'node_modules', 'gifski', 'bin', 'debian', 'gifski');

// Whether the program can be started at all (its answer to the flag aside).
function onPath(program) {
  const probe = spawnSync(program, ['-version'], { stdio: 'ignore' });
  return !probe.error;
}

function gnuTime() {
  const probe = spawnSync(GNU_TIME, ['-f', '%M', 'true'], { encoding: 'utf8' });
  return !probe.error && probe.status === 0 && /^\d+\s*$/.test(probe.stderr);
}

function clockTicks() {
  try {
    return Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;
  } catch {
    return 100;
  }
}

// CPU time of the finished (waited-for) child processes of this process and
// their own children, in milliseconds (/proc/self/stat, cutime + cstime).
function childrenCpuMs(ticksPerSecond) {
  const stat = fs.readFileSync('/proc/self/stat', 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  // Fields 16 and 17 of the line; the slice starts at field 3.
  return ((Number(fields[13]) + Number(fields[14])) * 1000) / ticksPerSecond;
}

function sha1(workload) {
  const hash = crypto.createHash('sha1');
  for (let f = 0; f < workload.frameCount; f++) hash.update(workload.frame(f));
  return hash.digest('hex');
}

// Writes under another name and renames, so that an interrupted run leaves
// nothing that looks complete.
function writeAtomically(file, write) {
  const partial = `${file}.${process.pid}.part`;
  write(partial);
  fs.renameSync(partial, file);
}

// The inputs of the external programs for one workload, made once: the raw
// RGBA frames one after another (for a workload read from the cache, its own
// file), and with `png` one PNG file per frame. A cache whose recorded hash
// differs from the frames of this run is made again.
function peerInputs(workload, { png = false, cacheDir = CACHE_DIR } = {}) {
  const dir = path.join(cacheDir, 'inputs', workload.name);
  const metaFile = path.join(dir, 'meta.json');
  const hash = sha1(workload);
  let meta = null;
  try {
    meta = JSON.parse(fs.readFileSync(metaFile, 'utf8'));
  } catch {
    meta = null;
  }
  if (!meta || meta.sha1 !== hash) {
    fs.rmSync(dir, { recursive: true, force: true });
    fs.mkdirSync(dir, { recursive: true });
    meta = { sha1: hash, raw: false, png: false };
  }
  const cached = WORKLOADS[workload.name] && cachedSourcePath(workload.name, cacheDir);
  const raw = cached || path.join(dir, 'frames.rgba');
  if (!fs.existsSync(raw)) {
    writeAtomically(raw, (partial) => {
      const fd = fs.openSync(partial, 'w');
      try {
        for (let f = 0; f < workload.frameCount; f++) fs.writeSync(fd, workload.frame(f));
      } finally {
        fs.closeSync(fd);
      }
    });
  }
  const pngDir = path.join(dir, 'png');
  const pngFiles = Array.from({ length: workload.frameCount }, (_, f) => path.join(pngDir, `${String(f).padStart(4, '0')}.png`));
  if (png && !meta.png) {
    const { PNG } = require('pngjs');
    fs.rmSync(pngDir, { recursive: true, force: true });
    fs.mkdirSync(pngDir, { recursive: true });
    for (let f = 0; f < workload.frameCount; f++) {
      const image = new PNG({ width: workload.width, height: workload.height });
      image.data.set(workload.frame(f));
      // The level changes the file size only, not the pixels gifski reads.
      writeAtomically(pngFiles[f], (partial) => fs.writeFileSync(partial, PNG.sync.write(image, { deflateLevel: 1 })));
    }
    meta.png = true;
    writeAtomically(metaFile, (partial) => fs.writeFileSync(partial, JSON.stringify(meta)));
  } else if (!fs.existsSync(metaFile)) {
    writeAtomically(metaFile, (partial) => fs.writeFileSync(partial, JSON.stringify(meta)));
  }
  return { raw, png: png ? pngFiles : null };
}

// Runs a program to its end. Resolves with its wall time and, where GNU time
// is there to wrap it, its peak resident set size; rejects when it fails.
function timedRun(program, args, { measureRss = false, scratch } = {}) {
  let command = program;
  let commandArgs = args;
  const rssFile = measureRss ? path.join(scratch, `rss-${process.pid}.txt`) : null;
  if (rssFile) {
    command = GNU_TIME;
    commandArgs = ['-f', '%M', '-o', rssFile, program, ...args];
  }
  return new Promise((resolve, reject) => {
    const start = performance.now();
    let wallMs = null;
    let stderr = '';
    const child = spawn(command, commandArgs, { stdio: ['ignore', 'ignore', 'pipe'] });
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => {
      if (stderr.length < 4096) stderr += chunk;
    });
    child.once('exit', () => {
      wallMs = performance.now() - start;
    });
    child.once('error', reject);
    child.once('close', (code, signal) => {
      if (code !== 0) {
        const last = stderr.trim().split('\n').pop() || '';
        reject(new Error(`${path.basename(program)} ${signal ? `signal ${signal}` : `exit ${code}`}${last ? `: ${last}` : ''}`));
        return;
      }
      let peakRss = null;
      if (rssFile) {
        const kib = Number(fs.readFileSync(rssFile, 'utf8').trim().split('\n').pop());
        fs.rmSync(rssFile, { force: true });
        if (Number.isFinite(kib)) peakRss = kib * 1024;
      }
      resolve({ wallMs, peakRss });
    });
  });
}

const ffmpegArgs = (workload, raw, outPath, paletteuse) => [
  '-v', 'error', '-nostdin', '-y',
  '-f', 'rawvideo', '-pix_fmt', 'rgba', '-s', `${workload.width}x${workload.height}`, '-r', '25', '-i', raw,
  '-vf', `split[a][b];[a]palettegen[p];[b][p]${paletteuse}`,
  outPath,
];

// gifski keeps the canvas only when told its size: by default it scales
// frames down to about 800x600.
const gifskiArgs = (workload, pngFiles, outPath) => [
  '--quiet', '--fps', '25', '--width', String(workload.width), '--height', String(workload.height),
  '-o', outPath, ...pngFiles,
];

module.exports = {
  GIFSKI, onPath, gnuTime, clockTicks, childrenCpuMs, peerInputs, timedRun, ffmpegArgs, gifskiArgs,
};

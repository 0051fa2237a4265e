'use strict';

// Each encoder turns a workload into a GIF file at `outPath`, the way a user of
// that package would: default settings, 25 frames per second, looping forever.
// Writing the file is part of the encode for every one of them. An `external`
// encoder is a program of its own: `setup` (not timed) writes what it reads,
// and `encode` resolves with the program's own wall time and peak RSS.

const fs = require('fs');
const path = require('path');
const { GIFSKI, onPath, peerInputs, timedRun, ffmpegArgs, gifskiArgs } = require('./peers');

const FRAME_DELAY_MS = 40;
const GIFENC_SAMPLE_FRAMES = 5;

function hasTransparency(workload) {
  return workload.name === 'alpha';
}

function loadOurs() {
  return require(path.join(__dirname, '..', '..', 'index.js'));
}

// The WebAssembly build in Node.js (prebuilds/wasm32/, `npm run prebuilds -- wasm32`).
function loadOursWasm() {
  return require(path.join(__dirname, '..', '..', 'wasm'));
}

async function encodeOurs(workload, outPath, options, face) {
  const { GIFEncoder } = face ?? loadOurs();
  const enc = options
    ? new GIFEncoder(workload.width, workload.height, outPath, options)
    : new GIFEncoder(workload.width, workload.height, outPath);
  enc.setFrameRate(1000 / FRAME_DELAY_MS);
  enc.setRepeat(0);
  for (let f = 0; f < workload.frameCount; f++) enc.addFrame(workload.frame(f));
  await enc.finish();
}

// The stream as a user pipes frames into it, to the file. Its own defaults
// are the quality quantiser and optimize; `options` may set them otherwise.
async function encodeOursStream(workload, outPath, options) {
  const { createEncodeStream } = loadOurs();
  const { Readable } = require('stream');
  const { pipeline } = require('stream/promises');
  function* frames() {
    for (let f = 0; f < workload.frameCount; f++) yield workload.frame(f);
  }
  await pipeline(Readable.from(frames()),
    createEncodeStream({ width: workload.width, height: workload.height, delay: FRAME_DELAY_MS, repeat: 0, ...options }),
    fs.createWriteStream(outPath));
}

// The quantiser options a gifenc user picks for the content: one-bit alpha
// when the animation has transparent pixels, plain RGB otherwise.
function gifencFormat(workload) {
  return hasTransparency(workload)
    ? { format: 'rgba4444', oneBitAlpha: true }
    : { format: 'rgb565' };
}

function gifencFrameOptions(palette, workload) {
  const options = { palette, delay: FRAME_DELAY_MS, repeat: 0 };
  if (hasTransparency(workload)) {
    const transparentIndex = palette.findIndex((c) => c[3] === 0);
    if (transparentIndex >= 0) Object.assign(options, { transparent: true, transparentIndex });
  }
  return options;
}

function encodeGifenc(workload, outPath, perFrame, sampleFrames = GIFENC_SAMPLE_FRAMES) {
  const { GIFEncoder, quantize, applyPalette } = require('gifenc');
  const format = gifencFormat(workload);
  const gif = GIFEncoder();
  let shared = null;
  if (!perFrame) {
    // Evenly spaced frames, concatenated, as one quantiser input.
    const count = Math.min(sampleFrames, workload.frameCount);
    const sample = new Uint8Array(count * workload.frameBytes);
    for (let k = 0; k < count; k++) {
      const f = Math.floor((k * workload.frameCount) / count);
      sample.set(workload.frame(f), k * workload.frameBytes);
    }
    shared = quantize(sample, 256, format);
  }
  for (let f = 0; f < workload.frameCount; f++) {
    const pixels = workload.frame(f);
    const palette = shared || quantize(pixels, 256, format);
    const index = applyPalette(pixels, palette, format.format);
    // With one palette, only the first frame carries it (the global table).
    const options = gifencFrameOptions(palette, workload);
    if (shared && f > 0) delete options.palette;
    gif.writeFrame(index, workload.width, workload.height, options);
  }
  gif.finish();
  fs.writeFileSync(outPath, gif.bytesView());
}

function encodeGifEncoder2(workload, outPath) {
  const GIFEncoder = require('gif-encoder-2');
  const enc = new GIFEncoder(workload.width, workload.height, 'neuquant', false);
  enc.setDelay(FRAME_DELAY_MS);
  enc.setRepeat(0);
  // Transparent pixels of the workload are black with alpha 0.
  if (hasTransparency(workload)) enc.setTransparent(0x000000);
  enc.start();
  for (let f = 0; f < workload.frameCount; f++) enc.addFrame(workload.frame(f));
  enc.finish();
  fs.writeFileSync(outPath, enc.out.getData());
}

async function encodeSharp(workload, outPath) {
  const sharp = require('sharp');
  await sharp(workload.data, {
    raw: {
      width: workload.width,
      height: workload.height * workload.frameCount,
      channels: 4,
      pageHeight: workload.height,
    },
  })
    .gif()
    .toFile(outPath);
}

// The floor: the cheapest thing any encoder must at least do, read every input
// byte once. The destination is touched beforehand so page faults stay out.
function prepareFloor(workload) {
  const destination = Buffer.alloc(workload.inputBytes, 1);
  return () => {
    workload.data.copy(destination);
  };
}

// A program that is missing makes its cells say so instead of failing.
function requireProgram(program, hint) {
  const found = program.includes('/') ? fs.existsSync(program) : onPath(program);
  if (!found) throw new Error(`${path.basename(program)} not found${hint ? ` (${hint})` : ''}: skipped`);
}

function ffmpegPeer(label, paletteuse) {
  return {
    label,
    peer: true,
    external: true,
    setup(workload) {
      requireProgram('ffmpeg', 'apt-get install ffmpeg');
      return peerInputs(workload);
    },
    encode: (workload, outPath, inputs, context) =>
      timedRun('ffmpeg', ffmpegArgs(workload, inputs.raw, outPath, paletteuse), context),
  };
}

const ourOptions = (label, options) => ({ label, ours: true, options, encode: (w, p) => encodeOurs(w, p, options) });

const LOSSY_LEVELS = [20, 40, 60, 70, 100];
const BUDGET_SHARES = [80, 50];

// A byte budget of `share` percent of the lossless optimize file, which
// setup makes (untimed) to know it.
function budgetRow(share) {
  return {
    label: `ours, optimize, maxBytes ${share}% of optimize's`,
    ours: true,
    budgetShare: share,
    async setup(workload, context) {
      const file = path.join(context.scratch, `${workload.name}-budget-${process.pid}.gif`);
      await encodeOurs(workload, file, { optimize: true });
      const maxBytes = Math.floor((fs.statSync(file).size * share) / 100);
      fs.unlinkSync(file);
      return { maxBytes };
    },
    encode: (w, p, inputs) => encodeOurs(w, p, { optimize: true, maxBytes: inputs.maxBytes }),
  };
}

const ENCODERS = {
  floor: { label: 'floor (Buffer.copy)', contiguous: true, prepare: prepareFloor },
  ours: { label: 'ours', ours: true, encode: (w, p) => encodeOurs(w, p) },
  'ours-t1': { label: 'ours, 1 worker', ours: true, threads: 1, encode: (w, p) => encodeOurs(w, p) },
  'ours-t2': { label: 'ours, 2 workers', ours: true, threads: 2, encode: (w, p) => encodeOurs(w, p) },
  'ours-optimize': ourOptions('ours, optimize', { optimize: true }),
  'ours-quality': ourOptions('ours, quality', { quantizer: 'quality' }),
  'ours-quality-ordered': ourOptions('ours, quality + ordered', { quantizer: 'quality', dither: 'ordered' }),
  'ours-ordered': ourOptions('ours, ordered', { dither: 'ordered' }),
  'ours-floyd-steinberg': ourOptions('ours, floyd-steinberg', { dither: 'floyd-steinberg' }),
  'ours-all': ourOptions('ours, all', { optimize: true, quantizer: 'quality', dither: 'ordered' }),
  'ours-quality-optimize': ourOptions('ours, quality + optimize', { quantizer: 'quality', optimize: true }),
  ...Object.fromEntries(LOSSY_LEVELS.map((level) => [`ours-lossy-${level}`,
    ourOptions(`ours, optimize + lossy ${level}`, { optimize: true, lossy: level })])),
  ...Object.fromEntries(BUDGET_SHARES.map((share) => [`ours-fit-${share}`, budgetRow(share)])),
  // No `options`: a stream's file is not compared with the default finish's.
  'ours-stream': {
    label: 'ours, stream (class defaults)',
    ours: true,
    encode: (w, p) => encodeOursStream(w, p, { quantizer: 'neuquant', optimize: false }),
  },
  'ours-stream-best': { label: 'ours, stream (quality + optimize)', ours: true, encode: (w, p) => encodeOursStream(w, p) },
  'ours-all-t1': { ...ourOptions('ours, all, 1 worker', { optimize: true, quantizer: 'quality', dither: 'ordered' }), threads: 1 },
  'ours-floyd-steinberg-t1': { ...ourOptions('ours, floyd-steinberg, 1 worker', { dither: 'floyd-steinberg' }), threads: 1 },
  'ours-wasm': { label: 'ours, WebAssembly in Node.js', ours: true, encode: (w, p) => encodeOurs(w, p, undefined, loadOursWasm()) },
  'ours-wasm-t1': {
    label: 'ours, WebAssembly in Node.js, 1 thread',
    ours: true,
    threads: 1,
    encode: (w, p) => encodeOurs(w, p, undefined, loadOursWasm()),
  },
  'gifenc-one-frame': {
    label: 'gifenc, palette of the first frame',
    peer: true,
    encode: (w, p) => encodeGifenc(w, p, false, 1),
  },
  'gifenc-global': {
    label: `gifenc, palette of ${GIFENC_SAMPLE_FRAMES} frames`,
    peer: true,
    encode: (w, p) => encodeGifenc(w, p, false),
  },
  'gifenc-frame': {
    label: 'gifenc, palette per frame',
    peer: true,
    encode: (w, p) => encodeGifenc(w, p, true),
    // Its quantiser takes about 6 s per frame of pure noise, 300 s a run.
    notByDefault: { noise: 'not run by default (about 6 s per frame); select by name' },
  },
  'gif-encoder-2': { label: 'gif-encoder-2 (NeuQuant)', peer: true, encode: encodeGifEncoder2 },
  sharp: { label: 'sharp', peer: true, contiguous: true, encode: encodeSharp },
  ffmpeg: ffmpegPeer('ffmpeg palettegen + paletteuse', 'paletteuse'),
  'ffmpeg-nodither': ffmpegPeer('ffmpeg, dither=none', 'paletteuse=dither=none'),
  gifski: {
    label: 'gifski',
    peer: true,
    external: true,
    setup(workload) {
      requireProgram(GIFSKI, 'npm ci installs it');
      return peerInputs(workload, { png: true });
    },
    encode: (workload, outPath, inputs, context) => timedRun(GIFSKI, gifskiArgs(workload, inputs.png, outPath), context),
  },
  // Not an encoder: it rewrites our default output, made before the timing.
  // Its time is gifsicle's alone, so it is no peer in the speed columns.
  gifsicle: {
    label: 'gifsicle -O3 of ours',
    external: true,
    async setup(workload, { scratch }) {
      requireProgram('gifsicle', 'apt-get install gifsicle');
      const input = path.join(scratch, `${workload.name}-ours-for-gifsicle-${process.pid}.gif`);
      await encodeOurs(workload, input);
      return { input };
    },
    encode: (workload, outPath, { input }, context) => timedRun('gifsicle', ['-O3', input, '-o', outPath], context),
    cleanup: ({ input }) => fs.rmSync(input, { force: true }),
  },
  // The same over our optimize output: the mark of the size column.
  'gifsicle-optimize': {
    label: 'gifsicle -O3 of ours, optimize',
    external: true,
    async setup(workload, { scratch }) {
      requireProgram('gifsicle', 'apt-get install gifsicle');
      const input = path.join(scratch, `${workload.name}-ours-optimize-for-gifsicle-${process.pid}.gif`);
      await encodeOurs(workload, input, { optimize: true });
      return { input };
    },
    encode: (workload, outPath, { input }, context) => timedRun('gifsicle', ['-O3', input, '-o', outPath], context),
    cleanup: ({ input }) => fs.rmSync(input, { force: true }),
  },
};

module.exports = {
  ENCODERS, LOSSY_LEVELS, BUDGET_SHARES, loadOurs, encodeOurs, encodeGifenc, FRAME_DELAY_MS, GIFENC_SAMPLE_FRAMES,
};

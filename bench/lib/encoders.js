'use strict';

// Each encoder turns a workload into a GIF file at `outPath`, the way a user of
// that package would: default settings, 25 frames per second, looping forever.
// Writing the file is part of the encode for every one of them.

const fs = require('fs');
const path = require('path');

const FRAME_DELAY_MS = 40;
const GIFENC_SAMPLE_FRAMES = 5;

function hasTransparency(workload) {
  return workload.name === 'alpha';
}

function loadOurs() {
  return require(path.join(__dirname, '..', '..', 'index.js'));
}

async function encodeOurs(workload, outPath) {
  const { GIFEncoder } = loadOurs();
  const enc = new GIFEncoder(workload.width, workload.height, outPath);
  enc.setFrameRate(1000 / FRAME_DELAY_MS);
  enc.setRepeat(0);
  for (let f = 0; f < workload.frameCount; f++) enc.addFrame(workload.frame(f));
  await enc.finish();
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

function encodeGifenc(workload, outPath, perFrame) {
  const { GIFEncoder, quantize, applyPalette } = require('gifenc');
  const format = gifencFormat(workload);
  const gif = GIFEncoder();
  let shared = null;
  if (!perFrame) {
    // Evenly spaced frames, concatenated, as one quantiser input.
    const count = Math.min(GIFENC_SAMPLE_FRAMES, workload.frameCount);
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

const ENCODERS = {
  floor: { label: 'floor (Buffer.copy)', contiguous: true, prepare: prepareFloor },
  ours: { label: 'ours', ours: true, encode: encodeOurs },
  'ours-t1': { label: 'ours, 1 worker', ours: true, threads: 1, encode: encodeOurs },
  'ours-t2': { label: 'ours, 2 workers', ours: true, threads: 2, encode: encodeOurs },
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
};

module.exports = { ENCODERS, loadOurs };

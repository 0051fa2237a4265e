'use strict';

// Quality as a viewer sees it: every frame of the GIF is decoded onto a canvas
// that follows the GIF disposal rules, then source and decoded canvas are both
// composited over the same checkerboard and compared on red, green and blue.

const { GifReader } = require('omggif');

const CHECKER_CELL = 8;
const CHECKER_DARK = 64;
const CHECKER_LIGHT = 192;
// Identical frames have an infinite PSNR; a finite cap keeps means and JSON usable.
const PSNR_CAP_DB = 99;

// Yields one RGBA canvas per frame, as a GIF viewer would show it. The same
// array is yielded each time: use it before asking for the next frame.
function* decodeFrames(gifBytes) {
  const reader = new GifReader(gifBytes);
  const { width, height } = reader;
  let canvas = new Uint8Array(width * height * 4);
  let previous = null;
  for (let f = 0; f < reader.numFrames(); f++) {
    const info = reader.frameInfo(f);
    if (info.disposal === 3) previous = canvas.slice();
    reader.decodeAndBlitFrameRGBA(f, canvas);
    yield canvas;
    if (info.disposal === 2) {
      for (let y = info.y; y < info.y + info.height; y++) {
        canvas.fill(0, (y * width + info.x) * 4, (y * width + info.x + info.width) * 4);
      }
    } else if (info.disposal === 3) {
      canvas = previous;
    }
  }
}

function checker(x, y) {
  return ((Math.floor(x / CHECKER_CELL) + Math.floor(y / CHECKER_CELL)) & 1) === 0
    ? CHECKER_DARK
    : CHECKER_LIGHT;
}

// Mean squared error over red, green and blue of two RGBA frames, each
// composited (straight alpha) over the checkerboard.
function compositedMse(source, decoded, width, height) {
  let sum = 0;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const o = (y * width + x) * 4;
      const bg = checker(x, y);
      const as = source[o + 3] / 255;
      const ad = decoded[o + 3] / 255;
      for (let c = 0; c < 3; c++) {
        const d = (source[o + c] * as + bg * (1 - as)) - (decoded[o + c] * ad + bg * (1 - ad));
        sum += d * d;
      }
    }
  }
  return sum / (width * height * 3);
}

function psnrFromMse(mse) {
  if (mse === 0) return PSNR_CAP_DB;
  return Math.min(PSNR_CAP_DB, 10 * Math.log10((255 * 255) / mse));
}

// Mean over frames of the per-frame PSNR; a GIF with another frame count or
// canvas size than the source has no quality figure.
function meanPsnr(gifBytes, workload) {
  const reader = new GifReader(gifBytes);
  if (reader.width !== workload.width || reader.height !== workload.height ||
      reader.numFrames() !== workload.frameCount) {
    return { psnr: null, error: `decoded ${reader.width}x${reader.height}x${reader.numFrames()}` };
  }
  let total = 0;
  let f = 0;
  for (const canvas of decodeFrames(gifBytes)) {
    total += psnrFromMse(compositedMse(workload.frame(f), canvas, workload.width, workload.height));
    f++;
  }
  return { psnr: total / workload.frameCount, error: null };
}

module.exports = { decodeFrames, compositedMse, psnrFromMse, meanPsnr, PSNR_CAP_DB };

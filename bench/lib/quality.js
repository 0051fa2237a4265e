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

// Which GIF frame is on screen when each source frame starts, from the GIF's
// delays (hundredths of a second) and the source's frame time. An encoder
// that merges repeated frames into one longer frame still covers every source
// frame this way; a GIF that runs shorter or longer than the source has no
// such mapping (null).
function framesOnScreen(delaysCs, sourceFrames, sourceFrameMs) {
  const totalCs = delaysCs.reduce((a, b) => a + b, 0);
  if (totalCs * 10 !== sourceFrames * sourceFrameMs) return null;
  const shown = [];
  let g = 0;
  let gifStartMs = 0;
  for (let f = 0; f < sourceFrames; f++) {
    const t = f * sourceFrameMs;
    while (g + 1 < delaysCs.length && gifStartMs + delaysCs[g] * 10 <= t) gifStartMs += delaysCs[g++] * 10;
    shown.push(g);
  }
  return shown;
}

// Mean over source frames of the per-frame PSNR against the GIF frame a
// viewer shows at that time. With as many frames as the source, frame f is
// compared with frame f whatever the delays; with fewer or more, the delays
// must add up to the source's length (`sourceFrameMs` per frame). A GIF of
// another canvas size, or whose frames cannot be matched, has no figure.
function meanPsnr(gifBytes, workload, sourceFrameMs = 40) {
  const reader = new GifReader(gifBytes);
  const described = `decoded ${reader.width}x${reader.height}x${reader.numFrames()}`;
  if (reader.width !== workload.width || reader.height !== workload.height) return { psnr: null, error: described };
  let shown = null;
  if (reader.numFrames() === workload.frameCount) {
    shown = Array.from({ length: workload.frameCount }, (_, f) => f);
  } else {
    const delays = Array.from({ length: reader.numFrames() }, (_, g) => reader.frameInfo(g).delay);
    shown = framesOnScreen(delays, workload.frameCount, sourceFrameMs);
    if (!shown) return { psnr: null, error: `${described} of another length` };
  }
  let total = 0;
  let f = 0;
  let g = 0;
  for (const canvas of decodeFrames(gifBytes)) {
    for (; f < workload.frameCount && shown[f] === g; f++) {
      total += psnrFromMse(compositedMse(workload.frame(f), canvas, workload.width, workload.height));
    }
    g++;
  }
  return { psnr: total / workload.frameCount, error: null };
}

module.exports = { decodeFrames, compositedMse, psnrFromMse, framesOnScreen, meanPsnr, PSNR_CAP_DB };

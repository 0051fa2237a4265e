'use strict';
// Writes a fixed set of GIFs through the package's public API into the folder
// argv[2]: sizes from 1x1 up, opaque, transparent and noisy frames, every
// setter. scripts/matrix.sh runs it on each runtime and processor and compares
// the files byte for byte with those of Node.js 20 on x86-64.
const path = require('node:path');
const { GIFEncoder } = require('../../test/js/addon.js');

// A small deterministic generator, so that every runtime makes the same pixels.
function lcg(seed) {
  let state = seed >>> 0;
  return () => (state = (Math.imul(state, 1664525) + 1013904223) >>> 0) >>> 24;
}

function frame(width, height, step, kind) {
  const pixels = Buffer.alloc(width * height * 4);
  const random = lcg(step * 7919 + width);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const at = (y * width + x) * 4;
      if (kind === 'noise') {
        pixels[at] = random(); pixels[at + 1] = random(); pixels[at + 2] = random(); pixels[at + 3] = 255;
        continue;
      }
      const disc = (x - ((step * 5) % width)) ** 2 + (y - height / 2) ** 2 < (height / 4) ** 2;
      pixels[at] = disc ? 230 : (x * 255) / Math.max(1, width - 1);
      pixels[at + 1] = disc ? 40 : (y * 255) / Math.max(1, height - 1);
      pixels[at + 2] = (x + y + step * 9) & 255;
      pixels[at + 3] = kind === 'alpha' && !disc && (x + y) % 3 === 0 ? 0 : 255;
    }
  }
  return pixels;
}

const CASES = [
  { name: 'single-pixel', width: 1, height: 1, frames: 1 },
  { name: 'odd-size', width: 7, height: 5, frames: 3, repeat: 0 },
  { name: 'gradient', width: 64, height: 48, frames: 6, frameRate: 10 },
  { name: 'alpha', width: 64, height: 48, frames: 5, kind: 'alpha', repeat: 3 },
  { name: 'noise', width: 48, height: 32, frames: 4, kind: 'noise', sampleFactor: 1 },
  { name: 'coarse', width: 160, height: 120, frames: 8, sampleFactor: 30, frameRate: 50 },
  { name: 'large', width: 320, height: 240, frames: 12, sampleFactor: 10 },
  // Options the class takes: loss and a byte budget with optimize.
  { name: 'lossy', width: 160, height: 120, frames: 8, options: { optimize: true, lossy: 60 } },
  { name: 'budget', width: 160, height: 120, frames: 8, kind: 'alpha', options: { optimize: true, maxBytes: 30000 } },
  // Frames as other views than a Buffer: each runtime reads each kind.
  { name: 'views', width: 32, height: 24, frames: 3, views: true },
];

const VIEWS = [(b) => new DataView(b.buffer, b.byteOffset, b.length), (b) => new Uint8ClampedArray(b.buffer, b.byteOffset, b.length),
  (b) => new Float32Array(b.buffer, b.byteOffset, b.length / 4)];

(async () => {
  const dir = process.argv[2];
  for (const c of CASES) {
    const file = path.join(dir, `${c.name}.gif`);
    const encoder = c.options ? new GIFEncoder(c.width, c.height, file, c.options) : new GIFEncoder(c.width, c.height, file);
    if (c.frameRate !== undefined) encoder.setFrameRate(c.frameRate);
    if (c.repeat !== undefined) encoder.setRepeat(c.repeat);
    if (c.sampleFactor !== undefined) encoder.setSampleFactor(c.sampleFactor);
    for (let i = 0; i < c.frames; i++) {
      const pixels = frame(c.width, c.height, i, c.kind);
      encoder.addFrame(c.views ? VIEWS[i % VIEWS.length](pixels) : pixels);
    }
    await encoder.finish();
  }
  console.log(`wrote ${CASES.length} GIFs to ${dir}`);
})().catch((error) => {
  console.error(error);
  process.exit(1);
});

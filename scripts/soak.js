'use strict';
// 1000 encodes in one process; prints the resident set size after every 100,
// measured after garbage collection. References, work items, pools or buffers
// that leak make the series climb; it fails when the last figure is more than
// `allowedGrowthMiB` above the one after the first 100 encodes.
// Usage: node --expose-gc scripts/soak.js [encodes] [allowedGrowthMiB]
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { GIFEncoder } = require('..');

const encodes = Number(process.argv[2] ?? 1000);
const allowedGrowthMiB = Number(process.argv[3] ?? 16);
const WIDTH = 128;
const HEIGHT = 96;
const FRAMES = 4;

if (typeof globalThis.gc !== 'function') {
  console.error('run with node --expose-gc');
  process.exit(2);
}

function frame(step) {
  const pixels = Buffer.alloc(WIDTH * HEIGHT * 4);
  for (let i = 0; i < WIDTH * HEIGHT; i++) {
    pixels[4 * i] = (i + step * 7) & 255;
    pixels[4 * i + 1] = (i >> 7) * 5;
    pixels[4 * i + 2] = step * 40;
    pixels[4 * i + 3] = i % 97 === 0 ? 0 : 255;
  }
  return pixels;
}

async function settledRssMiB() {
  for (let i = 0; i < 4; i++) {
    globalThis.gc();
    await new Promise((resolve) => setImmediate(resolve));
  }
  return process.memoryUsage.rss() / 2 ** 20;
}

(async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-soak-'));
  const series = [];
  try {
    for (let n = 1; n <= encodes; n++) {
      const file = path.join(dir, `${n % 8}.gif`);
      const encoder = new GIFEncoder(WIDTH, HEIGHT, file);
      for (let f = 0; f < FRAMES; f++) encoder.addFrame(frame(n + f));
      // Every tenth encoder is dropped unfinished: its finaliser must free it all.
      if (n % 10 !== 0) await encoder.finish();
      if (n % 100 === 0) {
        const rss = await settledRssMiB();
        series.push(rss);
        console.log(`encodes ${String(n).padStart(5)}  rss ${rss.toFixed(1)} MiB`);
      }
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  const growth = series[series.length - 1] - series[0];
  console.log(`growth after the first 100: ${growth.toFixed(1)} MiB (allowed ${allowedGrowthMiB})`);
  if (growth > allowedGrowthMiB) process.exit(1);
})();

'use strict';
// Encodes a generated animation: shapes moving over a gradient, with a
// transparent window in the middle. Usage: npm run demo [-- output.gif]
const path = require('node:path');
const fs = require('node:fs');
const { GIFEncoder } = require('..');

const WIDTH = 320;
const HEIGHT = 240;
const FRAME_RATE = 25;
const SECONDS = 4;

function drawFrame(index) {
  const pixels = Buffer.alloc(WIDTH * HEIGHT * 4);
  const t = index / (FRAME_RATE * SECONDS);
  const ballX = WIDTH / 2 + Math.cos(2 * Math.PI * t) * WIDTH * 0.35;
  const ballY = HEIGHT / 2 + Math.sin(4 * Math.PI * t) * HEIGHT * 0.3;
  const barX = Math.floor(t * WIDTH * 2) % WIDTH;
  for (let y = 0; y < HEIGHT; y++) {
    for (let x = 0; x < WIDTH; x++) {
      const at = (y * WIDTH + x) * 4;
      let rgb = [Math.floor((x / WIDTH) * 200) + 30, Math.floor((y / HEIGHT) * 150) + 50, 180];
      if (Math.abs(x - barX) < 12) rgb = [250, 220, 40];
      if ((x - ballX) ** 2 + (y - ballY) ** 2 < 30 ** 2) rgb = [230, 40, 60];
      // One fully transparent colour: only the first one met becomes the GIF's transparent index.
      if (Math.abs(x - WIDTH / 2) < 40 && Math.abs(y - HEIGHT / 2) < 25) continue;
      pixels[at] = rgb[0];
      pixels[at + 1] = rgb[1];
      pixels[at + 2] = rgb[2];
      pixels[at + 3] = 255;
    }
  }
  return pixels;
}

async function main() {
  const output = path.resolve(process.argv[2] || 'demo.gif');
  const encoder = new GIFEncoder(WIDTH, HEIGHT, output);
  encoder.setFrameRate(FRAME_RATE);
  const frameCount = FRAME_RATE * SECONDS;
  for (let i = 0; i < frameCount; i++) encoder.addFrame(drawFrame(i));
  const started = process.hrtime.bigint();
  await encoder.finish();
  const milliseconds = Number(process.hrtime.bigint() - started) / 1e6;
  const { size } = fs.statSync(output);
  console.log(`Wrote ${output}`);
  console.log(`${frameCount} frames of ${WIDTH}x${HEIGHT}, ${size} bytes, encoded in ${milliseconds.toFixed(1)} ms`);
}

main().catch((error) => {
  console.error(`Demo failed: ${error.code}: ${error.message}`);
  process.exitCode = 1;
});

// One project script, run by test/wasm/deno-project.sh in Node.js and Deno:
// `main.mjs SPECIFIER NAME` imports the package by SPECIFIER and writes
// NAME.gif with the class and NAME-encode.gif with encode(); with a third
// argument it prints the file the package's loader takes here.
import fs from 'node:fs';
import { createRequire } from 'node:module';
import process from 'node:process';

const [specifier, name, pick] = process.argv.slice(2);
const { GIFEncoder, encode } = await import(specifier);
const width = 64;
const height = 48;
const frames = Array.from({ length: 5 }, (_, step) => {
  const frame = new Uint8Array(width * height * 4);
  for (let at = 0; at < frame.length; at += 4) {
    const x = (at / 4) % width;
    const y = Math.floor(at / 4 / width);
    const disc = (x - step * 9) ** 2 + (y - 24) ** 2 < 100;
    frame.set([disc ? 230 : x * 4, disc ? 40 : y * 5, (x + y + step * 9) & 255, x % 7 === 0 && !disc ? 0 : 255], at);
  }
  return frame;
});

const encoder = new GIFEncoder(width, height, `${name}.gif`);
encoder.setRepeat(2);
for (const frame of frames) encoder.addFrame(frame);
await encoder.finish();
fs.writeFileSync(`${name}-encode.gif`, await encode(frames, { width, height, fps: 12, optimize: true }));
if (pick) {
  const root = new URL('./node_modules/velmora-gif-encoder/', import.meta.url).pathname;
  console.log(createRequire(import.meta.url)(`${root}lib/load.js`).loadAddon(root).file.slice(root.length));
}

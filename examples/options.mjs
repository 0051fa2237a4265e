// The same in an ES module, with top-level await. Usage: node examples/options.mjs [output.gif]
import { GIFEncoder, encode } from 'velmora-gif-encoder';

const width = 120;
const height = 80;
const frames = Array.from({ length: 10 }, (_, index) => {
  const rgba = Buffer.alloc(width * height * 4); // all transparent
  for (let y = 30; y < 50; y++) {
    for (let x = index * 10; x < index * 10 + 20; x++) rgba.set([220, 40, 50, 255], (y * width + x) * 4);
  }
  return rgba;
});

const encoder = new GIFEncoder(width, height, process.argv[2] ?? 'square.gif', { transparency: 'exact' });
for (const frame of frames) encoder.addFrame(frame, { delay: 80 });
await encoder.finish({ onProgress: ({ phase, done, total }) => console.log(phase, done, total) });

try {
  await encode(frames, { width, height: height + 1 });
} catch (error) {
  console.log(error.code, error.message); // InvalidArg frame 0 holds 38400 bytes; a 120x81 frame holds 38880
}
const gif = await encode(frames, { width, height, fps: 12 });
console.log(`encode() made ${gif.length} bytes`);

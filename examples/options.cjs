// A red square moving over a transparent background, shown exactly as drawn:
// CommonJS. Usage: node examples/options.cjs [output.gif]
const { GIFEncoder, encode } = require('velmora-gif-encoder');

const width = 120;
const height = 80;

function drawFrame(index) {
  const rgba = Buffer.alloc(width * height * 4); // all transparent
  for (let y = 30; y < 50; y++) {
    for (let x = index * 10; x < index * 10 + 20; x++) rgba.set([220, 40, 50, 255], (y * width + x) * 4);
  }
  return rgba;
}

async function main() {
  const frames = Array.from({ length: 10 }, (_, i) => drawFrame(i));

  // The class: one frame's own delay, progress, and a way to give up.
  const encoder = new GIFEncoder(width, height, process.argv[2] ?? 'square.gif', { transparency: 'exact' });
  frames.forEach((frame, i) => encoder.addFrame(frame, { delay: i === frames.length - 1 ? 1000 : 80 }));
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), 10_000);
  await encoder.finish({
    signal: controller.signal,
    onProgress: ({ phase, done, total }) => process.stdout.write(`\r${phase} ${done}/${total}   `),
  });
  clearTimeout(timer);

  // One call, into memory.
  const gif = await encode(frames, { width, height, fps: 12, transparency: 'exact' });
  console.log(`\nwrote ${process.argv[2] ?? 'square.gif'}; encode() made ${gif.length} bytes`);
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});

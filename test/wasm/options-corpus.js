'use strict';
// Writes, into the folder argv[2], a GIF for every encoder option and each
// way out of the package (finish, finishToBuffer, encode, the stream), and
// errors.json with the code and message of each failure a caller can meet.
// scripts/wasm-test.sh runs it against the native addon and the WebAssembly
// build and compares the folders byte for byte.
const fs = require('node:fs');
const path = require('node:path');
const { Readable } = require('node:stream');
const { pipeline } = require('node:stream/promises');
const { GIFEncoder, encode, createEncodeStream } = require('../js/addon.js');

function lcg(seed) {
  let state = seed >>> 0;
  return () => (state = (Math.imul(state, 1664525) + 1013904223) >>> 0) >>> 24;
}

// A disc moving over a gradient; `holes` makes every third background pixel
// transparent, `cut` a different picture (a scene cut) from that frame on.
function frame(width, height, step, { holes = false, cut = Infinity } = {}) {
  const pixels = new Uint8Array(width * height * 4);
  const random = lcg(step * 31 + width);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const at = (y * width + x) * 4;
      const disc = (x - ((step * 3) % width)) ** 2 + (y - height / 2) ** 2 < (height / 4) ** 2;
      const other = step >= cut;
      pixels[at] = disc ? 230 : other ? random() : (x * 255) / (width - 1);
      pixels[at + 1] = disc ? 40 : other ? 255 - x : (y * 255) / (height - 1);
      pixels[at + 2] = other ? 40 : (x + y + step * 9) & 255;
      pixels[at + 3] = holes && !disc && (x + y) % 3 === 0 ? 0 : disc ? 255 : 200 + ((x * 7) % 56);
    }
  }
  return pixels;
}

const W = 48;
const H = 36;
const frames = (count, shape) => Array.from({ length: count }, (_, step) => frame(W, H, step, shape));

const OPTION_CASES = [
  ['default', {}],
  ['exact', { transparency: 'exact' }, { holes: true }],
  ['exact-threshold', { transparency: 'exact', alphaThreshold: 220 }, { holes: true }],
  ['quality', { quantizer: 'quality' }],
  ['quality-16', { quantizer: 'quality', colors: 16 }],
  ['neuquant-8', { colors: 8 }],
  ['ordered', { dither: 'ordered', colors: 32 }],
  ['floyd-steinberg', { dither: 'floyd-steinberg', colors: 32 }],
  ['optimize', { optimize: true }],
  ['optimize-exact', { optimize: true, transparency: 'exact' }, { holes: true }],
  ['everything', { optimize: true, quantizer: 'quality', colors: 64, dither: 'ordered', transparency: 'exact' }, { holes: true }],
];

async function errorOf(make) {
  try {
    await make();
    return null;
  } catch (error) {
    return { code: error.code, message: error.message, reason: error.reason, frame: error.frame };
  }
}

(async () => {
  const dir = process.argv[2];
  const out = (name) => path.join(dir, name);
  for (const [name, options, shape] of OPTION_CASES) {
    const encoder = new GIFEncoder(W, H, out(`${name}.gif`), options);
    encoder.setRepeat(2);
    frames(6, shape).forEach((pixels, index) => encoder.addFrame(pixels, index === 2 ? { delay: 130 } : undefined));
    await encoder.finish();
  }
  // 47 MiB of frames, copied into the WebAssembly module's memory once its
  // threads run, grow that memory: in Deno a thread's view of it then lagged,
  // and the finish opened "" (ENOENT) for a path past the view's end.
  const grown = new GIFEncoder(640, 480, out('after-growth.gif'));
  for (let i = 0; i < 40; i++) grown.addFrame(new Uint8Array(640 * 480 * 4).fill(i * 6));
  await grown.finish();
  const buffered = new GIFEncoder(W, H, '', { quantizer: 'quality' });
  for (const pixels of frames(5)) buffered.addFrame(pixels);
  fs.writeFileSync(out('finish-to-buffer.gif'), await buffered.finishToBuffer());
  fs.writeFileSync(out('encode-fps.gif'), await encode(frames(7), { width: W, height: H, fps: 30, sampleFactor: 3 }));
  for (const [name, options] of [['stream-scene', {}], ['stream-first', { palette: 'first', paletteFrames: 3 }]]) {
    await pipeline(Readable.from(frames(40, { cut: 20 })), createEncodeStream({ width: W, height: H, fps: 12, ...options }),
      fs.createWriteStream(out(`${name}.gif`)));
  }

  const one = frame(W, H, 0);
  const finishOf = (file, pixels = one) => () => {
    const encoder = new GIFEncoder(W, H, file);
    if (pixels) encoder.addFrame(pixels);
    return encoder.finish();
  };
  const errors = {
    missingFolder: await errorOf(finishOf(out('no-such-folder/x.gif'))),
    aDirectory: await errorOf(finishOf(dir)),
    nulInPath: await errorOf(finishOf(out('a\0b.gif'))),
    noFrames: await errorOf(finishOf(out('none.gif'), null)),
    frameTooShort: await errorOf(finishOf(out('short.gif'), one.subarray(0, 100))),
    tooLarge: await errorOf(() => new GIFEncoder(70000, 1, 'x')),
    notANumber: await errorOf(() => new GIFEncoder('1', 1, 'x')),
    badOption: await errorOf(() => new GIFEncoder(1, 1, 'x', { dither: 'spiral' })),
    badFrame: await errorOf(() => encode([one.subarray(0, 7)], { width: W, height: H })),
  };
  fs.writeFileSync(out('errors.json'), `${JSON.stringify(errors, null, 2)}\n`);
  console.log(`wrote ${OPTION_CASES.length + 5} GIFs and errors.json to ${dir}`);
})().catch((error) => {
  console.error(error);
  process.exit(1);
});

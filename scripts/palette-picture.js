'use strict';
// Writes docs/palettes.png: one frame of ffmpeg's testsrc2 card encoded with
// the default NeuQuant palette, with the quality quantiser, and with each
// dither (256 colours, then 16), side by side. Needs ffmpeg and Pillow.
// Usage: node scripts/palette-picture.js [out.png]
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { encode } = require('..');

const [width, height] = [320, 180];
const out = path.resolve(process.argv[2] ?? path.join(__dirname, '..', 'docs', 'palettes.png'));
const panels = [
  ['NeuQuant (default)', {}],
  ["quantizer: 'quality'", { quantizer: 'quality' }],
  ["'quality', dither: 'ordered'", { quantizer: 'quality', dither: 'ordered' }],
  ["'quality', 'floyd-steinberg'", { quantizer: 'quality', dither: 'floyd-steinberg' }],
  ['NeuQuant, colors: 16', { colors: 16 }],
  ["'quality', colors: 16", { quantizer: 'quality', colors: 16 }],
  ["16, 'ordered'", { quantizer: 'quality', colors: 16, dither: 'ordered' }],
  ["16, 'floyd-steinberg'", { quantizer: 'quality', colors: 16, dither: 'floyd-steinberg' }],
];

(async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-picture-'));
  try {
    const frame = execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', `testsrc2=size=${width}x${height}:rate=25`,
      '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'rgba', '-'], { maxBuffer: 1 << 26 });
    const files = [];
    for (const [i, [, options]] of panels.entries()) {
      const file = path.join(dir, `${i}.gif`);
      await encode([frame], { width, height, path: file, ...options });
      files.push(file);
    }
    const script = `
import sys
from PIL import Image, ImageDraw
out, labels, files = sys.argv[1], sys.argv[2].split('|'), sys.argv[3:]
w, h, label = ${width}, ${height}, 18
sheet = Image.new('RGB', (4 * w, 2 * (h + label)), 'white')
draw = ImageDraw.Draw(sheet)
for i, (name, file) in enumerate(zip(labels, files)):
    x, y = (i % 4) * w, (i // 4) * (h + label)
    sheet.paste(Image.open(file).convert('RGB'), (x, y + label))
    draw.text((x + 4, y + 3), name, fill='black')
sheet.save(out, optimize=True)
`;
    execFileSync('/usr/bin/python3', ['-c', script, out, panels.map(([name]) => name).join('|'), ...files]);
    console.log(`wrote ${out}`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
})();

'use strict';
// Writes docs/lossy.png: one frame of ffmpeg's testsrc2 card (top) and of a
// grainy gradient (bottom), each encoded with `optimize` at lossy 0, 20, 40,
// 60, 80 and 100, side by side, labelled with the file's size. Needs ffmpeg
// and Pillow.
// Usage: node scripts/lossy-picture.js [out.png]
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { encode } = require('..');

const [width, height] = [240, 136];
const out = path.resolve(process.argv[2] ?? path.join(__dirname, '..', 'docs', 'lossy.png'));
const levels = [0, 20, 40, 60, 80, 100];
const sources = [
  `testsrc2=size=${width}x${height}:rate=25`,
  `gradients=c0=0x1d3557:c1=0xe07a5f:c2=0x81b29a:nb_colors=3:speed=0.01:size=${width}x${height}:rate=25,` +
    'format=yuv420p,noise=alls=14:allf=t',
];

(async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-picture-'));
  try {
    const files = [];
    const labels = [];
    for (const source of sources) {
      const frame = execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', source, '-frames:v', '1',
        '-f', 'rawvideo', '-pix_fmt', 'rgba', '-'], { maxBuffer: 1 << 26 });
      for (const lossy of levels) {
        const file = path.join(dir, `${files.length}.gif`);
        await encode([frame], { width, height, path: file, optimize: true, lossy });
        files.push(file);
        labels.push(`lossy ${lossy}: ${(fs.statSync(file).size / 1024).toFixed(1)} KiB`);
      }
    }
    const script = `
import sys
from PIL import Image, ImageDraw
out, labels, files = sys.argv[1], sys.argv[2].split('|'), sys.argv[3:]
w, h, label, columns = ${width}, ${height}, 18, ${levels.length}
rows = (len(files) + columns - 1) // columns
sheet = Image.new('RGB', (columns * w, rows * (h + label)), 'white')
draw = ImageDraw.Draw(sheet)
for i, (name, file) in enumerate(zip(labels, files)):
    x, y = (i % columns) * w, (i // columns) * (h + label)
    sheet.paste(Image.open(file).convert('RGB'), (x, y + label))
    draw.text((x + 4, y + 3), name, fill='black')
sheet.save(out, optimize=True)
`;
    execFileSync('/usr/bin/python3', ['-c', script, out, labels.join('|'), ...files]);
    console.log(`wrote ${out}`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
})();

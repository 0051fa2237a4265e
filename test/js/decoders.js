'use strict';
// Three independent viewers of a GIF, each giving the canvas after every frame
// as RGBA bytes: Pillow's composite, ffmpeg's decoder and headless Chromium's
// (the ImageDecoder of the browser). On CI all three must be there; elsewhere
// a missing one is reported as the reason to skip.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');

const PYTHON = '/usr/bin/python3';
// The viewers are other programs: a sanitizer runtime preloaded for the addon
// is not theirs.
const { LD_PRELOAD: _preloaded, ...viewerEnv } = process.env;

function which(command) {
  const found = spawnSync('sh', ['-c', `command -v ${command}`], { encoding: 'utf8', env: viewerEnv });
  return found.status === 0 ? found.stdout.trim() : null;
}

function pillowFrames(file) {
  const script = `
import sys
from PIL import Image
im = Image.open(sys.argv[1])
out = sys.stdout.buffer
for f in range(im.n_frames):
    im.seek(f)
    out.write(im.convert('RGBA').tobytes())
`;
  const raw = execFileSync(PYTHON, ['-c', script, file], { maxBuffer: 1 << 28, env: viewerEnv });
  return raw;
}

function ffmpegFrames(file) {
  return execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-fps_mode', 'passthrough', '-f', 'rawvideo',
    '-pix_fmt', 'rgba', '-'], { maxBuffer: 1 << 28, env: viewerEnv });
}

function chromiumFrames(file) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-chromium-'));
  try {
    const gif = fs.readFileSync(file).toString('base64');
    const page = path.join(dir, 'page.html');
    fs.writeFileSync(page, `<!doctype html><body><script>
(async () => {
  try {
    const bytes = Uint8Array.from(atob('${gif}'), (c) => c.charCodeAt(0));
    const decoder = new ImageDecoder({ data: bytes, type: 'image/gif' });
    await decoder.tracks.ready;
    const out = [];
    for (let i = 0; i < decoder.tracks.selectedTrack.frameCount; i++) {
      const { image } = await decoder.decode({ frameIndex: i });
      const canvas = new OffscreenCanvas(image.displayWidth, image.displayHeight);
      const context = canvas.getContext('2d');
      context.drawImage(image, 0, 0);
      const data = context.getImageData(0, 0, canvas.width, canvas.height).data;
      let text = '';
      for (let j = 0; j < data.length; j++) text += String.fromCharCode(data[j]);
      out.push(btoa(text));
      image.close();
    }
    document.body.textContent = 'FRAMES:' + JSON.stringify(out);
  } catch (error) {
    document.body.textContent = 'ERROR:' + error;
  }
})();
</script></body>`);
    // A fresh profile each try: a profile left locked by a try before would
    // hand the page to a browser that is gone.
    const argsFor = (attempt) => {
      const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', `--user-data-dir=${path.join(dir, `profile-${attempt}`)}`,
        `--virtual-time-budget=${20000 * (attempt + 1)}`, '--dump-dom', `file://${page}`];
      if (process.getuid?.() === 0) args.unshift('--no-sandbox');
      return args;
    };
    // Chromium dumps the page once its virtual time budget is spent, which on
    // a loaded machine can come before the decoder's answer (about one call
    // in five with every core busy): try again before giving up.
    let dom = '';
    let match = null;
    for (let attempt = 0; attempt < 8 && !match && !dom.includes('<body>ERROR:'); attempt++) {
      dom = execFileSync(which('chromium'), argsFor(attempt), { encoding: 'utf8', maxBuffer: 1 << 28, stdio: ['ignore', 'pipe', 'ignore'], env: viewerEnv });
      match = /FRAMES:(\[.*?\])</s.exec(dom);
    }
    if (!match) throw new Error(`Chromium did not decode the GIF: ${dom.slice(0, 300)}`);
    return Buffer.concat(JSON.parse(match[1]).map((frame) => Buffer.from(frame, 'base64')));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

function pillowMissing() {
  return spawnSync(PYTHON, ['-c', 'import PIL'], { env: viewerEnv }).status === 0 ? null : 'Pillow (python3-pil) is not installed';
}

const viewers = [
  { name: 'Pillow', missing: pillowMissing, frames: pillowFrames },
  { name: 'ffmpeg', missing: () => (which('ffmpeg') ? null : 'ffmpeg is not installed'), frames: ffmpegFrames },
  { name: 'Chromium', missing: () => (which('chromium') ? null : 'chromium is not installed'), frames: chromiumFrames },
];

// The canvases a viewer shows, one Buffer of width * height * 4 bytes per frame.
function decodeWith(viewer, file, width, height) {
  const raw = viewer.frames(file);
  const size = width * height * 4;
  const frames = [];
  for (let at = 0; at + size <= raw.length; at += size) frames.push(raw.subarray(at, at + size));
  return frames;
}

// On CI a missing viewer fails the test instead of skipping it. The platform
// matrix leaves the viewers to the main suite (VELMORA_TEST_VIEWERS=off): it
// checks the runtimes, not the viewers again.
function skipReason(viewer) {
  if (process.env.VELMORA_TEST_VIEWERS === 'off') return 'the viewers run in the main suite';
  const reason = viewer.missing();
  if (reason && process.env.CI) throw new Error(`${reason}, and CI needs it`);
  return reason;
}

module.exports = { viewers, decodeWith, skipReason };

'use strict';
// Three independent viewers of a GIF, each giving the canvas after every frame
// as RGBA bytes: Pillow's composite, ffmpeg's decoder and headless Chromium's
// (the ImageDecoder of the browser). On CI all three must be there; elsewhere
// a missing one is reported as the reason to skip.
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

// Chromium by way of a page served from 127.0.0.1 (test/tools/chromium-frames.js).
function chromiumFrames(file) {
  const script = path.join(__dirname, '..', 'tools', 'chromium-frames.js');
  const run = spawnSync(process.execPath, [script, file], { maxBuffer: 1 << 28, env: viewerEnv });
  if (run.status !== 0) throw new Error(`Chromium did not decode the GIF: ${run.stderr.toString().trim()}`);
  return run.stdout;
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

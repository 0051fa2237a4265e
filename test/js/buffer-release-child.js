'use strict';
// Run with --expose-gc by buffer-release.test.js. Prints how many of the frame
// Buffers were collected after the scenario named by argv[2].
const path = require('node:path');
const os = require('node:os');
const fs = require('node:fs');
const { GIFEncoder } = require('./addon');

const FRAMES = 4;
let collected = 0;
const registry = new FinalizationRegistry(() => collected++);
const keep = [];

function addFrames(encoder) {
  for (let i = 0; i < FRAMES; i++) {
    const frame = Buffer.alloc(8 * 8 * 4, i * 40 + 1);
    registry.register(frame, i);
    encoder.addFrame(frame);
  }
}

async function settleGc() {
  for (let round = 0; round < 10 && collected < FRAMES; round++) {
    globalThis.gc();
    await new Promise((resolve) => setImmediate(resolve));
  }
}

const scenarios = {
  // An encoder still alive holds its frames.
  async held() {
    const encoder = new GIFEncoder(8, 8, 'never-written.gif');
    keep.push(encoder);
    addFrames(encoder);
  },
  // An encoder dropped without finishing releases its frames in the finaliser.
  async dropped() {
    addFrames(new GIFEncoder(8, 8, 'never-written.gif'));
  },
  // After finish settles, the complete step has released the frames; the encoder stays alive.
  async finished() {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-gc-'));
    const encoder = new GIFEncoder(8, 8, path.join(dir, 'out.gif'));
    keep.push(encoder);
    addFrames(encoder);
    await encoder.finish();
    fs.rmSync(dir, { recursive: true, force: true });
  },
};

(async () => {
  await scenarios[process.argv[2]]();
  await settleGc();
  process.stdout.write(JSON.stringify({ collected, total: FRAMES }));
})();

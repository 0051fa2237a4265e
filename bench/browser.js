'use strict';
// Chromium rows: our browser entry against gifenc with the first frame's
// palette and with one of GIFENC_SAMPLE_FRAMES frames (gifenc-global) on medium and hd, in headless Chromium, cross-origin isolated
// (threads) and not (one thread); median of the runs, rounds interleaved.
// Usage: node bench/browser.js [--runs N] [workloads...]. Needs chromium and
// prebuilds/wasm32*/ (scripts/prebuild.sh wasm32).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { WORKLOADS, generateWorkload } = require('./lib/workloads');
const { runPage } = require('../test/wasm/serve.js');
const { GIFENC_SAMPLE_FRAMES } = require('./lib/encoders');

const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];

(async () => {
  const args = process.argv.slice(2);
  const runsAt = args.indexOf('--runs');
  const runs = runsAt >= 0 ? Number(args.splice(runsAt, 2)[1]) : 3;
  const names = args.length ? args : ['medium', 'hd'];
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-bench-browser-'));
  try {
    const files = {};
    const workloads = names.map((name) => {
      const workload = generateWorkload(name);
      const file = path.join(scratch, `${name}.rgba`);
      const out = fs.openSync(file, 'w');
      for (let f = 0; f < workload.frameCount; f++) fs.writeSync(out, workload.frame(f));
      fs.closeSync(out);
      files[`/frames/${name}.rgba`] = file;
      return { name, width: WORKLOADS[name].width, height: WORKLOADS[name].height, frameCount: workload.frameCount };
    });
    const config = path.join(scratch, 'bench-config.json');
    fs.writeFileSync(config, JSON.stringify({ workloads, runs, sampleFrames: GIFENC_SAMPLE_FRAMES }));
    files['/bench-config.json'] = config;
    console.log(`Chromium ${require('node:child_process').execFileSync('chromium', ['--version'], { encoding: 'utf8' }).trim()}, ` +
      `${os.cpus().length} processors, median of ${runs}`);
    console.log('workload  build                ours ms  gifenc ms  ours faster by  gifenc-global ms  faster by  longest page gap ms  ours KiB  gifenc KiB');
    for (const isolated of [true, false]) {
      const page = await runPage({ isolated, scratch, page: 'bench/browser-page.html', files });
      if (page.error) throw new Error(page.error);
      for (const { name, ours, gifenc, gifencGlobal, longestGapMs } of page.results) {
        const oursMs = median(ours.map((r) => r.ms));
        const theirsMs = median(gifenc.map((r) => r.ms));
        const globalMs = median(gifencGlobal.map((r) => r.ms));
        console.log(`${name.padEnd(8)}  ${(page.threads ? 'threads' : 'one thread').padEnd(19)}  ${oursMs.toFixed(0).padStart(7)}` +
          `  ${theirsMs.toFixed(0).padStart(9)}  ${(theirsMs / oursMs).toFixed(2).padStart(13)}x` +
          `  ${globalMs.toFixed(0).padStart(16)}  ${(globalMs / oursMs).toFixed(2).padStart(8)}x  ${longestGapMs.toFixed(1).padStart(19)}` +
          `  ${(ours[0].bytes / 1024).toFixed(0).padStart(8)}  ${(gifenc[0].bytes / 1024).toFixed(0).padStart(10)}`);
      }
    }
  } finally {
    // Chromium's helper processes may still be writing its profile.
    try {
      fs.rmSync(scratch, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    } catch {
      console.log(`left ${scratch}`);
    }
  }
})().catch((error) => {
  console.error(error);
  process.exit(1);
});

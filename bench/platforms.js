'use strict';
// The prebuilt binaries on the runtimes of the platform matrix, against the
// glibc one in the same run: medium and hd with one worker, each encode timed
// in a child process on its runtime (Node.js 20 for Linux with linux-x64,
// Node.js 20 for Windows under wine with win32-x64, Bun with linux-x64, Bun's
// musl build with linux-x64-musl). Rounds go through the runtimes in turn, so
// a slow spell of the machine touches them all; the table gives the medians
// and each one's ratio to its glibc peer (node.exe to Node.js, Bun musl to
// Bun glibc, and both to Node.js), and whether the GIFs are identical.
// Run scripts/matrix.sh first (it sets up the runtimes, the wine prefix and
// the musl runtime). Usage: node bench/platforms.js [rounds=5]
const { spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const WORKLOADS = ['medium', 'hd'];
const root = path.join(__dirname, '..');
const bins = path.join(root, 'ci', 'matrix', 'node_modules');

async function child(workload, out) {
  const { performance } = require('node:perf_hooks');
  const { generateWorkload } = require('./lib/workloads');
  const { GIFEncoder } = require('../test/js/addon');
  const frames = generateWorkload(workload);
  const started = performance.now();
  const encoder = new GIFEncoder(frames.width, frames.height, out);
  encoder.setRepeat(0);
  for (let f = 0; f < frames.frameCount; f++) encoder.addFrame(frames.frame(f));
  await encoder.finish();
  console.log(`RESULT ${performance.now() - started}`);
}

function runtimes() {
  const cache = process.env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache');
  const wine = { WINEPREFIX: process.env.VELMORA_WINEPREFIX || path.join(cache, 'velmora-gif-encoder', 'wine'), WINEDEBUG: '-all',
    NODE_EXE: path.join(bins, 'node20-win-x64', 'bin', 'node.exe') };
  return [
    { name: 'node20 glibc', target: 'linux-x64', command: [path.join(bins, 'node20-x64', 'bin', 'node')] },
    { name: 'node20 windows (wine)', target: 'win32-x64', command: [path.join(root, 'ci', 'matrix', 'wine-node.sh')], env: wine },
    { name: 'bun glibc', target: 'linux-x64', command: [path.join(bins, 'bun-x64', 'bin', 'bun')] },
    { name: 'bun musl', target: 'linux-x64-musl', command: [path.join(bins, 'bun-x64-musl', 'bin', 'bun')],
      env: { LD_LIBRARY_PATH: path.join(root, 'build', 'musl-x64', 'lib') } },
  ];
}

function measure(runtime, workload, out) {
  const [command, ...args] = runtime.command;
  // Relative paths, which node.exe under wine reads as well as Linux programs do.
  const run = spawnSync(command, [...args, path.relative(root, __filename), 'child', workload, out], {
    cwd: root,
    encoding: 'utf8',
    env: { ...process.env, ...runtime.env, VELMORA_GIF_NUM_THREADS: '1',
      VELMORA_GIF_TEST_ADDON: path.join('prebuilds', runtime.target, 'velmora_gif_encoder.node') },
  });
  const line = /^RESULT (\S+)$/m.exec(run.stdout ?? '');
  if (run.status !== 0 || !line) throw new Error(`${runtime.name} ${workload}: ${run.stderr || run.stdout || run.error}`);
  return Number(line[1]);
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

function main(rounds) {
  const all = runtimes();
  // Inside the repository, so that wine reaches it by the same relative path.
  fs.mkdirSync(path.join(root, 'build'), { recursive: true });
  const dir = fs.mkdtempSync(path.join(root, 'build', 'platforms-'));
  const times = new Map(all.map((r) => [r.name, Object.fromEntries(WORKLOADS.map((w) => [w, []]))]));
  const digests = new Map();
  try {
    for (let round = 0; round < rounds; round++) {
      for (const workload of WORKLOADS) {
        for (const runtime of all) {
          const out = path.relative(root, path.join(dir, `${runtime.target}-${workload}.gif`));
          times.get(runtime.name)[workload].push(measure(runtime, workload, out));
          digests.set(`${runtime.name}/${workload}`, crypto.createHash('sha256').update(fs.readFileSync(path.join(root, out))).digest('hex'));
        }
      }
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  const peer = { 'node20 windows (wine)': 'node20 glibc', 'bun musl': 'bun glibc' };
  console.log(`one worker, median of ${rounds} encodes each, ms (ratio to its glibc peer; to node20 glibc)`);
  console.log(['runtime', ...WORKLOADS, 'GIFs identical to node20 glibc'].join(' | '));
  for (const runtime of all) {
    const cells = WORKLOADS.map((w) => {
      const ms = median(times.get(runtime.name)[w]);
      const base = median(times.get('node20 glibc')[w]);
      const own = peer[runtime.name] ? median(times.get(peer[runtime.name])[w]) : base;
      return `${ms.toFixed(0)} (${(ms / own).toFixed(2)}x; ${(ms / base).toFixed(2)}x)`;
    });
    const same = WORKLOADS.every((w) => digests.get(`${runtime.name}/${w}`) === digests.get(`node20 glibc/${w}`));
    console.log([runtime.name, ...cells, same ? 'yes' : 'no'].join(' | '));
  }
}

if (process.argv[2] === 'child') {
  child(process.argv[3], process.argv[4]).catch((error) => {
    console.error(error);
    process.exit(1);
  });
} else {
  main(Number(process.argv[2] ?? 5));
}

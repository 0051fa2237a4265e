'use strict';
// The encode loop that scripts/perf-stages.sh profiles: one benchmark
// workload, a few warm-up encodes, then `encodes` timed ones with the default
// settings (new GIFEncoder(w, h, path), addFrame each frame, finish()).
//
//   node scripts/perf-stages-run.js WORKLOAD ENCODES RESULT.json [CTL_FIFO ACK_FIFO]
//
// With the two fifos (perf record --control fifo:CTL,ACK --delay=-1) the
// profile is enabled for the timed loop only, so building the frames and the
// warm-up stay out of it. RESULT.json gets the loop's wall time and
// process.cpuUsage (user + system, all threads) per encode.
// VELMORA_PERF_ADDON names another build of the addon to load in place of
// build/Release (e.g. one with frame pointers). OPTIONS, a JSON object, is
// given to the constructor (e.g. '{"quantizer":"quality","dither":"ordered"}').

const fs = require('fs');
const os = require('os');
const path = require('path');
const Module = require('module');

const root = path.join(__dirname, '..');
const [workloadName, encodesArg, resultFile, ctlFifo, ackFifo] = process.argv.slice(2);
const encodes = Number(encodesArg);
if (!workloadName || !Number.isInteger(encodes) || encodes < 1 || !resultFile) {
  console.error('usage: perf-stages-run.js WORKLOAD ENCODES RESULT.json [CTL_FIFO ACK_FIFO]');
  process.exit(2);
}

const replacement = process.env.VELMORA_PERF_ADDON;
if (replacement) {
  const load = Module._load;
  Module._load = function loadReplaced(request, ...rest) {
    if (path.basename(request) === 'velmora_gif_encoder.node') return load.call(this, path.resolve(replacement), ...rest);
    return load.call(this, request, ...rest);
  };
}

const { GIFEncoder } = require(path.join(root, 'index.js'));
const options = process.env.OPTIONS ? JSON.parse(process.env.OPTIONS) : null;
const { generateWorkload } = require(path.join(root, 'bench', 'lib', 'workloads.js'));

// perf answers each command on the ack fifo with "ack\n\0".
function perfCommand(command) {
  if (!ctlFifo) return;
  const ctl = fs.openSync(ctlFifo, 'w');
  fs.writeSync(ctl, `${command}\n`);
  fs.closeSync(ctl);
  const ack = fs.openSync(ackFifo, 'r');
  const reply = Buffer.alloc(16);
  fs.readSync(ack, reply, 0, reply.length, null);
  fs.closeSync(ack);
}

async function encodeOnce(workload, outPath) {
  const encoder = options
    ? new GIFEncoder(workload.width, workload.height, outPath, options)
    : new GIFEncoder(workload.width, workload.height, outPath);
  for (let f = 0; f < workload.frameCount; f++) encoder.addFrame(workload.frame(f));
  await encoder.finish();
}

async function main() {
  const workload = generateWorkload(workloadName);
  const outDir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-perf-stages-'));
  const outPath = path.join(outDir, `${workloadName}.gif`);
  try {
    for (let i = 0; i < 3; i++) await encodeOnce(workload, outPath);
    const walls = [];
    perfCommand('enable');
    const cpuStart = process.cpuUsage();
    const start = process.hrtime.bigint();
    for (let i = 0; i < encodes; i++) {
      const t0 = process.hrtime.bigint();
      await encodeOnce(workload, outPath);
      walls.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
    const wallMs = Number(process.hrtime.bigint() - start) / 1e6;
    const cpu = process.cpuUsage(cpuStart);
    perfCommand('disable');
    const sorted = [...walls].sort((a, b) => a - b);
    const result = {
      workload: workloadName,
      pid: process.pid,
      width: workload.width,
      height: workload.height,
      frames: workload.frameCount,
      encodes,
      gifBytes: fs.statSync(outPath).size,
      wallMsPerEncode: wallMs / encodes,
      wallMsMedian: sorted[Math.floor(sorted.length / 2)],
      userMsPerEncode: cpu.user / 1000 / encodes,
      systemMsPerEncode: cpu.system / 1000 / encodes,
      threadsVariable: process.env.VELMORA_GIF_NUM_THREADS ?? null,
      options,
    };
    fs.writeFileSync(resultFile, `${JSON.stringify(result)}\n`);
  } finally {
    fs.rmSync(outDir, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});

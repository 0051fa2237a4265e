'use strict';
// Jobs per second of examples/queue-worker.js: JOBS jobs of `medium` through
// BullMQ on a redis-server of its own, taken by one and then two worker
// processes on this machine, each run of each count from a fresh queue and
// fresh workers, the counts interleaved. Timed from enqueueing the first job
// to the last one's completion. Needs redis-server and the example's packages
// (npm ci --prefix examples/queue).
// Usage: node bench/queue.js [--runs N] [--jobs N] [--concurrency N] [--processes 1,2]
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseArgs } = require('node:util');
const { performance } = require('node:perf_hooks');
const { generateWorkload } = require('./lib/workloads');
const { median } = require('./lib/stats');
const { bullmq, startRedis, startWorker, stopWorker } = require('../test/queue/local-redis');

const { values: flags } = parseArgs({
  options: {
    runs: { type: 'string', default: '3' },
    jobs: { type: 'string', default: '60' },
    concurrency: { type: 'string', default: '4' },
    processes: { type: 'string', default: '1,2' },
  },
  strict: true,
});
const runs = Number(flags.runs);
const jobCount = Number(flags.jobs);
const concurrency = Number(flags.concurrency);
const processCounts = flags.processes.split(',').map(Number);

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const TICKS_PER_SECOND = 100; // Linux's USER_HZ

// CPU milliseconds a process has used so far, from /proc (Linux).
function cpuMsOf(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / TICKS_PER_SECOND; // utime, stime
}

async function timedBatch(Queue, redis, name, processes, input, workload, outDir) {
  const queue = new Queue(name, { connection: redis.connection });
  const workers = [];
  for (let i = 0; i < processes; i++) workers.push(await startWorker(redis, name, { concurrency }));
  const { width, height } = workload;
  const cpuBefore = workers.map((w) => cpuMsOf(w.child.pid));
  const start = performance.now();
  await queue.addBulk(Array.from({ length: jobCount }, (_, i) => ({
    name: 'encode', data: { input, width, height, fps: 25, output: path.join(outDir, `${name}-${i}.gif`) },
  })));
  let counts;
  do {
    await sleep(5);
    counts = await queue.getJobCounts('completed', 'failed');
  } while (counts.completed + counts.failed < jobCount);
  const ms = performance.now() - start;
  const cpuMs = workers.reduce((sum, w, i) => sum + cpuMsOf(w.child.pid) - cpuBefore[i], 0);
  await Promise.all(workers.map((w) => stopWorker(w)));
  await queue.obliterate({ force: true });
  await queue.close();
  if (counts.failed) throw new Error(`${counts.failed} jobs failed: ${workers.map((w) => w.errors).join('')}`);
  return { ms, cpuMs };
}

async function main() {
  const { Queue } = bullmq();
  const outDir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-queue-bench-'));
  const workload = generateWorkload('medium');
  const input = path.join(outDir, 'medium.rgba');
  fs.writeFileSync(input, workload.data);
  const redis = await startRedis();
  const times = Object.fromEntries(processCounts.map((p) => [p, []]));
  try {
    for (let r = 0; r < runs; r++) {
      for (const processes of processCounts) {
        const batch = await timedBatch(Queue, redis, `bench-${r}-${processes}`, processes, input, workload, outDir);
        times[processes].push(batch);
        process.stderr.write(`  ${processes} process(es), run ${r + 1}/${runs}: ${batch.ms.toFixed(0)} ms\n`);
        for (const name of fs.readdirSync(outDir)) if (name.endsWith('.gif')) fs.rmSync(path.join(outDir, name));
      }
    }
  } finally {
    await redis.stop();
    fs.rmSync(outDir, { recursive: true, force: true });
  }
  const cpus = os.cpus();
  console.log(`${jobCount} jobs of medium (800x600, 60 frames), concurrency ${concurrency} per process, ` +
    `${os.availableParallelism()} cores (${cpus.length ? cpus[0].model : 'unknown'}), Node.js ${process.version}, ` +
    `median of ${runs}`);
  console.log('| worker processes | wall ms | range ms | jobs/s | CPU ms per job | cores busy |');
  console.log('| ---: | ---: | ---: | ---: | ---: | ---: |');
  for (const processes of processCounts) {
    const walls = times[processes].map((b) => b.ms);
    const ms = median(walls);
    const cpuMs = median(times[processes].map((b) => b.cpuMs));
    const busy = median(times[processes].map((b) => b.cpuMs / b.ms));
    console.log(`| ${processes} | ${ms.toFixed(0)} | ${Math.min(...walls).toFixed(0)}-${Math.max(...walls).toFixed(0)} | ` +
      `${(jobCount / (ms / 1000)).toFixed(1)} | ${(cpuMs / jobCount).toFixed(0)} | ${busy.toFixed(1)} |`);
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});

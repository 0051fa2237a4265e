'use strict';
// A service that encodes GIFs for jobs taken from a BullMQ queue on Redis.
// Start as many of these processes as you like, on one machine or many that
// reach the same Redis and the same files: each takes the next job that is
// waiting. A job is plain JSON (the frames stay in a file, not in Redis):
//
//   { "input": "/data/clip.rgba", "width": 640, "height": 360,
//     "output": "/data/clip.gif", "fps": 25, "optimize": true }
//
// `input` holds raw RGBA frames one after another (what
// `ffmpeg -i clip.mp4 -f rawvideo -pix_fmt rgba clip.rgba` writes); the other
// keys are those of encode(): delay or fps, repeat, sampleFactor and the
// encoder options. The GIF is written beside `output` and renamed over it when
// complete, so a job that runs again after its worker died leaves no torn file.
//
// Usage: node examples/queue-worker.js [--redis URL] [--queue NAME]
//        [--concurrency N] [--lock-duration MS]
// BullMQ comes from examples/queue (npm ci --prefix examples/queue) or from
// your own project (npm install bullmq).
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { createRequire } = require('node:module');
const { parseArgs } = require('node:util');
const { encode } = require('..');

const { Worker } = createRequire(path.join(__dirname, 'queue', 'package.json'))('bullmq');

const FLAGS = {
  redis: { type: 'string', default: 'redis://127.0.0.1:6379' },
  queue: { type: 'string', default: 'gif-encode' },
  // Jobs this process encodes at once. Each holds its frames in memory; the
  // encoder shares the cores among them.
  concurrency: { type: 'string', default: '4' },
  // How long a job stays locked without its worker renewing the lock: a job
  // whose worker died is taken again by another about this long after.
  'lock-duration': { type: 'string', default: '30000' },
};

function flagsOf(args) {
  try {
    return parseArgs({ args, options: FLAGS, strict: true }).values;
  } catch (error) {
    console.error(error.message);
    process.exit(2);
  }
}

const flags = flagsOf(process.argv.slice(2));

function positive(name) {
  const value = Number(flags[name]);
  if (!Number.isInteger(value) || value < 1) {
    console.error(`--${name} must be a positive whole number, not ${flags[name]}`);
    process.exit(2);
  }
  return value;
}

// Input buffers kept from job to job (at most one per job running): reading
// 100 MB into a fresh buffer takes longer than encoding it (page faults), into
// a used one a fifth as long.
const spareBuffers = [];

function takeBuffer(size) {
  const fits = spareBuffers.findIndex((buffer) => buffer.length >= size);
  if (fits >= 0) return spareBuffers.splice(fits, 1)[0];
  if (spareBuffers.length > 0) spareBuffers.pop(); // too small: replaced by this one
  return Buffer.allocUnsafeSlow(size);
}

// The whole file in one buffer, read off the event loop (which renews the
// job's lock meanwhile).
async function readInput(file) {
  const handle = await fs.promises.open(file, 'r');
  try {
    const { size } = await handle.stat();
    const buffer = takeBuffer(size);
    let read = 0;
    while (read < size) {
      const { bytesRead } = await handle.read(buffer, read, size - read, read);
      if (bytesRead === 0) break;
      read += bytesRead;
    }
    return { buffer, pixels: buffer.subarray(0, read) };
  } finally {
    await handle.close();
  }
}

async function encodeJob({ input, output, width, height, ...settings }) {
  const frameBytes = width * height * 4;
  const { buffer, pixels } = await readInput(input);
  const partial = `${output}.${crypto.randomBytes(6).toString('hex')}.partial`;
  try {
    if (!(frameBytes > 0) || pixels.length === 0 || pixels.length % frameBytes !== 0) {
      throw new Error(`${input} holds ${pixels.length} bytes, not whole ${width}x${height} RGBA frames`);
    }
    const frames = [];
    for (let at = 0; at < pixels.length; at += frameBytes) frames.push(pixels.subarray(at, at + frameBytes));
    await encode(frames, { width, height, ...settings, path: partial });
    await fs.promises.rename(partial, output);
    return { output, frames: frames.length };
  } catch (error) {
    await fs.promises.rm(partial, { force: true });
    throw error;
  } finally {
    spareBuffers.push(buffer); // the encode has settled: its frames are free again
  }
}

const lockDuration = positive('lock-duration');
const url = new URL(flags.redis);
const worker = new Worker(flags.queue, (job) => encodeJob(job.data), {
  connection: {
    host: url.hostname,
    port: Number(url.port) || 6379,
    ...(url.password ? { password: decodeURIComponent(url.password) } : {}),
    maxRetriesPerRequest: null, // what BullMQ asks of a worker's connection
  },
  concurrency: positive('concurrency'),
  lockDuration,
  stalledInterval: lockDuration,
});

let ready = false;
let lastError = null;
worker.on('active', (job) => console.log(`job ${job.id} started`));
worker.on('completed', (job) => console.log(`job ${job.id} done: ${job.returnvalue.output}`));
worker.on('failed', (job, error) => console.error(`job ${job ? job.id : '?'} failed: ${error.message}`));
// The connection retries on its own; each new reason is said once.
worker.on('error', (error) => {
  if (error.message !== lastError) console.error(`worker: ${error.message}`);
  lastError = error.message;
});

// The first signal stops taking jobs and lets the running ones finish; a
// second one, or one before Redis was reached, ends the process at once.
let stopping = false;
const stop = () => {
  if (stopping || !ready) process.exit(1);
  stopping = true;
  worker.close().then(() => process.exit(0));
};
process.on('SIGINT', stop);
process.on('SIGTERM', stop);

worker.waitUntilReady().then(() => {
  ready = true;
  console.log(`ready: queue ${flags.queue} on ${url.host}`);
}, (error) => {
  console.error(`cannot reach Redis at ${url.host}: ${error.message}`);
  process.exit(1);
});

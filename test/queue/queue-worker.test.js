'use strict';
// examples/queue-worker.js against a real Redis: 60 jobs of the benchmark's
// `medium` animation taken by two worker processes, one of them killed while
// it holds jobs. Every GIF must be written, and be the bytes a direct encode
// of its job gives. Needs redis-server and the example's packages
// (scripts/queue-test.sh installs them).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { GifReader } = require('omggif');
const { encode, tempDir } = require('../js/fixtures');
const { generateWorkload } = require('../../bench/lib/workloads');
const { bullmq, startRedis, startWorker, stopWorker, until } = require('./local-redis');

const JOBS = 60;
const QUEUE = 'gif-encode-test';
// Short, so that a killed worker's jobs are taken again within seconds.
const LOCK_MS = 1000;
const SETTINGS = [{ fps: 25 }, { fps: 25, repeat: 0 }, { delay: 100 }, { fps: 10, sampleFactor: 30 }];

test('two queue workers encode 60 jobs, and a killed one loses none', async (t) => {
  const { Queue } = bullmq();
  const dir = tempDir(t);
  const medium = generateWorkload('medium');
  const input = path.join(dir, 'medium.rgba');
  fs.writeFileSync(input, medium.data);
  const { width, height } = medium;
  // What each job's GIF must be: a direct encode of the same frames and settings.
  const expected = await Promise.all(SETTINGS.map((settings) => encode(medium.frames, { width, height, ...settings })));
  for (const bytes of expected) {
    const gif = new GifReader(bytes);
    assert.deepEqual([gif.width, gif.height, gif.numFrames()], [width, height, medium.frameCount]);
    const pixels = Buffer.alloc(width * height * 4);
    for (let f = 0; f < gif.numFrames(); f++) gif.decodeAndBlitFrameRGBA(f, pixels);
  }

  const redis = await startRedis();
  const queue = new Queue(QUEUE, { connection: redis.connection });
  const workers = [];
  t.after(async () => {
    await Promise.all(workers.map((w) => stopWorker(w, 'SIGKILL')));
    await queue.close();
    await redis.stop();
  });
  for (let i = 0; i < 2; i++) workers.push(await startWorker(redis, QUEUE, { concurrency: 4, lockDuration: LOCK_MS }));
  const [doomed, survivor] = workers;

  const jobs = await queue.addBulk(Array.from({ length: JOBS }, (_, i) => ({
    name: 'encode',
    data: { input, width, height, output: path.join(dir, `job-${i}.gif`), ...SETTINGS[i % SETTINGS.length] },
  })));

  // Killed once it has finished a job and holds others: those stay locked
  // until their lock runs out and the survivor's stall check takes them back.
  await until(doomed, (w) => w.completed.length >= 1 && w.started.length - w.completed.length >= 2);
  await stopWorker(doomed, 'SIGKILL');
  const inFlight = doomed.started.filter((id) => !doomed.completed.includes(id));
  assert.ok(inFlight.length >= 2);

  const deadline = Date.now() + 120 * 1000;
  let counts;
  for (;;) {
    counts = await queue.getJobCounts('completed', 'failed', 'active', 'wait', 'delayed');
    if (counts.completed + counts.failed >= JOBS) break;
    assert.ok(Date.now() < deadline, `not done in time: ${JSON.stringify(counts)}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.deepEqual(counts, { completed: JOBS, failed: 0, active: 0, wait: 0, delayed: 0 });
  assert.equal(survivor.errors, '');

  // The jobs the killed worker held were run again, by the survivor.
  const retried = [];
  for (const id of inFlight) {
    const job = await queue.getJob(id);
    if (job.stalledCounter > 0) retried.push(id);
  }
  assert.ok(retried.length > 0, `none of jobs ${inFlight.join(', ')} was taken back from the killed worker`);
  for (const id of retried) assert.ok(survivor.completed.includes(id), `job ${id} was not completed by the survivor`);

  for (const [i, job] of jobs.entries()) {
    const written = fs.readFileSync(job.data.output);
    assert.ok(written.equals(expected[i % SETTINGS.length]), `job ${i} (${JSON.stringify(SETTINGS[i % SETTINGS.length])})`);
  }
  // Only the killed worker's unfinished files are left beside the GIFs.
  const others = fs.readdirSync(dir).filter((name) => !/^job-\d+\.gif$/.test(name) && name !== 'medium.rgba');
  assert.ok(others.every((name) => name.endsWith('.partial')), others.join(', '));
});

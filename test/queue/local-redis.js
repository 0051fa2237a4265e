'use strict';
// A throwaway Redis for the queue example: Debian's redis-server on
// 127.0.0.1, a free port, its own temporary folder, nothing saved; and the
// example's worker processes beside it. Used by the queue test and by
// bench/queue.js.
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { createRequire } = require('node:module');

const root = path.join(__dirname, '..', '..');
const workerScript = path.join(root, 'examples', 'queue-worker.js');
const exampleRequire = createRequire(path.join(root, 'examples', 'queue', 'package.json'));

// BullMQ as the example finds it; says how to install it when missing.
function bullmq() {
  try {
    return exampleRequire('bullmq');
  } catch (error) {
    throw new Error(`the queue example's packages are missing: npm ci --prefix examples/queue (${error.message})`);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Resolves once `pattern` appears in the child's output; rejects if it exits first.
function outputMatching(child, stream, pattern, what) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const onData = (chunk) => {
      seen += chunk;
      const match = pattern.exec(seen);
      if (!match) return;
      stream.off('data', onData);
      child.off('exit', onExit);
      resolve(match);
    };
    const onExit = (code, signal) => reject(new Error(`${what} exited (${signal || code}) before it was ready:\n${seen}`));
    stream.on('data', onData);
    child.once('exit', onExit);
  });
}

async function startRedis() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-redis-'));
  const port = await freePort();
  const server = spawn('redis-server', [
    '--bind', '127.0.0.1', '--port', String(port), '--dir', dir,
    '--save', '', '--appendonly', 'no', '--daemonize', 'no', '--loglevel', 'notice',
  ], { stdio: ['ignore', 'pipe', 'pipe'] });
  server.stdout.setEncoding('utf8');
  const spawned = new Promise((resolve, reject) => {
    server.once('spawn', resolve);
    server.once('error', (error) => reject(new Error(error.code === 'ENOENT'
      ? 'redis-server is not on PATH (apt-get install redis-server)' : error.message)));
  });
  try {
    await spawned;
    await outputMatching(server, server.stdout, /Ready to accept connections/, 'redis-server');
  } catch (error) {
    server.kill('SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
    throw error;
  }
  return {
    url: `redis://127.0.0.1:${port}`,
    connection: { host: '127.0.0.1', port },
    async stop() {
      if (server.exitCode === null && server.signalCode === null) {
        const exited = new Promise((resolve) => server.once('exit', resolve));
        server.kill('SIGTERM');
        await exited;
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// One worker process of the example, with its output lines parsed: the ids of
// the jobs it started and completed. Resolves once it is ready.
async function startWorker(redis, queue, { concurrency = 4, lockDuration = 30000 } = {}) {
  const child = spawn(process.execPath, [workerScript, '--redis', redis.url, '--queue', queue,
    '--concurrency', String(concurrency), '--lock-duration', String(lockDuration)],
  { stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  const worker = { child, started: [], completed: [], errors: '', exited: null };
  worker.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  child.stderr.on('data', (chunk) => { worker.errors += chunk; });
  let partial = '';
  child.stdout.on('data', (chunk) => {
    const lines = (partial + chunk).split('\n');
    partial = lines.pop();
    for (const line of lines) {
      const started = /^job (\S+) started$/.exec(line);
      const done = /^job (\S+) done: /.exec(line);
      if (started) worker.started.push(started[1]);
      if (done) worker.completed.push(done[1]);
    }
    child.emit('lines');
  });
  await outputMatching(child, child.stdout, /^ready: /m, 'the queue worker');
  return worker;
}

// Resolves once `done(worker)` holds, checked after each line it prints;
// rejects if it exits first.
function until(worker, done) {
  return new Promise((resolve, reject) => {
    const check = () => {
      if (!done(worker)) return;
      worker.child.off('lines', check);
      resolve();
    };
    worker.child.on('lines', check);
    worker.exited.then(({ code, signal }) => reject(new Error(`the worker exited (${signal || code}):\n${worker.errors}`)));
    check();
  });
}

// Ends a worker and waits for it; SIGKILL leaves its jobs locked, as a crash does.
async function stopWorker(worker, signal = 'SIGTERM') {
  if (worker.child.exitCode === null && worker.child.signalCode === null) worker.child.kill(signal);
  return worker.exited;
}

module.exports = { bullmq, startRedis, startWorker, stopWorker, until };

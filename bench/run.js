'use strict';

// Side-by-side benchmark: every encoder on every workload, each run in a fresh
// child process, rounds interleaved so that drift of the machine spreads over
// all encoders alike. Usage: node bench/run.js [--quick] [--runs N]
// [--workloads a,b] [--encoders x,y] [--keep] [names...]; bare names select
// workloads or encoders, and `throughput` the finishes-per-second comparison
// (bench/lib/throughput.js; part of the full run), `abort` the abort latency
// and fixed cost of each option (bench/lib/abort.js; part of the full run,
// with all workers and with one). --concurrency instead runs
// our finishes side by side (bench/lib/concurrency.js), --runs fresh
// processes of it. `long-clip [--frames N] [names...]` instead runs the long
// clip through velmora-gif and its peers (bench/lib/long-clip.js, opt-in).
// With medium or hd and a stream encoder selected, the stream is also timed
// against finish() in one process (bench/lib/stream-speed.js), the figure
// of the stream's goal.

const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync, execFileSync } = require('child_process');
const {
  WORKLOADS, CACHED_KINDS, generateWorkload, changedPixelFraction, hasFfmpeg, cachedSourcePath, ensureCachedSource,
} = require('./lib/workloads');
const { hasChromium } = require('./lib/recording');
const { ENCODERS } = require('./lib/encoders');
const { summariseCell } = require('./lib/stats');
const { tables, renderText, renderMarkdown } = require('./lib/report');
const { SAMPLE_INTERVAL_MS } = require('./lib/memory');
const concurrency = require('./lib/concurrency');
const throughput = require('./lib/throughput');
const abortLatency = require('./lib/abort');
const goals = require('./lib/goals');
const longClip = require('./lib/long-clip');
const streamSpeed = require('./lib/stream-speed');

const CHILD = path.join(__dirname, 'lib', 'child.js');
const CONCURRENCY_CHILD = path.join(__dirname, 'lib', 'concurrency.js');
const THROUGHPUT_CHILD = path.join(__dirname, 'lib', 'throughput.js');
const THROUGHPUT = 'throughput';
const ABORT_CHILD = path.join(__dirname, 'lib', 'abort.js');
const ABORT = 'abort';
const STREAM_SPEED_CHILD = path.join(__dirname, 'lib', 'stream-speed.js');
const RESULTS_DIR = path.join(__dirname, 'results');
const THREAD_VARIABLES = ['VELMORA_GIF_NUM_THREADS', 'VELMORA_GIF_THREADS'];
const DEFAULT_RUNS = 3;
const QUICK = { runs: 1, workloads: ['small', 'medium', 'alpha'] };
const CHILD_TIMEOUT_MS = 5 * 60 * 1000;
// A cell whose run takes longer than this gets no further runs, so that one
// pathological pairing (a palette per frame of pure noise) cannot take the
// whole time budget; its figures then come from fewer runs, as the table says.
const SLOW_CELL_MS = 60 * 1000;

function parseArgs(argv) {
  const options = {
    runs: null, quick: false, keep: false, concurrency: false, throughput: false, abort: false,
    workloads: [], encoders: [], explicitEncoders: false,
  };
  const list = (value) => value.split(',').filter(Boolean);
  for (let i = 0; i < argv.length; i++) {
    const [flag, inline] = argv[i].split('=', 2);
    const value = () => (inline !== undefined ? inline : argv[++i]);
    if (flag === '--quick') options.quick = true;
    else if (flag === '--keep') options.keep = true;
    else if (flag === '--concurrency') options.concurrency = true;
    else if (flag === '--runs') options.runs = Number(value());
    else if (flag === '--workloads') options.workloads.push(...list(value()));
    else if (flag === '--encoders') options.encoders.push(...list(value()));
    else if (flag === THROUGHPUT) options.throughput = true;
    else if (flag === ABORT) options.abort = true;
    else if (flag in WORKLOADS) options.workloads.push(flag);
    else if (flag in ENCODERS) options.encoders.push(flag);
    else throw new Error(`unknown argument "${argv[i]}"; workloads: ${Object.keys(WORKLOADS).join(', ')}, ` +
      `${THROUGHPUT}, ${ABORT}; encoders: ${Object.keys(ENCODERS).join(', ')}`);
  }
  if (options.workloads.includes(THROUGHPUT)) options.throughput = true;
  options.workloads = options.workloads.filter((w) => w !== THROUGHPUT);
  const throughputOnly = (options.throughput || options.abort) && options.workloads.length === 0;
  for (const w of options.workloads) if (!(w in WORKLOADS)) throw new Error(`unknown workload "${w}"`);
  for (const e of options.encoders) if (!(e in ENCODERS)) throw new Error(`unknown encoder "${e}"`);
  if (options.runs !== null && !(Number.isInteger(options.runs) && options.runs >= 1)) {
    throw new Error('--runs needs a positive whole number');
  }
  // No workload named: the full set, with the throughput comparison, or the
  // quick set without it.
  if (options.workloads.length === 0 && !throughputOnly) {
    options.workloads = options.quick ? QUICK.workloads : Object.keys(WORKLOADS);
    if (!options.quick && options.encoders.length === 0) options.throughput = options.abort = true;
  }
  options.explicitEncoders = options.encoders.length > 0;
  if (!options.explicitEncoders) options.encoders = Object.keys(ENCODERS);
  // The floor is the first column of every row, and our default run is what
  // the speed-ups divide by: both are measured whatever else is selected.
  for (const needed of ['ours', 'floor']) {
    if (!options.encoders.includes(needed)) options.encoders.unshift(needed);
  }
  options.encoders = Object.keys(ENCODERS).filter((e) => options.encoders.includes(e));
  options.runs = options.runs ?? (options.quick ? QUICK.runs : DEFAULT_RUNS);
  return options;
}

function childEnv(encoder) {
  const env = { ...process.env };
  for (const name of THREAD_VARIABLES) delete env[name];
  if (encoder.threads) env[THREAD_VARIABLES[0]] = String(encoder.threads);
  return env;
}

function runChild(args, encoder, script = CHILD) {
  const child = spawnSync(process.execPath, ['--expose-gc', script, JSON.stringify(args)], {
    env: childEnv(encoder),
    encoding: 'utf8',
    timeout: CHILD_TIMEOUT_MS,
    maxBuffer: 64 * 1024 * 1024,
  });
  const line = (child.stdout || '').split('\n').find((l) => l.startsWith('RESULT '));
  if (line) return JSON.parse(line.slice('RESULT '.length));
  if (child.error) return { error: `child: ${child.error.code || child.error.message}` };
  const why = child.signal ? `signal ${child.signal}` : `exit ${child.status}`;
  const tail = (child.stderr || '').trim().split('\n').slice(-1)[0] || '';
  return { error: `child ${why}${tail ? `: ${tail.slice(0, 120)}` : ''}` };
}

function gitCommit() {
  try {
    const cwd = path.join(__dirname, '..');
    const head = execFileSync('git', ['rev-parse', '--short', 'HEAD'], { cwd, encoding: 'utf8' }).trim();
    const dirty = execFileSync('git', ['status', '--porcelain'], { cwd, encoding: 'utf8' }).trim() !== '';
    return dirty ? `${head} (with local changes)` : head;
  } catch {
    return null;
  }
}

function machine() {
  const cpus = os.cpus();
  return {
    cores: os.availableParallelism ? os.availableParallelism() : cpus.length,
    cpu: cpus.length ? cpus[0].model : 'unknown',
    node: process.version,
    platform: `${os.platform()} ${os.arch()}`,
  };
}

function describeWorkload(name) {
  const w = generateWorkload(name, { contiguous: false });
  return {
    size: `${w.width}x${w.height}x${w.frameCount}`,
    inputBytes: w.inputBytes,
    changedFraction: changedPixelFraction(w.frames),
    width: w.width,
    height: w.height,
    frameCount: w.frameCount,
  };
}

function main() {
  if (process.argv[2] === 'long-clip') {
    runLongClip(process.argv.slice(3));
    return;
  }
  let options;
  try {
    options = parseArgs(process.argv.slice(2));
  } catch (err) {
    process.stderr.write(`${err.message}\n`);
    process.exit(2);
  }
  const started = new Date();
  const info = { started: started.toISOString(), commit: gitCommit(), machine: machine(), runs: options.runs };
  if (options.concurrency) {
    runConcurrency(info, options);
    return;
  }
  const outDir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-bench-'));
  options.workloads = withCachedSources(options.workloads, info);
  process.stderr.write(`benchmark: ${options.workloads.join(', ')}${options.throughput ? `, ${THROUGHPUT}` : ''} x ` +
    `${options.encoders.join(', ')}, ${options.runs} run(s) each, ${info.machine.cores} cores, commit ${info.commit}\n`);

  const results = [];
  for (const workloadName of options.workloads) {
    const workload = describeWorkload(workloadName);
    const runs = Object.fromEntries(options.encoders.map((e) => [e, []]));
    for (let r = 0; r < options.runs; r++) {
      for (const encoderName of options.encoders) {
        const encoder = ENCODERS[encoderName];
        const previous = runs[encoderName];
        if (previous.some((p) => p.error || p.wallMs > SLOW_CELL_MS)) continue;
        const skip = !options.explicitEncoders && encoder.notByDefault && encoder.notByDefault[workloadName];
        if (skip) {
          if (r === 0) previous.push({ error: skip });
          continue;
        }
        const args = { workload: workloadName, encoder: encoderName, outDir, quality: r === 0, keep: options.keep };
        const result = runChild(args, encoder);
        runs[encoderName].push(result);
        const shown = result.error ? result.error : `${result.wallMs.toFixed(1)} ms`;
        process.stderr.write(`  ${workloadName} ${encoderName} run ${r + 1}/${options.runs}: ${shown}\n`);
      }
    }
    const cells = Object.fromEntries(options.encoders.map((e) => [e, summariseCell(workload, runs[e], options.runs)]));
    results.push({ workload: workloadName, ...workload, cells });
    // Written after every workload, so an interrupted run keeps what it measured.
    writeResults(info, options, results, null);
  }
  const throughputSummary = options.throughput ? runThroughput(options, outDir) : null;
  if (options.abort) info.abort = runAbort(options);
  info.streamSpeed = runStreamSpeed(options, outDir);
  writeResults(info, options, results, throughputSummary);
  if (!options.keep) fs.rmSync(outDir, { recursive: true, force: true });

  process.stdout.write(`\n${heading(info, options)}\n\n${allTables(info, results, throughputSummary).map(renderText).join('\n\n')}\n`);
  const stamp = info.started.replace(/[:.]/g, '-');
  process.stdout.write(`\nwritten: bench/results/${stamp}.{json,md} and bench/results/latest.{json,md}\n`);
}

// The workloads read from the cache are made there once (not timed): by
// ffmpeg, and the recording by Chromium with ffmpeg. Without either program,
// or when the capture fails, those workloads are left out, and the run says so.
function withCachedSources(workloads, info) {
  const cached = workloads.filter((w) => CACHED_KINDS.includes(WORKLOADS[w].kind));
  if (cached.length === 0) return workloads;
  const skip = (names, why) => {
    process.stderr.write(`${why}: skipping ${names.join(', ')}\n`);
    info.skipped = { workloads: names, why };
    return workloads.filter((w) => !names.includes(w));
  };
  if (!hasFfmpeg()) return skip(cached, 'ffmpeg not found (apt-get install ffmpeg)');
  const recorded = cached.filter((w) => WORKLOADS[w].kind === 'recording');
  for (const w of cached.filter((n) => !recorded.includes(n))) ensureCachedSource(w);
  // A recording already in the cache needs no Chromium.
  const uncaptured = recorded.filter((w) => !fs.existsSync(cachedSourcePath(w)));
  if (uncaptured.length && !hasChromium()) return skip(uncaptured, 'chromium not found (apt-get install chromium)');
  try {
    for (const w of recorded) ensureCachedSource(w);
  } catch (error) {
    return skip(recorded, error.message.slice(0, 200));
  }
  return workloads;
}

// Our finishes and gifenc's workers in turn, then ours one at a time with all
// workers and with one; each run a fresh process.
function runThroughput(options, outDir) {
  const results = [];
  const sides = [
    ['ours', ENCODERS.ours], ['gifenc', ENCODERS.ours], ['alone', ENCODERS.ours], ['alone', { threads: 1 }],
  ];
  for (let r = 0; r < options.runs; r++) {
    for (const [side, encoder] of sides) {
      const result = runChild({ side, outDir }, encoder, THROUGHPUT_CHILD);
      const label = encoder.threads ? `${side} (${encoder.threads} worker)` : side;
      const shown = result.error ? result.error.split('\n')[0] : result.wallMs === undefined ? 'done'
        : `${result.wallMs.toFixed(1)} ms`;
      process.stderr.write(`  ${THROUGHPUT} ${label} run ${r + 1}/${options.runs}: ${shown}\n`);
      if (!result.error) results.push(result);
    }
  }
  return { ...throughput.summarise(results), runs: results };
}

// The stream against finish() in one process, per workload, each run a fresh
// process; null when no stream encoder or neither workload is selected.
function runStreamSpeed(options, outDir) {
  const workloads = streamSpeed.WORKLOADS.filter((w) => options.workloads.includes(w));
  const selected = streamSpeed.PAIRS.some(([stream]) => options.encoders.includes(stream));
  if (workloads.length === 0 || !selected) return null;
  const results = [];
  for (let r = 0; r < options.runs; r++) {
    for (const workload of workloads) {
      const result = runChild({ workload, outDir }, ENCODERS.ours, STREAM_SPEED_CHILD);
      process.stderr.write(`  stream against finish ${workload} run ${r + 1}/${options.runs}: ` +
        `${result.error ? result.error.split('\n')[0] : 'done'}\n`);
      if (!result.error) results.push(result);
    }
  }
  return results.length ? streamSpeed.summarise(results) : null;
}

// The abort latencies with all workers and with one, each run a fresh process.
function runAbort(options) {
  return [null, 1].map((threads) => {
    const results = [];
    for (let r = 0; r < options.runs; r++) {
      const result = runChild({}, { threads }, ABORT_CHILD);
      process.stderr.write(`  ${ABORT} ${threads ? `${threads} worker` : 'all workers'} run ${r + 1}/${options.runs}: ` +
        `${result.error ? result.error.split('\n')[0] : 'done'}\n`);
      if (!result.error) results.push(result);
    }
    return abortLatency.summarise(results, threads);
  }).filter(Boolean);
}

// Main table, summary, throughput and its stat latencies, abort latency, then the goals.
function allTables(info, results, throughputSummary) {
  const { main: mainTable, summary } = tables(results, ENCODERS);
  const list = [];
  if (results.length) list.push(mainTable, summary);
  if (throughputSummary) {
    const t = throughput.tables(throughputSummary);
    list.push(t.main);
    if (t.cpu) list.push(t.cpu);
    if (t.latency) list.push(t.latency);
  }
  for (const summary of info.abort || []) list.push(abortLatency.table(summary));
  if (info.streamSpeed) list.push(streamSpeed.table(info.streamSpeed));
  const goalRows = goals.evaluate(results, throughputSummary, info.skipped, info.streamSpeed, info.abort);
  if (goalRows.length) list.push(goals.table(goalRows));
  return list;
}

function runLongClip(argv) {
  const options = { resultsDir: RESULTS_DIR, only: null };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--frames') options.frames = Number(argv[++i]);
    else if (argv[i] in longClip.RUNNERS) (options.only ??= []).push(argv[i]);
    else {
      process.stderr.write(`unknown argument "${argv[i]}"; long-clip takes --frames N and ${Object.keys(longClip.RUNNERS).join(', ')}\n`);
      process.exit(2);
    }
  }
  if (options.frames !== undefined && !(Number.isInteger(options.frames) && options.frames >= 1)) {
    process.stderr.write('--frames needs a positive whole number\n');
    process.exit(2);
  }
  const info = { started: new Date().toISOString(), commit: gitCommit(), machine: machine() };
  longClip.run(info, options).catch((error) => {
    process.stderr.write(`long clip: ${error.message}\n`);
    process.exitCode = 1;
  });
}

// Each run is a fresh process; its figures are pooled with the others'.
function runConcurrency(info, options) {
  process.stderr.write(`concurrency: ${options.runs} process(es), ${info.machine.cores} cores, commit ${info.commit}\n`);
  const results = [];
  for (let r = 0; r < options.runs; r++) {
    const result = runChild({}, ENCODERS.ours, CONCURRENCY_CHILD);
    if (result.error) {
      process.stderr.write(`  run ${r + 1}: ${result.error}\n`);
      process.exit(1);
    }
    results.push(result);
    process.stderr.write(`  run ${r + 1}/${options.runs} done\n`);
  }
  const summary = concurrency.summarise(results);
  const text = concurrency.render(summary, options.runs);
  process.stdout.write(`\n${info.started}, commit ${info.commit}, ${info.machine.cores} cores\n${text}\n`);
  fs.mkdirSync(RESULTS_DIR, { recursive: true });
  const stamp = info.started.replace(/[:.]/g, '-');
  for (const base of [`concurrency-${stamp}`, 'concurrency-latest']) {
    fs.writeFileSync(path.join(RESULTS_DIR, `${base}.json`), `${JSON.stringify({ ...info, summary, results }, null, 2)}\n`);
    fs.writeFileSync(path.join(RESULTS_DIR, `${base}.txt`), `${text}\n`);
  }
}

function heading(info, options) {
  return `${info.started}, commit ${info.commit}, ${info.machine.cores} cores (${info.machine.cpu}), ` +
    `Node.js ${info.machine.node}, median of ${options.runs} run(s)`;
}

function writeResults(info, options, results, throughputSummary) {
  fs.mkdirSync(RESULTS_DIR, { recursive: true });
  const stamp = info.started.replace(/[:.]/g, '-');
  const goalRows = goals.evaluate(results, throughputSummary, info.skipped, info.streamSpeed, info.abort);
  const json = JSON.stringify({
    ...info, rssSampleIntervalMs: SAMPLE_INTERVAL_MS, results, throughput: throughputSummary, goals: goalRows,
  }, null, 2);
  const markdown = `${heading(info, options)}\n\n${allTables(info, results, throughputSummary).map(renderMarkdown).join('\n\n')}\n`;
  for (const base of [stamp, 'latest']) {
    fs.writeFileSync(path.join(RESULTS_DIR, `${base}.json`), `${json}\n`);
    fs.writeFileSync(path.join(RESULTS_DIR, `${base}.md`), markdown);
  }
}

main();

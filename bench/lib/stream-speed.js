'use strict';

// The stream against finish() with the same options, in one process: after
// one encode of each (not counted: the first use of Node's stream code and
// of the pool costs a few milliseconds that a long-running program pays
// once), ROUNDS rounds of one encode each, the order swapped every round so
// that drift of the machine falls on both alike. Each round gives a ratio of
// frames per second (finish wall / stream wall); the figure is the median of
// the ratios of all runs. Run as a child with {"workload": name}, it prints
// one line "RESULT <json>"; run.js summarises the children.

const fs = require('fs');
const os = require('os');
const path = require('path');
const { performance } = require('perf_hooks');
const { generateWorkload } = require('./workloads');

const WORKLOADS = ['medium', 'hd'];
// [stream, finish with the same options], as the encoders of encoders.js.
const PAIRS = [['ours-stream', 'ours'], ['ours-stream-best', 'ours-quality-optimize']];
const ROUNDS = 5;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[sorted.length >> 1] : null;
};

async function measure({ workload: name, outDir }) {
  const { ENCODERS } = require('./encoders');
  const workload = generateWorkload(name, { contiguous: true });
  const out = path.join(outDir || os.tmpdir(), `stream-speed-${process.pid}.gif`);
  const time = async (encoder) => {
    const start = performance.now();
    await ENCODERS[encoder].encode(workload, out);
    return performance.now() - start;
  };
  const pairs = [];
  for (const [stream, finish] of PAIRS) {
    await time(finish);
    await time(stream);
    const streamMs = [];
    const finishMs = [];
    for (let r = 0; r < ROUNDS; r++) {
      if (r % 2) {
        streamMs.push(await time(stream));
        finishMs.push(await time(finish));
      } else {
        finishMs.push(await time(finish));
        streamMs.push(await time(stream));
      }
    }
    pairs.push({ stream, finish, streamMs, finishMs });
  }
  fs.rmSync(out, { force: true });
  return { workload: name, pairs };
}

// Per workload and pair: the median of every round's ratio and the median walls.
function summarise(results) {
  const rows = [];
  for (const name of WORKLOADS) {
    const runs = results.filter((r) => r.workload === name);
    if (runs.length === 0) continue;
    for (const [stream, finish] of PAIRS) {
      const pairs = runs.map((r) => r.pairs.find((p) => p.stream === stream));
      const streamMs = pairs.flatMap((p) => p.streamMs);
      const finishMs = pairs.flatMap((p) => p.finishMs);
      const ratios = streamMs.map((ms, i) => finishMs[i] / ms);
      rows.push({
        workload: name, stream, finish, rounds: ratios.length, ratio: median(ratios),
        ratioRange: [Math.min(...ratios), Math.max(...ratios)], streamMs: median(streamMs), finishMs: median(finishMs),
      });
    }
  }
  return { runs: results.length, roundsPerRun: ROUNDS, rows };
}

function table(summary) {
  const f1 = (v) => v.toFixed(1);
  const f2 = (v) => `${v.toFixed(2)}x`;
  return {
    headers: ['stream against finish() in one process', 'workload', 'rounds', 'stream ms', 'finish ms',
      'fps ratio (median)', 'range'],
    rows: summary.rows.map((r) => [`${r.stream} / ${r.finish}`, r.workload, String(r.rounds), f1(r.streamMs),
      f1(r.finishMs), f2(r.ratio), `${f2(r.ratioRange[0])}-${f2(r.ratioRange[1])}`]),
  };
}

if (require.main === module) {
  measure(JSON.parse(process.argv[2] || '{}'))
    .then((result) => process.stdout.write(`RESULT ${JSON.stringify(result)}\n`))
    .catch((err) => process.stdout.write(`RESULT ${JSON.stringify({ error: err.stack || err.message })}\n`));
}

module.exports = { summarise, table, WORKLOADS, PAIRS };

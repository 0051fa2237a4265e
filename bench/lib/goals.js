'use strict';

// The team's goals, checked against the figures of one run: each row is a
// goal on one workload, its figure, and whether it was met. A figure that is
// missing (a cell that failed or was not run, an option that left the file
// as it was at the defaults) is "not measured", with the reason.

const OPTIMIZE_SIZE_WORKLOADS = ['small', 'medium', 'hd'];
const QUALITY_WORKLOADS = ['testsrc2', 'mandelbrot', 'medium', 'hd'];
const ALL_SPEED_WORKLOADS = ['medium', 'hd'];
const CPU_WORKLOADS = ['small', 'medium', 'hd'];
const STREAM_WORKLOADS = ['medium', 'hd'];

const KIB = 1024;
const WHY_CHARS = 80;

// A cell with figures, or the reason it has none.
function usable(result, name) {
  const cell = result && result.cells[name];
  if (!cell) return { why: `${name} not run` };
  if (cell.error) return { why: `${name}: ${cell.error}`.slice(0, WHY_CHARS) };
  if (cell.sameAsDefault) return { why: `${name} wrote the same file as ours at defaults` };
  return { cell };
}

// One row from the cells it needs: `figure` turns them into [value, text],
// `met` judges the value.
function row(goal, workload, results, names, figure, met) {
  const result = results.find((r) => r.workload === workload);
  if (!result) return { goal, workload, figure: `${workload} not run`, met: null };
  const cells = [];
  for (const name of names) {
    const { cell, why } = usable(result, name);
    if (!cell) return { goal, workload, figure: why, met: null };
    cells.push(cell);
  }
  const [value, text] = figure(...cells);
  if (value === null || value === undefined || Number.isNaN(value)) {
    return { goal, workload, figure: 'n/a', met: null };
  }
  return { goal, workload, figure: text, value, met: met(value) };
}

const x = (v, digits = 2) => `${v.toFixed(digits)}x`;

function sizeRatio(a, b) {
  if (a.outputBytes === null || b.outputBytes === null) return [null, ''];
  const v = a.outputBytes / b.outputBytes;
  return [v, `${x(v, 3)} (${(a.outputBytes / KIB).toFixed(1)} / ${(b.outputBytes / KIB).toFixed(1)} KiB)`];
}

function psnrMargin(ours, peer) {
  if (ours.psnr === null || peer.psnr === null) return [null, ''];
  const d = ours.psnr - peer.psnr;
  return [d, `${ours.psnr.toFixed(2)} vs ${peer.psnr.toFixed(2)} dB (${d >= 0 ? '+' : ''}${d.toFixed(2)})`];
}

function throughputRow(throughput) {
  const goal = "throughput: >= 6x gifenc's finishes per second";
  const workload = `throughput (${throughput.workload})`;
  if (throughput.ratio === null) return { goal, workload, figure: 'a side failed', met: null };
  const { ours, gifenc } = throughput;
  return {
    goal,
    workload,
    figure: `${x(throughput.ratio)} (${ours.finishesPerSecond.toFixed(1)} / ${gifenc.finishesPerSecond.toFixed(1)} per s)`,
    value: throughput.ratio,
    met: throughput.ratio >= 6,
  };
}

// Rows for the workloads that were run, and for those left out for a reason
// (`skipped`: their names and why); the throughput row when it was run.
function evaluate(results, throughput, skipped = null) {
  const ran = results.map((r) => r.workload);
  const left = skipped ? skipped.workloads : [];
  const workloads = [...ran, ...left];
  const rows = [];
  for (const w of workloads) {
    rows.push(row('optimize: file size <= gifsicle -O3 of our default output', w, results,
      ['ours-optimize', 'gifsicle'], sizeRatio, (v) => v <= 1));
  }
  for (const w of OPTIMIZE_SIZE_WORKLOADS) {
    rows.push(row("optimize: file size <= sharp's", w, results, ['ours-optimize', 'sharp'], sizeRatio, (v) => v <= 1));
  }
  for (const w of workloads) {
    rows.push(row('optimize: encode time <= 1.15x ours without it', w, results, ['ours-optimize', 'ours'],
      (o, d) => [o.wallMs / d.wallMs, `${x(o.wallMs / d.wallMs, 3)} (${o.wallMs.toFixed(1)} / ${d.wallMs.toFixed(1)} ms)`],
      (v) => v <= 1.15));
  }
  for (const w of QUALITY_WORKLOADS) {
    rows.push(row("quality: mean PSNR >= gifski's", w, results, ['ours-quality', 'gifski'], psnrMargin, (v) => v >= 0));
    rows.push(row('quality: mean PSNR >= ffmpeg dither=none', w, results, ['ours-quality', 'ffmpeg-nodither'],
      psnrMargin, (v) => v >= 0));
    rows.push(row("quality: >= 5x the speed of ffmpeg (the faster of its two rows)", w, results,
      ['ours-quality', 'ffmpeg', 'ffmpeg-nodither'],
      (q, a, b) => {
        const peerMs = Math.min(a.wallMs, b.wallMs);
        return [peerMs / q.wallMs, `${x(peerMs / q.wallMs, 1)} (${peerMs.toFixed(1)} / ${q.wallMs.toFixed(1)} ms)`];
      },
      (v) => v >= 5));
  }
  for (const w of ALL_SPEED_WORKLOADS) {
    rows.push(row('all options: >= 10x faster than gifenc (one palette)', w, results, ['ours-all', 'gifenc-global'],
      (a, g) => [g.wallMs / a.wallMs, `${x(g.wallMs / a.wallMs, 1)} (${g.wallMs.toFixed(1)} / ${a.wallMs.toFixed(1)} ms)`],
      (v) => v >= 10));
  }
  for (const w of CPU_WORKLOADS) {
    rows.push(row("CPU per encode <= 0.2x gifenc's (one palette)", w, results, ['ours', 'gifenc-global'],
      (o, g) => (o.cpuMs === null || g.cpuMs === null ? [null, '']
        : [o.cpuMs / g.cpuMs, `${x(o.cpuMs / g.cpuMs)} (${o.cpuMs.toFixed(0)} / ${g.cpuMs.toFixed(0)} ms)`]),
      (v) => v <= 0.2));
  }
  for (const w of STREAM_WORKLOADS) {
    for (const [stream, finish] of [['ours-stream', 'ours'], ['ours-stream-best', 'ours-quality-optimize']]) {
      rows.push(row(`stream: >= 0.9x the frames per second of finish() with the same options (${stream})`, w, results,
        [stream, finish],
        (s, f) => [f.wallMs / s.wallMs, `${x(f.wallMs / s.wallMs)} (${s.wallMs.toFixed(1)} / ${f.wallMs.toFixed(1)} ms)`],
        (v) => v >= 0.9));
    }
  }
  // The WebAssembly fallback in Node.js, each run a process's first finish.
  for (const w of ALL_SPEED_WORKLOADS) {
    for (const [wasm, native, most] of [['ours-wasm', 'ours', 3], ['ours-wasm-t1', 'ours-t1', 2]]) {
      rows.push(row(`wasm in Node.js: wall time <= ${most}x the native addon's (${wasm} / ${native})`, w, results, [wasm, native],
        (a, n) => [a.wallMs / n.wallMs, `${x(a.wallMs / n.wallMs, 1)} (${a.wallMs.toFixed(1)} / ${n.wallMs.toFixed(1)} ms)`],
        (v) => v <= most));
    }
  }
  if (throughput) rows.push(throughputRow(throughput));
  return rows
    .filter((r) => r.workload.startsWith('throughput') || workloads.includes(r.workload))
    .map((r) => (left.includes(r.workload) ? { ...r, figure: `${r.workload} not run: ${skipped.why}` } : r));
}

function table(rows) {
  const verdict = (met) => (met === null ? 'not measured' : met ? 'met' : 'not met');
  return {
    headers: ['goal', 'workload', 'figure', 'met'],
    rows: rows.map((r) => [r.goal, r.workload, r.figure, verdict(r.met)]),
  };
}

module.exports = { evaluate, table };

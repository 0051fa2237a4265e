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

const LOSSY_WORKLOADS = ['testsrc2', 'mandelbrot', 'grain'];
// Screen content: the drawn one and the recording of Chromium.
const SCREEN_WORKLOADS = ['screen', 'recording'];
const BUDGET_WORKLOADS = ['testsrc2', 'mandelbrot', 'grain', ...SCREEN_WORKLOADS];
// Smaller by at least this share for at most this PSNR lost, against optimize.
const LOSSY_GOALS = [{ smaller: 0.2, lost: 1 }, { smaller: 0.35, lost: 2.5 }];

const { LOSSY_LEVELS, BUDGET_SHARES } = require('./encoders');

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

// Per lossy level of a workload: how much smaller than optimize and how many
// dB lost, or nothing where a cell has no figure.
function lossyFigures(results, workload) {
  const result = results.find((r) => r.workload === workload);
  const base = result && usable(result, 'ours-optimize').cell;
  if (!base || base.psnr === null || base.psnr === undefined) return [];
  return LOSSY_LEVELS.flatMap((level) => {
    const cell = usable(result, `ours-lossy-${level}`).cell;
    if (!cell || cell.psnr === null || cell.psnr === undefined) return [];
    return [{ level, smaller: 1 - cell.outputBytes / base.outputBytes, lost: base.psnr - cell.psnr }];
  });
}

const lossyText = (f) => `${f.level}: ${(100 * f.smaller).toFixed(1)}% smaller, ${f.lost.toFixed(2)} dB`;

// A lossy goal on one workload: met when some level meets it; the figure
// names the lowest that does, or every level's when none does.
function lossyRow(goal, results, workload) {
  const name = `lossy: a level >= ${100 * goal.smaller}% smaller than optimize for <= ${goal.lost} dB`;
  const figures = lossyFigures(results, workload);
  if (figures.length === 0) return { goal: name, workload, figure: 'optimize or lossy rows not measured', met: null };
  const meeting = figures.find((f) => f.smaller >= goal.smaller && f.lost <= goal.lost);
  return { goal: name, workload, figure: meeting ? lossyText(meeting) : figures.map(lossyText).join('; '), met: Boolean(meeting) };
}

// Screen content at the lowest level that meets the first lossy goal on
// every lossy workload.
function screenRow(results, workload) {
  const goal = LOSSY_GOALS[0];
  const name = `lossy: <= 1 dB lost on screen content at the first level meeting ${100 * goal.smaller}% / ${goal.lost} dB`;
  const perWorkload = LOSSY_WORKLOADS.map((w) => lossyFigures(results, w));
  const level = LOSSY_LEVELS.find((l) => perWorkload.every((figures) =>
    figures.some((f) => f.level === l && f.smaller >= goal.smaller && f.lost <= goal.lost)));
  const screen = lossyFigures(results, workload);
  if (screen.length === 0) return { goal: name, workload, figure: 'not measured', met: null };
  const at = level === undefined ? screen[0] : screen.find((f) => f.level === level);
  const which = level === undefined ? `no level meets it everywhere; at the lowest, ${lossyText(at)}` : lossyText(at);
  return { goal: name, workload, figure: which, value: at.lost, met: level === undefined ? null : at.lost <= 1 };
}

// maxBytes: the file within 90-100% of the budget (a share of optimize's
// file), in at most 4x the time of the optimize encode.
function budgetRows(results, workload) {
  return BUDGET_SHARES.map((share) => row(`maxBytes ${share}% of optimize's: 90-100% of it, in <= 4x the time`, workload,
    results, [`ours-fit-${share}`, 'ours-optimize'], (fit, base) => {
      const budget = Math.floor((base.outputBytes * share) / 100);
      const used = fit.outputBytes / budget;
      const time = fit.wallMs / base.wallMs;
      return [used >= 0.9 && used <= 1 && time <= 4 ? 1 : 0,
        `${(100 * used).toFixed(1)}% of ${(budget / KIB).toFixed(1)} KiB, ${x(time)} (${fit.wallMs.toFixed(0)} / ${base.wallMs.toFixed(0)} ms)`];
    }, (v) => v === 1));
}

// The throughput rows: finishes per second against gifenc's, the CPU per
// finish of that batch against one finish on one worker, and the stat latency
// of the same process meanwhile.
function throughputRows(throughput) {
  const workload = `throughput (${throughput.workload})`;
  const { ours, gifenc, oneWorker, stat } = throughput;
  // figure() is called only when there is a value.
  const measured = (goal, value, figure, met) => (value === null || value === undefined
    ? { goal, workload, figure: 'a side failed', met: null }
    : { goal, workload, figure: figure(value), value, met: met(value) });
  return [
    measured("throughput: >= 6.5x gifenc's finishes per second", throughput.ratio,
      (v) => `${x(v)} (${ours.finishesPerSecond.toFixed(1)} / ${gifenc.finishesPerSecond.toFixed(1)} per s)`,
      (v) => v >= 6.5),
    measured('throughput: CPU per finish <= 1.1x one finish on one worker', throughput.loadedCpuRatio,
      (v) => `${x(v)} (${ours.cpuMsPerFinish.toFixed(1)} / ${oneWorker.cpuMsPerFinish.toFixed(1)} ms)`,
      (v) => v <= 1.1),
    measured('throughput: fs.promises.stat p99 < 10 ms meanwhile', stat?.during?.p99,
      (v) => `${v.toFixed(1)} ms`, (v) => v < 10),
  ];
}

// An abort lands within 50 ms with every option set, in whatever phase the
// finish was: one row per worker setting, the worst latency of them all.
function abortRows(summaries) {
  return summaries.map(({ workload, threads, rows }) => {
    const worst = rows.reduce((a, b) => (b.worstMs > a.worstMs ? b : a));
    return {
      goal: 'abort: lands within 50 ms in every phase, whatever the options',
      workload: `abort (${workload}, ${threads ? `${threads} worker${threads > 1 ? 's' : ''}` : 'all workers'})`,
      figure: `worst ${worst.worstMs.toFixed(1)} ms (${worst.name})`,
      value: worst.worstMs,
      met: worst.worstMs <= 50,
    };
  });
}

// Rows for the workloads that were run, and for those left out for a reason
// (`skipped`: their names and why); the throughput and abort rows when they
// were run.
function evaluate(results, throughput, skipped = null, streamSpeed = null, abort = null) {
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
  for (const w of workloads) {
    rows.push(row('optimize: size <= gifsicle -O3 of our optimize output + 1%', w, results,
      ['ours-optimize', 'gifsicle-optimize'], sizeRatio, (v) => v <= 1.01));
  }
  for (const w of workloads) {
    // The time mark tightens to 1.05x where optimize saves under 1%.
    rows.push(row('optimize: time <= 1.3x ours without it (1.05x where it saves under 1%)', w, results,
      ['ours-optimize', 'ours'],
      (o, d) => {
        const saved = o.outputBytes !== null && d.outputBytes ? 1 - o.outputBytes / d.outputBytes : 0;
        const v = o.wallMs / d.wallMs / (saved < 0.01 ? 1.05 : 1.3);
        return [v, `${x(o.wallMs / d.wallMs, 3)} for ${(saved * 100).toFixed(1)}% smaller (${o.wallMs.toFixed(1)} / ${d.wallMs.toFixed(1)} ms)`];
      },
      (v) => v <= 1));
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
  // Timed in one process (bench/lib/stream-speed.js), not from the cells:
  // a fresh process's one encode also pays the first use of Node's streams.
  for (const w of STREAM_WORKLOADS) {
    for (const [stream, finish] of [['ours-stream', 'ours'], ['ours-stream-best', 'ours-quality-optimize']]) {
      const goal = `stream: >= 0.9x the frames per second of finish() with the same options, in one process (${stream})`;
      const found = streamSpeed && streamSpeed.rows.find((r) => r.workload === w && r.stream === stream);
      if (!found) {
        rows.push({ goal, workload: w, figure: 'not run (needs medium or hd and a stream encoder)', met: null });
        continue;
      }
      rows.push({
        goal, workload: w, met: found.ratio >= 0.9,
        figure: `${x(found.ratio)} (${found.streamMs.toFixed(1)} / ${found.finishMs.toFixed(1)} ms, ` +
          `median of ${found.rounds})`,
      });
    }
  }
  for (const w of LOSSY_WORKLOADS) for (const goal of LOSSY_GOALS) rows.push(lossyRow(goal, results, w));
  for (const w of SCREEN_WORKLOADS) rows.push(screenRow(results, w));
  // What velmora-gif writes by default: the stream with its own defaults.
  for (const w of SCREEN_WORKLOADS) {
    rows.push(row("the tool's default: PSNR >= ffmpeg palettegen/paletteuse and size <= ffmpeg's", w, results,
      ['ours-stream-best', 'ffmpeg'], (ours, peer) => {
        const [margin, psnr] = psnrMargin(ours, peer);
        const [size, bytes] = sizeRatio(ours, peer);
        return [margin === null || size === null ? null : Number(margin >= 0 && size <= 1), `${psnr}, size ${bytes}`];
      }, (v) => v === 1));
  }
  for (const w of BUDGET_WORKLOADS) rows.push(...budgetRows(results, w));
  // The WebAssembly fallback in Node.js, each run a process's first finish.
  for (const w of ALL_SPEED_WORKLOADS) {
    for (const [wasm, native, most] of [['ours-wasm', 'ours', 3], ['ours-wasm-t1', 'ours-t1', 2]]) {
      rows.push(row(`wasm in Node.js: wall time <= ${most}x the native addon's (${wasm} / ${native})`, w, results, [wasm, native],
        (a, n) => [a.wallMs / n.wallMs, `${x(a.wallMs / n.wallMs, 1)} (${a.wallMs.toFixed(1)} / ${n.wallMs.toFixed(1)} ms)`],
        (v) => v <= most));
    }
  }
  if (throughput) rows.push(...throughputRows(throughput));
  if (abort) rows.push(...abortRows(abort));
  return rows
    .filter((r) => /^(throughput|abort) /.test(r.workload) || workloads.includes(r.workload))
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

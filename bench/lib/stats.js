'use strict';

// Turns the runs of each cell into the figures of the table.

// Median of the known values; null when none is known.
function median(values) {
  const known = values.filter((v) => v !== null && v !== undefined);
  if (known.length === 0) return null;
  const sorted = known.sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

// `runs` holds the child results of one workload and encoder; a cell with any
// failed run reports the first failure instead of figures.
function summariseCell(workload, runs, plannedRuns) {
  const failed = runs.find((r) => r.error);
  if (failed) return { error: failed.error, runs: runs.length };
  const note = runs.length < plannedRuns ? `${runs.length} of ${plannedRuns} runs: too slow for more` : '';
  const wallMs = median(runs.map((r) => r.wallMs));
  const megapixels = (workload.width * workload.height * workload.frameCount) / 1e6;
  const first = runs[0];
  return {
    runs: runs.length,
    note,
    wallMs,
    wallMsAll: runs.map((r) => r.wallMs),
    megapixelsPerSecond: megapixels / (wallMs / 1000),
    cpuMs: median(runs.map((r) => r.cpuMs)),
    peakRss: median(runs.map((r) => r.peakRss)),
    aboveBaselineRss: median(runs.map((r) => r.aboveBaselineRss)),
    baselineRss: median(runs.map((r) => r.baselineRss)),
    peakSources: [...new Set(runs.map((r) => r.peakSource).filter(Boolean))],
    timerDelayMs: runs.every((r) => r.timerDelayMs === null) ? null : Math.max(...runs.map((r) => r.timerDelayMs ?? 0)),
    outputBytes: first.outputBytes ?? null,
    psnr: first.psnr ?? null,
    qualityError: first.qualityError ?? null,
    sameAsDefault: first.sameAsDefault ?? null,
    inputBytes: first.inputBytes,
  };
}

// Our default run against each peer of the same workload: how many times
// faster we are (peer time / our time), so above 1 means we win.
function speedUps(cells, encoders) {
  const ours = cells.ours;
  const result = {};
  for (const [name, cell] of Object.entries(cells)) {
    if (!encoders[name].peer) continue;
    result[name] = ours && !ours.error && !cell.error ? cell.wallMs / ours.wallMs : null;
  }
  return result;
}

function fastestPeer(cells, encoders) {
  let best = null;
  for (const [name, cell] of Object.entries(cells)) {
    if (!encoders[name].peer || cell.error) continue;
    if (!best || cell.wallMs < cells[best].wallMs) best = name;
  }
  return best;
}

module.exports = { median, summariseCell, speedUps, fastestPeer };

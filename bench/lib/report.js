'use strict';

// The same tables for the terminal and for Markdown.

const { speedUps, fastestPeer } = require('./stats');

const MB = 1024 * 1024;
const NA = 'n/a';
const NOTE_CHARS = 70;

const fixed = (digits) => (v) => (v === null || v === undefined ? NA : v.toFixed(digits));
const ms = fixed(1);
const ratio = (v) => (v === null || v === undefined ? NA : `${v.toFixed(1)}x`);
const mebibytes = (v) => (v === null || v === undefined ? NA : (v / MB).toFixed(1));
const kibibytes = (v) => (v === null || v === undefined ? NA : (v / 1024).toFixed(0));

function cellRow(workloadName, encoderName, encoders, cells, ups) {
  const cell = cells[encoderName];
  const floor = cells.floor && !cells.floor.error ? cells.floor.wallMs : null;
  const label = encoders[encoderName].label;
  if (cell.error) {
    // The whole text is in the JSON; the table keeps its first words.
    return [workloadName, label, ms(floor), NA, NA, NA, NA, NA, NA, NA, NA, NA, NA, cell.error.slice(0, NOTE_CHARS)];
  }
  const psnr = cell.psnr === null ? (cell.qualityError || NA) : cell.psnr.toFixed(2);
  const notes = [cell.note, cell.sameAsDefault ? 'same file as ours at defaults' : ''].filter(Boolean);
  // Against gifsicle -O3 of our optimize output, where it was run.
  const mark = cells['gifsicle-optimize'];
  const againstMark = mark && !mark.error && mark.outputBytes && cell.outputBytes !== null
    ? `${(cell.outputBytes / mark.outputBytes).toFixed(3)}x` : '';
  return [
    workloadName,
    label,
    ms(floor),
    ms(cell.wallMs),
    ms(cell.cpuMs),
    fixed(1)(cell.megapixelsPerSecond),
    mebibytes(cell.peakRss),
    mebibytes(cell.aboveBaselineRss),
    kibibytes(cell.outputBytes),
    againstMark,
    psnr,
    ms(cell.timerDelayMs),
    encoderName in ups ? ratio(ups[encoderName]) : '',
    notes.join('; '),
  ];
}

const MAIN_HEADERS = [
  'workload', 'encoder', 'floor ms', 'wall ms', 'CPU ms', 'MP/s', 'peak RSS MiB', 'above base MiB',
  'output KiB', 'vs gifsicle -O3', 'PSNR dB', 'max JS delay ms', 'ours faster by', 'note',
];

const SUMMARY_HEADERS = [
  'workload', 'changed px', 'input MiB', 'ours / floor', 'fastest peer', 'ours vs fastest',
  '1 worker ms', '2 workers ms', 'all ms', '2 workers vs fastest', 'CPU vs gifenc', 'above base / input',
];

function summaryRow(result, encoders) {
  const { cells } = result;
  const ok = (name) => (cells[name] && !cells[name].error ? cells[name] : null);
  const ours = ok('ours');
  const floor = ok('floor');
  const best = fastestPeer(cells, encoders);
  const bestMs = best ? cells[best].wallMs : null;
  const twoWorkers = ok('ours-t2');
  const gifenc = ok('gifenc-global');
  const timeRatio = (a, b) => (a && b ? a / b : null);
  const cpuRatio = ours && gifenc ? timeRatio(ours.cpuMs, gifenc.cpuMs) : null;
  return [
    result.workload,
    `${(result.changedFraction * 100).toFixed(1)}%`,
    mebibytes(result.inputBytes),
    ratio(timeRatio(ours && ours.wallMs, floor && floor.wallMs)),
    best ? encoders[best].label : NA,
    ratio(timeRatio(bestMs, ours && ours.wallMs)),
    ms(ok('ours-t1') && ok('ours-t1').wallMs),
    ms(twoWorkers && twoWorkers.wallMs),
    ms(ours && ours.wallMs),
    ratio(timeRatio(bestMs, twoWorkers && twoWorkers.wallMs)),
    cpuRatio === null ? NA : `${cpuRatio.toFixed(2)}x`,
    ours ? (ours.aboveBaselineRss / result.inputBytes).toFixed(2) : NA,
  ];
}

function dropEmptyColumns(headers, rows) {
  const keep = headers.map((_, i) => rows.some((r) => r[i] !== ''));
  return {
    headers: headers.filter((_, i) => keep[i]),
    rows: rows.map((r) => r.filter((_, i) => keep[i])),
  };
}

function tables(results, encoders) {
  const mainRows = [];
  for (const result of results) {
    const ups = speedUps(result.cells, encoders);
    for (const name of Object.keys(result.cells)) {
      mainRows.push(cellRow(result.workload, name, encoders, result.cells, ups));
    }
  }
  return {
    main: dropEmptyColumns(MAIN_HEADERS, mainRows),
    summary: { headers: SUMMARY_HEADERS, rows: results.map((r) => summaryRow(r, encoders)) },
  };
}

const isNumeric = (s) => /^[0-9.]+x?$/.test(s) || s === NA;

function renderText({ headers, rows }) {
  const widths = headers.map((h, i) => Math.max(h.length, ...rows.map((r) => r[i].length)));
  const line = (cells) => cells
    .map((c, i) => (isNumeric(c) && i > 1 ? c.padStart(widths[i]) : c.padEnd(widths[i])))
    .join('  ')
    .trimEnd();
  return [line(headers), widths.map((w) => '-'.repeat(w)).join('  '), ...rows.map(line)].join('\n');
}

function renderMarkdown({ headers, rows }) {
  const line = (cells) => `| ${cells.join(' | ')} |`;
  const align = headers.map((_, i) => (i > 1 ? '---:' : '---'));
  return [line(headers), line(align), ...rows.map(line)].join('\n');
}

module.exports = { tables, renderText, renderMarkdown };

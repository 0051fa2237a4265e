'use strict';
// Where velmora-gif's GIF goes, never half written: a temporary file in the
// target's folder, synced and renamed over the target only once complete,
// and removed on any failure or interruption. And the progress bar.
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { InputError, systemReason } = require('./cli-input');

// Checked before any input is read, so a typo in the folder costs nothing.
function checkOutputFolder(output) {
  const folder = path.dirname(path.resolve(output));
  let stat;
  try {
    stat = fs.statSync(folder);
  } catch (error) {
    if (error.code === 'ENOENT') throw new InputError(`the output folder ${path.dirname(output)} does not exist`);
    throw new InputError(`cannot use the output folder ${path.dirname(output)}: ${systemReason(error)}`);
  }
  if (!stat.isDirectory()) throw new InputError(`the output folder ${path.dirname(output)} is not a folder`);
  if (fs.statSync(output, { throwIfNoEntry: false })?.isDirectory()) {
    throw new InputError(`${output} is a folder: give the GIF's file name (-o ${path.join(output, 'out.gif')})`);
  }
}

// The temporary file beside `output` (beside the file a symbolic link points
// to, so the link stays), with the mode of the file it replaces.
function openTarget(output) {
  let target = path.resolve(output);
  let mode = 0o666;
  try {
    target = fs.realpathSync(target);
    mode = fs.statSync(target).mode & 0o7777;
  } catch {
    // No file there yet: a new one, with the umask's mode.
  }
  const temporary = path.join(path.dirname(target),
    `.${path.basename(target)}.${process.pid}-${crypto.randomBytes(4).toString('hex')}.tmp`);
  let fd;
  try {
    fd = fs.openSync(temporary, 'wx', mode);
  } catch (error) {
    throw new InputError(`cannot write in the folder of ${output}: ${systemReason(error)}`);
  }
  // flush: the data is synced to the disk before the file is closed.
  const stream = fs.createWriteStream(null, { fd, flush: true });
  return {
    temporary,
    stream,
    async commit() {
      if (!stream.closed) await new Promise((resolve, reject) => stream.once('close', resolve).once('error', reject));
      fs.renameSync(temporary, target);
    },
    // Synchronous, so a second Ctrl-C on the way out still removes it; an
    // open descriptor does not keep a removed name.
    discard() {
      stream.destroy();
      fs.rmSync(temporary, { force: true });
    },
  };
}

const clock = (ms) => {
  const total = Math.round(ms / 1000);
  const hours = Math.floor(total / 3600);
  const rest = `${Math.floor((total % 3600) / 60)}`.padStart(hours ? 2 : 1, '0') + `:${`${total % 60}`.padStart(2, '0')}`;
  return hours ? `${hours}:${rest}` : rest;
};

// One line on a terminal for the whole job: frames read, then encoded and
// written; with the time so far, and the rest estimated where the frame count
// is known. Redrawn at most every 100 ms. Off: every call does nothing.
function progressBar(stream, enabled, now = Date.now) {
  const started = now();
  let total = null;
  let read = 0;
  let written = 0;
  let drawnAt = 0;
  let drawn = false;
  const line = () => {
    const elapsed = now() - started;
    if (!total) return `read ${read} frames, written ${written}  ${clock(elapsed)}`;
    const shownTotal = Math.max(total, read);
    const fraction = Math.min(1, (read + written) / (2 * shownTotal));
    const width = 24;
    const filled = Math.round(fraction * width);
    const rest = fraction > 0.01 && elapsed > 1000 ? `, about ${clock((elapsed * (1 - fraction)) / fraction)} left` : '';
    return `[${'#'.repeat(filled)}${'-'.repeat(width - filled)}] ${String(Math.floor(fraction * 100)).padStart(3)}%  ` +
      `read ${read}/${shownTotal}, written ${written}  ${clock(elapsed)}${rest}`;
  };
  const draw = (force) => {
    if (!enabled || (!force && now() - drawnAt < 100)) return;
    drawnAt = now();
    drawn = true;
    stream.write(`\r\x1b[K${line()}`);
  };
  return {
    setTotal(count) {
      total = count;
    },
    frameRead() {
      read++;
      draw(false);
    },
    written(count) {
      written = Math.max(written, count);
      draw(false);
    },
    // The bar drawn up to date and its line ended, before `text` (if any).
    finish(text) {
      if (!enabled) return;
      if (drawn) {
        draw(true);
        stream.write('\n');
      }
      if (text) stream.write(`${text}\n`);
    },
  };
}

module.exports = { checkOutputFolder, openTarget, progressBar, clock };

'use strict';
// Headless Chromium as the tests and the benchmark start it: a temporary
// profile, no network chatter of its own, and a process group of its own, so
// that close() ends its helper processes with it and then removes the profile.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// `args` come after the common flags (a URL, a window size); `stdio` as spawn
// takes it; the profile is made in `scratch`. `exited` settles with the exit
// code or signal, or the spawn error.
function launchChromium(args, { stdio = 'ignore', scratch = os.tmpdir() } = {}) {
  const profile = fs.mkdtempSync(path.join(scratch, 'velmora-chromium-'));
  const all = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`, ...args];
  if (process.getuid?.() === 0) all.unshift('--no-sandbox');
  const browser = spawn('chromium', all, { stdio, detached: true });
  const exited = new Promise((resolve) => {
    browser.once('exit', (code, signal) => resolve(code ?? signal));
    browser.once('error', (error) => resolve(error.code || error.message));
  });
  async function close() {
    try {
      process.kill(-browser.pid);
    } catch {
      // Gone already, or never started.
    }
    await exited;
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
  return { browser, exited, close };
}

module.exports = { launchChromium };

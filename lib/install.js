#!/usr/bin/env node
'use strict';
// `velmora-gif-build` (or `node node_modules/velmora-gif-encoder/lib/install.js`):
// builds the addon from source into build/Release of the installed package,
// which the loader then takes before any prebuilt binary. The package has no
// install script, so this never runs by itself: it is for platforms without
// a prebuilt binary (and for whoever wants their own build). A user's install
// has no cmake-js (it is a development dependency), so the pinned versions
// from package.json are installed for this one build into build/cmake-js-tool.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { loadAddon } = require('./load');

const root = path.join(__dirname, '..');
const sourceBuild = path.join(root, 'build', 'Release', 'velmora_gif_encoder.node');

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit', ...options });
  if (result.error) throw result.error;
  if (result.status !== 0) process.exit(result.status ?? 1);
}

// npm's own script: the npm that runs this (npx, npm exec), else the one
// installed beside this Node.js (pnpm exec, or a plain `node .../install.js`).
function npmCliScript() {
  const running = process.env.npm_execpath;
  if (running && /npm-cli\.js$/.test(running)) return running;
  const beside = process.platform === 'win32'
    ? path.join(path.dirname(process.execPath), 'node_modules', 'npm', 'bin', 'npm-cli.js')
    : path.join(path.dirname(process.execPath), '..', 'lib', 'node_modules', 'npm', 'bin', 'npm-cli.js');
  return fs.existsSync(beside) ? beside : null;
}

function cmakeJs() {
  const bin = 'cmake-js/bin/cmake-js';
  try {
    return require.resolve(bin, { paths: [root] });
  } catch {
    const { devDependencies } = require(path.join(root, 'package.json'));
    const prefix = path.join(root, 'build', 'cmake-js-tool');
    const specs = ['cmake-js', 'node-api-headers'].map((name) => `${name}@${devDependencies[name]}`);
    console.log(`velmora-gif-encoder: building from source; installing ${specs.join(' ')} for the build`);
    fs.mkdirSync(prefix, { recursive: true });
    const npmCli = npmCliScript();
    const [command, first] = npmCli ? [process.execPath, [npmCli]] : ['npm', []];
    const args = [...first, 'install', '--prefix', prefix, '--no-save', '--no-package-lock',
      '--no-audit', '--no-fund', '--ignore-scripts', '--omit=dev', ...specs];
    // Without npm's script, npm is npm.cmd on Windows, which only a shell starts.
    const shell = !npmCli && process.platform === 'win32';
    run(command, shell ? args.map((arg) => `"${arg}"`) : args, { shell });
    return path.join(prefix, 'node_modules', bin);
  }
}

// An earlier source build is rebuilt (incrementally), so it never goes stale.
run(process.execPath, [cmakeJs(), 'compile', '--log-level', 'warn']);
const { file } = loadAddon(root);
if (file !== sourceBuild) {
  console.error(`velmora-gif-encoder: the build did not load; ${file} loads instead`);
  process.exit(1);
}
console.log(`velmora-gif-encoder: built and loaded ${file}`);

'use strict';
// The install step of the package. A fitting prebuilt binary that loads means
// nothing to do; otherwise (another platform, musl, a glibc older than the
// binary needs, `npm install --build-from-source`) the addon is built from
// source with cmake-js, as `npm run build` does. A user's install has no
// cmake-js (it is a development dependency), so the pinned versions from
// package.json are installed for this one build into build/cmake-js-tool.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { loadAddon } = require('./load');

const root = path.join(__dirname, '..');
const sourceBuild = path.join(root, 'build', 'Release', 'velmora_gif_encoder.node');

function run(command, args) {
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit' });
  if (result.error) throw result.error;
  if (result.status !== 0) process.exit(result.status ?? 1);
}

function prebuiltLoads() {
  try {
    loadAddon(root);
    return true;
  } catch {
    return false;
  }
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
    // npm_execpath is the npm that runs this install, when it is npm.
    const npmCli = process.env.npm_execpath;
    const [command, first] = npmCli && /npm-cli\.js$/.test(npmCli) ? [process.execPath, [npmCli]] : ['npm', []];
    run(command, [...first, 'install', '--prefix', prefix, '--no-save', '--no-package-lock',
      '--no-audit', '--no-fund', '--ignore-scripts', '--omit=dev', ...specs]);
    return path.join(prefix, 'node_modules', bin);
  }
}

const fromSource = process.env.npm_config_build_from_source === 'true';
// An earlier source build is rebuilt (incrementally), so it never goes stale.
if (!fromSource && !fs.existsSync(sourceBuild) && prebuiltLoads()) process.exit(0);
run(process.execPath, [cmakeJs(), 'compile', '--log-level', 'warn']);

'use strict';
// Finds and loads the native addon of this package: a build made on this
// machine (build/Release, from `npm install` without a fitting prebuilt
// binary, or in a clone of the repository) first, then the prebuilt binary
// for this platform from prebuilds/. The install step (lib/install.js) uses
// the same list to decide whether it must build from source.
const fs = require('node:fs');
const path = require('node:path');

const FILE = 'velmora_gif_encoder.node';
const FIX = 'npm rebuild velmora-gif-encoder';

// The prebuilt binaries are for glibc; musl (Alpine) builds from source.
function isGlibc() {
  if (process.platform !== 'linux') return false;
  const report = typeof process.report?.getReport === 'function' ? process.report.getReport() : null;
  return Boolean(report?.header?.glibcVersionRuntime);
}

// The prebuilds/ folder name for this process, or null when none is made for it.
function prebuildTarget() {
  if (!isGlibc()) return null;
  if (process.arch === 'x64') return 'linux-x64';
  if (process.arch === 'arm64') return 'linux-arm64';
  // The armv7 binary uses VFPv3 hard-float: not for armv6 builds of Node.js.
  if (process.arch === 'arm' && Number(process.config?.variables?.arm_version) >= 7) return 'linux-arm';
  return null;
}

function candidates(root) {
  const list = [path.join(root, 'build', 'Release', FILE)];
  const target = prebuildTarget();
  if (target) list.push(path.join(root, 'prebuilds', target, FILE));
  return list;
}

function platformName() {
  const libc = process.platform === 'linux' ? (isGlibc() ? ', glibc' : ', not glibc') : '';
  return `${process.platform}-${process.arch}${libc}`;
}

// Loads the first candidate that exists. Returns the module and its file;
// throws an Error (code MODULE_NOT_FOUND) that says what is missing and how
// to build it.
function loadAddon(root) {
  const problems = [];
  for (const file of candidates(root)) {
    if (!fs.existsSync(file)) continue;
    try {
      return { addon: require(file), file };
    } catch (error) {
      problems.push(`${file} did not load: ${error.message}`);
    }
  }
  const looked = candidates(root).map((file) => `  ${file}`).join('\n');
  const found = problems.length ? `\n${problems.join('\n')}` : '';
  const error = new Error(
    `velmora-gif-encoder: no native addon for ${platformName()} that loads. ` +
      `Prebuilt binaries exist for linux-x64, linux-arm64 and linux-arm (armv7) with glibc; ` +
      `looked for:\n${looked}${found}\n` +
      `Build it from source with \`${FIX}\` (needs cmake and a C++20 compiler, e.g. apt-get install -y cmake g++).`,
  );
  error.code = 'MODULE_NOT_FOUND';
  throw error;
}

module.exports = { loadAddon, candidates, prebuildTarget };

'use strict';
// Finds and loads the native addon of this package: a build made on this
// machine (build/Release, from `velmora-gif-build` or in a clone of the
// repository) first, then the prebuilt binary for this platform from
// prebuilds/, and where none of them loads, the WebAssembly build
// (prebuilds/wasm32/, wasm/load.js). Nothing runs at install time: this
// choice is made at require.
const fs = require('node:fs');
const path = require('node:path');
const { loadWasmAddon, wasmFile } = require('../wasm/load');

const FILE = 'velmora_gif_encoder.node';
const FIX = 'npx velmora-gif-build';

// prebuilds/ folder names by platform, processor and, on Linux, C library.
const TARGETS = {
  'linux-x64-glibc': 'linux-x64',
  'linux-arm64-glibc': 'linux-arm64',
  'linux-arm-glibc': 'linux-arm',
  'linux-x64-musl': 'linux-x64-musl',
  'linux-arm64-musl': 'linux-arm64-musl',
  'win32-x64': 'win32-x64',
  'darwin-x64': 'darwin-x64',
  'darwin-arm64': 'darwin-arm64',
};

// glibc reports its version in the process report; musl (Alpine) does not.
// Deno says which C library it was built for, and makes the report need
// --allow-sys.
function isGlibc() {
  if (process.platform !== 'linux') return false;
  if (typeof globalThis.Deno?.build?.env === 'string') return globalThis.Deno.build.env === 'gnu';
  const report = typeof process.report?.getReport === 'function' ? process.report.getReport() : null;
  return Boolean(report?.header?.glibcVersionRuntime);
}

function thisProcess() {
  return {
    platform: process.platform,
    arch: process.arch,
    glibc: isGlibc(),
    armVersion: Number(process.config?.variables?.arm_version),
  };
}

// The prebuilds/ folder name for a process, or null when none is made for it.
function targetFor({ platform, arch, glibc, armVersion }) {
  // The armv7 binary uses VFPv3 hard-float: not for armv6 builds of Node.js.
  if (arch === 'arm' && !(armVersion >= 7)) return null;
  const libc = platform === 'linux' ? (glibc ? '-glibc' : '-musl') : '';
  return TARGETS[`${platform}-${arch}${libc}`] ?? null;
}

function prebuildTarget() {
  return targetFor(thisProcess());
}

// The native files, in order; the WebAssembly module comes after them.
function candidates(root) {
  const list = [path.join(root, 'build', 'Release', FILE)];
  const target = prebuildTarget();
  if (target) list.push(path.join(root, 'prebuilds', target, FILE));
  return list;
}

function platformName() {
  const { platform, arch, glibc } = thisProcess();
  return `${platform}-${arch}${platform === 'linux' ? (glibc ? ', glibc' : ', musl') : ''}`;
}

// Loads the first candidate that exists and loads, else the WebAssembly
// module. Returns the module and its file; throws an Error (code
// MODULE_NOT_FOUND) that says what is missing and how to build it.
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
  const wasm = wasmFile(root);
  if (fs.existsSync(wasm)) {
    try {
      return { addon: loadWasmAddon(root), file: wasm };
    } catch (error) {
      problems.push(`${wasm} did not load: ${error.message}`);
    }
  }
  const looked = [...candidates(root), wasm].map((file) => `  ${file}`).join('\n');
  const found = problems.length ? `\n${problems.join('\n')}` : '';
  const error = new Error(
    `velmora-gif-encoder: no native addon for ${platformName()} that loads. ` +
      `Prebuilt binaries exist for ${Object.values(TARGETS).join(', ')}; ` +
      `looked for:\n${looked}${found}\n` +
      `Build it from source with \`${FIX}\` in the project that installed velmora-gif-encoder ` +
      `(needs cmake and a C++20 compiler, e.g. apt-get install -y cmake g++, apk add cmake g++ make).`,
  );
  error.code = 'MODULE_NOT_FOUND';
  throw error;
}

module.exports = { loadAddon, candidates, prebuildTarget, targetFor, FIX };

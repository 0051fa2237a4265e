'use strict';
// velmora-gif: PNG files or raw RGBA frames on standard input in, one
// animated GIF out. The encoder's settings are flags, one row each of SETTINGS.
const fs = require('node:fs');
const { parseArgs } = require('node:util');

const NAME = 'velmora-gif';

// One row per encoder setting: the flag, what it accepts (a whole number in a
// range, one of some words, or nothing: a switch), and where it goes: a
// GIFEncoder method, a constructor option, or each frame's addFrame option.
// A row whose method the encoder does not have is left out of the flags, so
// nothing is accepted and ignored.
const SETTINGS = [
  { flag: 'fps', short: 'r', min: 1, max: 65535, method: 'setFrameRate',
    help: 'frames per second, 1 to 65535 (default 25)' },
  { flag: 'repeat', min: 0, max: 65535, method: 'setRepeat',
    help: 'repeat N times after the first play; 0 plays once (default: loop forever)' },
  { flag: 'sample-factor', short: 's', min: 1, max: 4294967295, method: 'setSampleFactor',
    help: 'palette training step, 1 (finest) to 4294967295 (default 10)' },
  { flag: 'delay', short: 'd', min: 0, max: 655350, frameOption: 'delay',
    help: 'milliseconds each frame shows, 0 to 655350 (instead of --fps)' },
  { flag: 'transparency', choices: ['first', 'exact'], option: 'transparency',
    help: "'exact': each frame shows only its own pixels (default 'first')" },
  { flag: 'alpha-threshold', min: 0, max: 255, option: 'alphaThreshold',
    help: "alpha below it is transparent with --transparency exact (default 128)" },
  { flag: 'optimize', option: 'optimize', help: 'frames after the first store only what changed' },
  { flag: 'quantizer', choices: ['neuquant', 'quality'], option: 'quantizer',
    help: "'quality': a palette from every pixel (default 'neuquant')" },
  { flag: 'colors', short: 'c', min: 2, max: 256, option: 'colors', help: 'largest palette size, 2 to 256 (default 256)' },
  { flag: 'dither', choices: ['none', 'ordered', 'floyd-steinberg'], option: 'dither',
    help: "'ordered' or 'floyd-steinberg' (default 'none')" },
];

const isSwitch = (row) => row.min === undefined && row.choices === undefined;

class UsageError extends Error {}

function settingsOf(GIFEncoder) {
  return SETTINGS.filter((row) => !row.method || typeof GIFEncoder.prototype[row.method] === 'function');
}

function usage(settings) {
  const rows = [
    ['-o, --output FILE', 'the GIF to write (required)'],
    ['--size WxH', 'frame size of raw RGBA input (e.g. 640x360); with PNG input, checks it'],
    ...settings.map((row) => [`${row.short ? `-${row.short}, ` : ''}--${row.flag}${isSwitch(row) ? '' : row.choices ? ' WORD' : ' N'}`, row.help]),
    ['-q, --quiet', 'no progress bar'],
    ['-h, --help', 'this text'],
  ];
  const width = Math.max(...rows.map(([left]) => left.length));
  return [
    `Usage: ${NAME} [options] -o out.gif FRAME.png...`,
    `       ${NAME} [options] --size WxH -o out.gif < frames.rgba`,
    '',
    'Encodes PNG files (in the order given) or raw RGBA frames read from standard',
    'input (4 bytes a pixel, row by row, frame after frame) into an animated GIF.',
    '',
    ...rows.map(([left, right]) => `  ${left.padEnd(width)}  ${right}`),
    '',
    'Example:',
    `  ffmpeg -i clip.mp4 -f rawvideo -pix_fmt rgba - | ${NAME} --size 640x360 -o clip.gif`,
    '',
  ].join('\n');
}

// The value a flag's text gives its row.
function valueOf(row, text) {
  if (isSwitch(row)) return true;
  if (row.choices) {
    if (!row.choices.includes(text)) throw new UsageError(`--${row.flag} must be ${row.choices.map((c) => `'${c}'`).join(', ')}, not '${text}'`);
    return text;
  }
  return integer(row, text);
}

function integer(row, text) {
  const value = /^\d+$/.test(text) ? Number(text) : NaN;
  if (!(value >= row.min && value <= row.max)) {
    throw new UsageError(`--${row.flag} must be a whole number from ${row.min} to ${row.max}, not '${text}'`);
  }
  return value;
}

function size(text) {
  const match = /^(\d+)x(\d+)$/.exec(text);
  const [width, height] = match ? [Number(match[1]), Number(match[2])] : [0, 0];
  if (!(width >= 1 && width <= 65535 && height >= 1 && height <= 65535)) {
    throw new UsageError(`--size must be WIDTHxHEIGHT, each 1 to 65535, not '${text}'`);
  }
  return { width, height };
}

function parse(argv, settings) {
  const options = {
    output: { type: 'string', short: 'o' },
    size: { type: 'string' },
    quiet: { type: 'boolean', short: 'q' },
    help: { type: 'boolean', short: 'h' },
  };
  for (const row of settings) {
    options[row.flag] = { type: isSwitch(row) ? 'boolean' : 'string', ...(row.short && { short: row.short }) };
  }
  let parsed;
  try {
    parsed = parseArgs({ args: argv, options, allowPositionals: true, strict: true });
  } catch (error) {
    throw new UsageError(error.message);
  }
  const { values, positionals } = parsed;
  if (values.help) return { help: true };
  if (!values.output) throw new UsageError('no output file: give -o out.gif');
  return {
    output: values.output,
    size: values.size === undefined ? null : size(values.size),
    quiet: Boolean(values.quiet),
    settings: settings.filter((row) => values[row.flag] !== undefined)
      .map((row) => [row, valueOf(row, values[row.flag])]),
    files: positionals,
  };
}

// Frames read, on a terminal only; redrawn at most every 50 ms.
function progress(stream, total, enabled) {
  let count = 0;
  let shown = 0;
  let drawnAt = 0;
  const draw = () => {
    shown = count;
    drawnAt = Date.now();
    if (!total) return stream.write(`\rframes read: ${count}`);
    const width = 30;
    const done = Math.round((count / total) * width);
    stream.write(`\r[${'#'.repeat(done)}${' '.repeat(width - done)}] ${count}/${total} frames`);
  };
  return {
    tick() {
      count++;
      if (enabled && (count === total || Date.now() - drawnAt >= 50)) draw();
    },
    // Ends the bar's line with the count drawn up to date, then prints `text`.
    line(text) {
      if (!enabled) return;
      if (shown !== count) draw();
      stream.write(shown ? `\n${text}\n` : `${text}\n`);
      shown = count = 0;
    },
  };
}

function readPng(PNG, file) {
  let bytes;
  try {
    bytes = fs.readFileSync(file);
  } catch (error) {
    throw new Error(`cannot read ${file}: ${error.message}`);
  }
  try {
    return PNG.sync.read(bytes);
  } catch (error) {
    throw new Error(`${file} is not a PNG file that can be read (${error.message})`);
  }
}

// The first image is decoded already: it gave the canvas size unless --size did.
function addPngFrames(encoder, frameOptions, PNG, files, firstImage, size, sizeFrom, bar) {
  for (const [i, file] of files.entries()) {
    const image = i === 0 ? firstImage : readPng(PNG, file);
    if (image.width !== size.width || image.height !== size.height) {
      throw new Error(`${file} is ${image.width}x${image.height}, but the frames are ` +
        `${size.width}x${size.height} (from ${sizeFrom})`);
    }
    encoder.addFrame(image.data, frameOptions);
    bar.tick();
  }
}

async function addRawFrames(encoder, frameOptions, input, { width, height }, bar) {
  const frameBytes = width * height * 4;
  let frame = Buffer.allocUnsafe(frameBytes);
  let filled = 0;
  let frames = 0;
  for await (const chunk of input) {
    for (let at = 0; at < chunk.length;) {
      const taken = chunk.copy(frame, filled, at);
      filled += taken;
      at += taken;
      if (filled === frameBytes) {
        encoder.addFrame(frame, frameOptions);
        frames++;
        bar.tick();
        frame = Buffer.allocUnsafe(frameBytes);
        filled = 0;
      }
    }
  }
  if (filled) {
    throw new Error(`standard input ended inside frame ${frames + 1}: ${filled} of its ${frameBytes} bytes ` +
      `(${width}x${height} RGBA) were read`);
  }
  if (!frames) throw new Error('standard input held no frame');
  return frames;
}

// Runs the tool; resolves with the exit status (0 done, 1 failed, 2 bad usage).
async function main(argv, { stdin, stdout, stderr }) {
  const { GIFEncoder } = require('..');
  const settings = settingsOf(GIFEncoder);
  try {
    const options = parse(argv, settings);
    if (options.help) {
      stdout.write(usage(settings));
      return 0;
    }
    const raw = options.files.length === 0 || (options.files.length === 1 && options.files[0] === '-');
    if (raw && stdin.isTTY) throw new UsageError('no input: give PNG files, or pipe raw RGBA frames with --size');
    if (raw && !options.size) throw new UsageError('raw RGBA frames on standard input need --size WIDTHxHEIGHT');
    if (!raw && options.files.includes('-')) throw new UsageError("'-' (standard input) cannot be mixed with PNG files");

    const bar = progress(stderr, raw ? 0 : options.files.length, Boolean(stderr.isTTY) && !options.quiet);
    let size = options.size;
    let png = null;
    if (!raw) {
      const { PNG } = require('pngjs');
      png = { PNG, first: readPng(PNG, options.files[0]), sizeFrom: size ? '--size' : options.files[0] };
      size ??= { width: png.first.width, height: png.first.height };
    }
    const encoderOptions = {};
    let frameOptions;
    for (const [row, value] of options.settings) {
      if (row.option) encoderOptions[row.option] = value;
      if (row.frameOption) frameOptions = { ...frameOptions, [row.frameOption]: value };
    }
    const encoder = new GIFEncoder(size.width, size.height, options.output, encoderOptions);
    for (const [row, value] of options.settings) if (row.method) encoder[row.method](value);
    const started = Date.now();
    let frames = options.files.length;
    if (raw) frames = await addRawFrames(encoder, frameOptions, stdin, size, bar);
    else addPngFrames(encoder, frameOptions, png.PNG, options.files, png.first, size, png.sizeFrom, bar);
    bar.line(`encoding ${frames} frames of ${size.width}x${size.height}...`);
    try {
      await encoder.finish();
    } catch (error) {
      throw new Error(`cannot write ${options.output}: ${error.message}`);
    }
    bar.line(`wrote ${options.output}: ${fs.statSync(options.output).size} bytes in ${((Date.now() - started) / 1000).toFixed(1)} s`);
    return 0;
  } catch (error) {
    const isUsage = error instanceof UsageError;
    stderr.write(`${NAME}: ${error.message}\n${isUsage ? `Try '${NAME} --help'.\n` : ''}`);
    return isUsage ? 2 : 1;
  }
}

module.exports = { main, SETTINGS };

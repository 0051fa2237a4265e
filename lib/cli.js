'use strict';
// velmora-gif: PNG files, raw RGBA frames on standard input, or a video file
// (through the ffmpeg on PATH) in; one animated GIF out, made by the encode
// stream, so memory stays flat whatever the length. The flags are the rows of
// FLAGS; the frame sources are in cli-input.js, the output file and the
// progress bar in cli-output.js.
const fs = require('node:fs');
const { Duplex } = require('node:stream');
const { pipeline } = require('node:stream/promises');
const { parseArgs } = require('node:util');
const {
  InputError, FramePool, sniff, naturalOrder, checkPngSizes, pngFrames, rawFrames, everyNth, probeVideo, isStillImage,
  videoFrames, frameBytesOf, systemReason,
} = require('./cli-input');
const { checkOutputFolder, openTarget, progressBar, clock } = require('./cli-output');

const NAME = 'velmora-gif';
// Browsers show a frame delay under 2 hundredths of a second as 10, so a GIF
// plays true at 50 frames per second at most.
const MAX_TRUE_FPS = 50;
const PNG_DEFAULT_FPS = 25;
const SIGNAL_NUMBERS = { SIGINT: 2, SIGTERM: 15 };
// Frames given to the encode stream and not yet handed back, in bytes: the
// tool's own frames in memory (beside the copies the stream makes of frames
// that wait for others).
const IN_FLIGHT_BYTES = 32 * 1024 * 1024;

class UsageError extends Error {}

function wholeNumber(min, max) {
  return (text, flag) => {
    const value = /^\d+$/.test(text) ? Number(text) : NaN;
    if (!(value >= min && value <= max)) {
      throw new UsageError(`--${flag} must be a whole number from ${min} to ${max}, not '${text}'`);
    }
    return value;
  };
}

// Frames per second: a decimal (29.97) or a ratio (30000/1001).
function frameRate(text, flag) {
  const ratio = /^(\d+(?:\.\d+)?)(?:\/(\d+(?:\.\d+)?))?$/.exec(text);
  const value = ratio ? Number(ratio[1]) / Number(ratio[2] ?? 1) : NaN;
  if (!(value >= 0.01 && value <= 65535)) {
    throw new UsageError(`--${flag} must be frames per second from 0.01 to 65535, such as 15, 29.97 or 30000/1001; ` +
      `not '${text}'`);
  }
  return value;
}

// Seconds (12.5) or [hh:]mm:ss[.fff], as ffmpeg writes times.
function time(text, flag) {
  const match = /^(?:(?:(\d+):)?(\d+):)?(\d+(?:\.\d+)?)$/.exec(text);
  const value = match ? Number(match[1] ?? 0) * 3600 + Number(match[2] ?? 0) * 60 + Number(match[3]) : NaN;
  if (!Number.isFinite(value) || (flag === 'duration' && value === 0)) {
    throw new UsageError(`--${flag} must be a time in seconds (12.5) or as [hh:]mm:ss (1:02.5)` +
      `${flag === 'duration' ? ', above 0' : ''}; not '${text}'`);
  }
  return value;
}

function frameSize(text, flag) {
  const match = /^(\d+)x(\d+)$/.exec(text);
  const [width, height] = match ? [Number(match[1]), Number(match[2])] : [0, 0];
  if (!(width >= 1 && width <= 65535 && height >= 1 && height <= 65535)) {
    throw new UsageError(`--${flag} must be WIDTHxHEIGHT, each 1 to 65535, not '${text}'`);
  }
  return { width, height };
}

const choice = (...words) => (text, flag) => {
  if (!words.includes(text)) throw new UsageError(`--${flag} must be ${words.map((w) => `'${w}'`).join(', ')}, not '${text}'`);
  return text;
};

// One row per flag: `value` names its argument (none: a switch), `parse`
// checks it, `option` is the encode stream's option it sets as it is.
const FLAGS = [
  { flag: 'output', short: 'o', value: 'FILE', help: "the GIF to write (required); '-' writes it to standard output" },
  { flag: 'fps', short: 'r', value: 'N', parse: frameRate,
    help: `frames per second, fractions allowed (29.97); PNG files: default ${PNG_DEFAULT_FPS}; a video: resampled to it` },
  { flag: 'delay', short: 'd', value: 'MS', parse: wholeNumber(0, 655350),
    help: 'milliseconds each frame shows, 0 to 655350 (instead of --fps)' },
  { flag: 'size', value: 'WxH', parse: frameSize, help: 'frame size of raw RGBA input; with PNG files, the size each must have' },
  { flag: 'width', value: 'N', parse: wholeNumber(2, 65535), help: 'scale a video to this width (the height keeps the aspect)' },
  { flag: 'height', value: 'N', parse: wholeNumber(2, 65535), help: 'scale a video to this height (the width keeps the aspect)' },
  { flag: 'start', value: 'TIME', parse: time, help: 'start this far into a video: seconds, or [hh:]mm:ss[.fff]' },
  { flag: 'duration', value: 'TIME', parse: time, help: 'take this much of a video: seconds, or [hh:]mm:ss[.fff]' },
  { flag: 'repeat', value: 'N', parse: wholeNumber(0, 65535), option: 'repeat',
    help: 'repeat N times after the first play; 0 plays once (default: loop forever)' },
  { flag: 'fast', help: "the fast palette (--quantizer neuquant) without --optimize" },
  { flag: 'quantizer', value: 'WORD', parse: choice('quality', 'neuquant'), option: 'quantizer',
    help: "'quality' (default): a palette from every pixel; 'neuquant': faster, coarser" },
  { flag: 'optimize', help: 'frames after the first store only what changed (the default)' },
  { flag: 'no-optimize', help: 'every frame stored whole' },
  { flag: 'colors', short: 'c', value: 'N', parse: wholeNumber(2, 256), option: 'colors',
    help: 'largest palette size, 2 to 256 (default 256)' },
  { flag: 'dither', value: 'WORD', parse: choice('none', 'ordered', 'floyd-steinberg'), option: 'dither',
    help: "'ordered' or 'floyd-steinberg' (default 'none')" },
  { flag: 'lossy', value: 'N', parse: wholeNumber(0, 100), option: 'lossy',
    help: 'let each pixel stray up to a colour distance that grows with N, 0 (default, none) to 100, for a smaller file' },
  { flag: 'max-bytes', value: 'N', parse: wholeNumber(1, Number.MAX_SAFE_INTEGER),
    help: 'the largest GIF to write, in bytes: the least loss (then fewest colours) that fits; holds every frame' },
  { flag: 'palette', value: 'WORD', parse: choice('scene', 'first'), option: 'palette',
    help: "'scene' (default): a new palette after a scene cut; 'first': one palette" },
  { flag: 'sample-factor', short: 's', value: 'N', parse: wholeNumber(1, 4294967295), option: 'sampleFactor',
    help: "neuquant's training step, 1 (finest) to 4294967295 (default 10)" },
  { flag: 'transparency', value: 'WORD', parse: choice('first', 'exact'), option: 'transparency',
    help: "'exact': each frame shows only its own pixels (default 'first')" },
  { flag: 'alpha-threshold', value: 'N', parse: wholeNumber(0, 255), option: 'alphaThreshold',
    help: 'alpha below it is transparent with --transparency exact (default 128)' },
  { flag: 'quiet', short: 'q', help: 'no progress bar and no notes' },
  { flag: 'help', short: 'h', help: 'this text' },
];

// Words users bring from other tools, beside the near misses of spelling.
const ALIASES = {
  loop: 'repeat', 'loop-count': 'repeat', colours: 'colors', 'frame-rate': 'fps', framerate: 'fps', rate: 'fps',
  optimise: 'optimize', 'no-optimise': 'no-optimize', quantiser: 'quantizer', out: 'output', scale: 'width',
  silent: 'quiet', ss: 'start', to: 'duration', seek: 'start', length: 'duration', quality: 'quantizer',
};

function editDistance(a, b) {
  let row = Array.from({ length: b.length + 1 }, (_, i) => i);
  for (let i = 1; i <= a.length; i++) {
    const next = [i];
    for (let j = 1; j <= b.length; j++) {
      next[j] = Math.min(row[j] + 1, next[j - 1] + 1, row[j - 1] + (a[i - 1] === b[j - 1] ? 0 : 1));
    }
    row = next;
  }
  return row[b.length];
}

// The known flag closest to one that is not, or null when none is close.
function closestFlag(given) {
  const name = given.replace(/^-+/, '').split('=')[0];
  if (ALIASES[name]) return `--${ALIASES[name]}`;
  const flags = FLAGS.map((row) => row.flag);
  if (name.length === 1) return null;
  let best = null;
  let bestDistance = Math.max(2, Math.floor(name.length / 3)) + 1;
  for (const flag of flags) {
    const distance = editDistance(name, flag);
    if (distance < bestDistance) [best, bestDistance] = [flag, distance];
  }
  return best && `--${best}`;
}

function usage() {
  const rows = FLAGS.map((row) => [`${row.short ? `-${row.short}, ` : '    '}--${row.flag}${row.value ? ` ${row.value}` : ''}`, row.help]);
  const width = Math.max(...rows.map(([left]) => left.length));
  return [
    `Usage: ${NAME} [options] -o out.gif FRAME.png...`,
    `       ${NAME} [options] -o out.gif VIDEO`,
    `       ${NAME} [options] --size WxH --fps N -o out.gif < frames.rgba`,
    '',
    'Makes an animated GIF of PNG files (names that differ only in their numbers',
    'in numeric order, others in the order given), of a video file that ffmpeg can',
    'read (ffmpeg must be on PATH), or of raw RGBA frames on standard input (4 bytes',
    'a pixel, row by row, frame after frame). Frames above 50 per second are dropped',
    'evenly, as browsers play GIFs no faster.',
    '',
    ...rows.map(([left, right]) => `  ${left.padEnd(width)}  ${right}`),
    '',
    'Examples:',
    `  ${NAME} clip.mp4 -o clip.gif --fps 15 --width 480`,
    `  ${NAME} frames/*.png -o out.gif --fps 12`,
    `  ffmpeg -i clip.mp4 -f rawvideo -pix_fmt rgba - | ${NAME} --size 640x360 --fps 25 -o clip.gif`,
    '',
  ].join('\n');
}

function parse(argv) {
  const options = {};
  for (const row of FLAGS) options[row.flag] = { type: row.value ? 'string' : 'boolean', ...(row.short && { short: row.short }) };
  let parsed;
  try {
    parsed = parseArgs({ args: argv, options, allowPositionals: true, strict: true });
  } catch (error) {
    const flag = /option '(?:-\w, )?([^' ]+)/i.exec(error.message)?.[1];
    if (error.code === 'ERR_PARSE_ARGS_UNKNOWN_OPTION' && flag) {
      const near = closestFlag(flag);
      throw new UsageError(`unknown flag ${flag}${near ? `: did you mean ${near}?` : ''}`);
    }
    if (error.code === 'ERR_PARSE_ARGS_INVALID_OPTION_VALUE' && flag) {
      const row = FLAGS.find((r) => flag === `--${r.flag}` || flag === `-${r.short}`);
      throw new UsageError(row?.value ? `${flag} needs a value (${row.value})` : `${flag} takes no value`);
    }
    throw new UsageError(error.message);
  }
  const { values, positionals } = parsed;
  if (values.help) return { help: true };
  const given = {};
  for (const row of FLAGS) {
    if (values[row.flag] !== undefined) given[row.flag] = row.parse ? row.parse(values[row.flag], row.flag) : values[row.flag];
  }
  if (!given.output) throw new UsageError('no output file: give -o out.gif (or -o - for standard output)');
  if (given.fps !== undefined && given.delay !== undefined) throw new UsageError('give --fps or --delay, not both');
  if (given.optimize && given['no-optimize']) throw new UsageError('give --optimize or --no-optimize, not both');
  return { given, files: positionals };
}

// The encode stream's options from the flags: the best result by default,
// the fast one with --fast, and any flag given as it says.
function encoderOptions(given) {
  const options = { quantizer: given.fast ? 'neuquant' : 'quality', optimize: !given.fast };
  if (given.optimize) options.optimize = true;
  if (given['no-optimize']) options.optimize = false;
  for (const row of FLAGS) if (row.option && given[row.flag] !== undefined) options[row.option] = given[row.flag];
  return options;
}

const number = (value) => String(Number(value.toFixed(3)));
const ordinal = (n) => `${n}${n % 10 === 1 && n % 100 !== 11 ? 'st' : n % 10 === 2 && n % 100 !== 12 ? 'nd' : n % 10 === 3 && n % 100 !== 13 ? 'rd' : 'th'}`;

// The frame rate that plays true: `rate` itself up to 50 frames per second,
// above that rate / step for the smallest whole step that gets there.
function playableRate(rate, notes, what) {
  if (!(rate > MAX_TRUE_FPS)) return { rate, step: 1 };
  const step = Math.ceil(rate / MAX_TRUE_FPS - 1e-9);
  notes.push(`${what} is faster than browsers play a GIF (they show a frame delay under ` +
    `2 hundredths of a second as 10): keeping every ${ordinal(step)} frame, at ${number(rate / step)} fps`);
  return { rate: rate / step, step };
}

// Frames, their size, their timing and their count (when known), from the
// inputs the command line names.
function planInput(given, files, stdin, notes) {
  const videoFlags = ['width', 'height', 'start', 'duration'].filter((flag) => given[flag] !== undefined);
  const onlyVideo = (kind) => {
    if (videoFlags.length) throw new UsageError(`--${videoFlags[0]} applies to a video file, not to ${kind}`);
  };
  // The timing the flags give, else `fallback`.
  const timing = (fallback) => {
    if (given.fps !== undefined) {
      const { rate, step } = playableRate(given.fps, notes, `--fps ${number(given.fps)}`);
      return { timing: { fps: rate }, step };
    }
    if (given.delay > 0 && given.delay < 1000 / MAX_TRUE_FPS) {
      const { rate, step } = playableRate(1000 / given.delay, notes,
        `--delay ${given.delay} (${number(1000 / given.delay)} fps)`);
      return { timing: { fps: rate }, step };
    }
    if (given.delay !== undefined) return { timing: { delay: given.delay }, step: 1 };
    return fallback;
  };

  if (files.length === 0 || (files.length === 1 && files[0] === '-')) {
    if (stdin.isTTY) throw new UsageError('no input: give PNG files or a video file, or pipe raw RGBA frames with --size');
    if (!given.size) throw new UsageError('raw RGBA frames on standard input need --size WIDTHxHEIGHT');
    onlyVideo('raw frames');
    const plan = timing(null);
    if (!plan) {
      throw new UsageError('raw frames carry no timing: give --fps N (frames per second) or --delay MS (milliseconds a frame)');
    }
    const size = given.size;
    let total = null;
    try {
      const stat = fs.fstatSync(stdin.fd);
      if (stat.isFile()) total = Math.ceil(Math.floor(stat.size / frameBytesOf(size)) / plan.step);
    } catch {
      // Not a file we can measure: the count stays unknown.
    }
    const pool = new FramePool(size);
    return { ...plan, size, total, pool, frames: (signal) => everyNth(rawFrames(stdin, pool, 'standard input', signal), plan.step, pool) };
  }
  if (files.includes('-')) throw new UsageError("'-' (standard input) cannot be mixed with files");

  const found = files.map(sniff);
  const notPng = found.find((entry) => !entry.png);
  if (!notPng) {
    onlyVideo('PNG files');
    let ordered = files;
    const natural = naturalOrder(files);
    if (natural) {
      ordered = natural;
      const first = natural.findIndex((file, i) => file !== files[i]);
      notes.push(`taking the PNG files in the order of the numbers in their names (${natural[first]} before ` +
        `${files[first]}), not in the order given`);
    }
    const byFile = new Map(found.map((entry) => [entry.file, entry]));
    const size = checkPngSizes(ordered.map((file) => byFile.get(file)), { value: given.size });
    const plan = timing({ timing: { fps: PNG_DEFAULT_FPS }, step: 1 });
    const kept = ordered.filter((_, i) => i % plan.step === 0);
    return { ...plan, size, total: kept.length, frames: () => pngFrames(kept, size) };
  }
  if (files.length > 1 || /\.png$/i.test(notPng.file)) {
    throw new InputError(/\.png$/i.test(notPng.file) ? `${notPng.file} is not a valid PNG file`
      : `${notPng.file} is not a PNG file: give PNG files only, or one video file`);
  }
  return planVideo(given, notPng.file, notes, timing);
}

function planVideo(given, file, notes, timing) {
  if (given.size) throw new UsageError('--size is for raw frames and PNG files; scale a video with --width or --height');
  const video = probeVideo(file);
  if (!video) {
    throw new InputError(`${file} is neither a PNG file nor a video that ffmpeg can read: ` +
      'give PNG files, one video file, or raw RGBA on standard input');
  }
  if (isStillImage(video)) {
    throw new InputError(`${file} is a ${video.codec === 'mjpeg' ? 'JPEG' : video.codec.toUpperCase()} image, not a PNG file: ` +
      'give PNG files only, or one video file');
  }
  const even = (value) => Math.max(2, 2 * Math.round(value / 2));
  let { width, height } = video;
  if (given.width && given.height) [width, height] = [given.width, given.height];
  else if (given.width) [width, height] = [given.width, even((given.width * video.height) / video.width)];
  else if (given.height) [width, height] = [even((given.height * video.width) / video.height), given.height];

  let plan = timing(null);
  if (!plan) {
    if (!video.rate) throw new InputError(`ffprobe cannot tell the frame rate of ${file}: give --fps`);
    const { rate, step } = playableRate(video.rate, notes, `the video's ${number(video.rate)} fps`);
    plan = { timing: { fps: rate }, step };
  }
  // ffmpeg resamples to the rate that plays true itself, so no frame is dropped here.
  const rate = plan.timing.fps ?? 1000 / plan.timing.delay;
  const start = given.start ?? 0;
  const left = video.duration === null ? null : Math.max(0, video.duration - start);
  const seconds = given.duration === undefined ? left : Math.min(given.duration, left ?? Infinity);
  const size = { width, height };
  const pool = new FramePool(size);
  return {
    timing: plan.timing,
    size,
    total: seconds === null ? null : Math.max(1, Math.round(seconds * rate)),
    pool,
    frames: (signal) => videoFrames(file, { pool, rate, start: given.start, duration: given.duration }, signal),
  };
}

// A failure in words a user can act on: the library's reason, the system's
// error code, or the message of our own checks.
function explain(error, output) {
  const where = output === '-' ? 'standard output' : output;
  if (error instanceof InputError || error instanceof UsageError) return error.message;
  switch (error.reason) {
    case 'outOfMemory': return 'out of memory while encoding: try a smaller --width, fewer --colors, or --fast';
    case 'noFrames': return 'the input held no frame';
    case 'frameTooShort': return `frame ${error.frame + 1} holds fewer bytes than the frame size`;
    case 'writeFailed': return `writing ${where} failed${error.message ? `: ${error.message}` : ''}`;
    case 'tooLarge': return `${error.message}: allow more --max-bytes, or give fewer frames or a smaller --width`;
    default: break;
  }
  if (error.code === 'EPIPE' && output === '-') return 'standard output was closed before the GIF was written';
  if (typeof error.code === 'string' && /^E[A-Z]+$/.test(error.code)) return `writing ${where} failed: ${systemReason(error)}`;
  if (error instanceof RangeError && /allocation failed/i.test(error.message)) return 'out of memory while reading the frames';
  return error.message;
}

// --max-bytes: the search for the loss that fits compresses the whole clip
// more than once, which the stream cannot; the frames are copied (the input
// reuses its buffers) and held, and encode() makes the GIF once they ended.
function budgetEncoder(options) {
  const { encode } = require('..');
  const { palette, ...encodeOptions } = options; // the palette mode is the stream's
  const frames = [];
  return new Duplex({
    writableObjectMode: true,
    write(frame, _encoding, callback) {
      frames.push(Buffer.from(frame));
      callback();
    },
    final(callback) {
      encode(frames, encodeOptions).then((gif) => {
        frames.length = 0;
        this.push(gif);
        this.push(null);
        callback();
      }, callback);
    },
    read() {},
  });
}

async function run({ given, files }, { stdin, stdout, stderr }) {
  const toStdout = given.output === '-';
  if (toStdout && stdout.isTTY) throw new UsageError('standard output is a terminal: redirect it (-o - > out.gif) or give -o FILE');
  if (!toStdout) checkOutputFolder(given.output);
  const notes = [];
  const input = planInput(given, files, stdin, notes);
  const quiet = Boolean(given.quiet);
  for (const note of quiet ? [] : notes) stderr.write(`${NAME}: ${note}\n`);

  const { createEncodeStream } = require('..');
  const bar = progressBar(stderr, Boolean(stderr.isTTY) && !quiet);
  bar.setTotal(input.total);
  const controller = new AbortController();
  let frameCount = 0;
  // The frames written one by one, as the stream's backpressure allows and
  // at most IN_FLIGHT_BYTES of them not yet handed back (the stream's own
  // queue has room for a palette window and a step beside it); a frame from
  // the pool goes back to it when the stream is done with it.
  const inFlightLimit = Math.max(2, Math.floor(IN_FLIGHT_BYTES / frameBytesOf(input.size)));
  async function feed(frames, encoder) {
    let inFlight = 0;
    let wake = null;
    const handedBack = (frame) => {
      inFlight--;
      input.pool?.give(frame);
      wake?.();
    };
    try {
      for await (const frame of frames) {
        if (encoder.destroyed) break;
        frameCount++;
        bar.frameRead();
        inFlight++;
        const more = encoder.write(frame, () => handedBack(frame));
        if ((!more || inFlight >= inFlightLimit) && !encoder.destroyed) {
          await new Promise((resolve) => {
            const done = () => {
              wake = null;
              encoder.off('drain', done);
              encoder.off('close', done);
              resolve();
            };
            // Full: until it drains; else until a frame comes back.
            if (more) wake = done;
            else encoder.once('drain', done);
            encoder.once('close', done);
          });
        }
      }
      if (!encoder.destroyed) encoder.end();
    } catch (error) {
      encoder.destroy(error);
    }
  }

  let target = null;
  let interrupted = null;
  const onSignal = (name) => {
    if (interrupted) {
      // A second one: leave at once, still without the temporary file.
      target?.discard();
      process.exit(128 + SIGNAL_NUMBERS[name]);
    }
    interrupted = name;
    controller.abort();
  };
  const handlers = Object.keys(SIGNAL_NUMBERS).map((name) => [name, () => onSignal(name)]);
  for (const [name, handler] of handlers) process.on(name, handler);
  const started = Date.now();
  try {
    target = toStdout ? null : openTarget(given.output);
    const options = {
      width: input.size.width,
      height: input.size.height,
      ...input.timing,
      ...encoderOptions(given),
      signal: controller.signal,
      onProgress: ({ phase, done }) => {
        if (phase === 'writing') bar.written(done);
      },
    };
    const maxBytes = given['max-bytes'];
    const encoder = maxBytes === undefined ? createEncodeStream(options) : budgetEncoder({ ...options, maxBytes });
    // The encoder's error, when the input fails, is the input's own.
    await Promise.all([feed(input.frames(controller.signal), encoder), pipeline(encoder, target ? target.stream : stdout)]);
    if (interrupted) throw new Error('interrupted');
    await target?.commit();
  } catch (error) {
    // Whatever failed, the input stops too: ffmpeg ends, standard input closes.
    controller.abort();
    target?.discard();
    bar.finish();
    if (interrupted) {
      stderr.write(`${NAME}: interrupted${toStdout ? '' : `; ${given.output} is as it was`}\n`);
      return 128 + SIGNAL_NUMBERS[interrupted];
    }
    throw error;
  } finally {
    for (const [name, handler] of handlers) process.removeListener(name, handler);
  }
  const size = toStdout ? '' : `, ${(fs.statSync(given.output).size / 1048576).toFixed(1)} MiB`;
  bar.finish(`wrote ${toStdout ? 'standard output' : given.output}: ${frameCount} frames of ` +
    `${input.size.width}x${input.size.height}${size} in ${clock(Date.now() - started)}`);
  return 0;
}

// Runs the tool; resolves with the exit status: 0 written, 1 the input or the
// output failed, 2 a bad command line, 128 + the signal's number when
// interrupted.
async function main(argv, io) {
  let options;
  try {
    options = parse(argv);
    if (options.help) {
      io.stdout.write(usage());
      return 0;
    }
    return await run(options, io);
  } catch (error) {
    const isUsage = error instanceof UsageError;
    io.stderr.write(`${NAME}: ${explain(error, options?.given?.output)}\n${isUsage ? `Try '${NAME} --help'.\n` : ''}`);
    return isUsage ? 2 : 1;
  }
}

module.exports = { main, FLAGS };

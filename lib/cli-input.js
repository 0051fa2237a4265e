'use strict';
// Where velmora-gif's frames come from: PNG files decoded one at a time, raw
// RGBA on standard input, or a video file that the ffmpeg on PATH decodes to
// raw RGBA. Each source is an async generator of frames of exactly
// width * height * 4 bytes, so nothing is held beyond the frame being made.
const fs = require('node:fs');
const { spawn, spawnSync } = require('node:child_process');

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
// The signature, then IHDR's length and type, then its width and height.
const PNG_HEADER_BYTES = 24;
const INSTALL_FFMPEG = 'install it (Debian or Ubuntu: apt-get install ffmpeg; Fedora: dnf install ffmpeg; ' +
  'macOS: brew install ffmpeg; Windows: winget install ffmpeg) and try again';

// A failure of the input that the user can fix; the message is for them.
class InputError extends Error {}

function systemReason(error) {
  const words = {
    ENOENT: 'no such file', EACCES: 'permission denied', EPERM: 'permission denied', EISDIR: 'it is a folder',
    ENOSPC: 'the disk is full', EDQUOT: 'the disk quota is used up', EROFS: 'the file system is read-only',
    EIO: 'an input/output error of the device', ENOTDIR: 'a part of the path is not a folder', EPIPE: 'the reader went away',
  };
  return words[error.code] ?? error.message;
}

// What a file on the command line holds, from its first bytes: a PNG with its
// size, or something else (a video, perhaps).
function sniff(file) {
  let fd;
  try {
    fd = fs.openSync(file, 'r');
    if (fs.fstatSync(fd).isDirectory()) throw Object.assign(new Error(), { code: 'EISDIR' });
    const head = Buffer.alloc(PNG_HEADER_BYTES);
    const length = fs.readSync(fd, head, 0, PNG_HEADER_BYTES, 0);
    if (length < PNG_SIGNATURE.length || !head.subarray(0, PNG_SIGNATURE.length).equals(PNG_SIGNATURE)) {
      return { file, png: false };
    }
    if (length < PNG_HEADER_BYTES || head.toString('latin1', 12, 16) !== 'IHDR') {
      throw new InputError(`${file} is not a valid PNG file: it ends inside its header`);
    }
    return { file, png: true, width: head.readUInt32BE(16), height: head.readUInt32BE(20) };
  } catch (error) {
    if (error instanceof InputError) throw error;
    throw new InputError(`cannot read ${file}: ${systemReason(error)}`);
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

// Names that differ only in their numbers ("frame2.png", "frame10.png") in
// numeric order; any other list as given. Returns null when the order given
// is kept.
function naturalOrder(files) {
  if (files.length < 2) return null;
  const split = (name) => name.split(/(\d+)/);
  const parts = files.map(split);
  const skeleton = (p) => p.filter((_, i) => i % 2 === 0).join('\0');
  const first = skeleton(parts[0]);
  if (!parts.every((p) => p.length === parts[0].length && skeleton(p) === first)) return null;
  const order = files.map((file, index) => ({ file, index, numbers: parts[index].filter((_, i) => i % 2 === 1) }));
  order.sort((a, b) => {
    for (let i = 0; i < a.numbers.length; i++) {
      const difference = BigInt(a.numbers[i]) - BigInt(b.numbers[i]);
      if (difference !== 0n) return difference < 0n ? -1 : 1;
    }
    return a.index - b.index;
  });
  return order.some((entry, i) => entry.index !== i) ? order.map((entry) => entry.file) : null;
}

// Every file's size, read from its header before anything is decoded or opened.
function checkPngSizes(pngs, size) {
  const expected = size.value ?? { width: pngs[0].width, height: pngs[0].height };
  const from = size.value ? '--size' : pngs[0].file;
  for (const png of pngs) {
    if (png.width !== expected.width || png.height !== expected.height) {
      throw new InputError(`${png.file} is ${png.width}x${png.height}, but the frames are ` +
        `${expected.width}x${expected.height} (from ${from})`);
    }
  }
  return expected;
}

// Exact in a double: at most 65535 * 65535 * 4 < 2 ** 53.
const frameBytesOf = ({ width, height }) => width * height * 4;

function allocateFrame(bytes, size) {
  try {
    return Buffer.allocUnsafe(bytes);
  } catch {
    throw new InputError(`out of memory: a ${size.width}x${size.height} frame (${bytes} bytes) cannot be had`);
  }
}

// Frames of one size, used again: the encode stream gives a frame back (its
// write callback runs) once it is done with it, so the frames in memory are
// those the stream holds, without the ones waiting to be collected.
class FramePool {
  constructor(size) {
    this.size = size;
    this.bytes = frameBytesOf(size);
    this.free = [];
  }

  take() {
    return this.free.pop() ?? allocateFrame(this.bytes, this.size);
  }

  give(frame) {
    this.free.push(frame);
  }
}

async function* pngFrames(files, size) {
  const { PNG } = require('pngjs');
  for (const file of files) {
    let bytes;
    try {
      bytes = await fs.promises.readFile(file);
    } catch (error) {
      throw new InputError(`cannot read ${file}: ${systemReason(error)}`);
    }
    let image;
    try {
      image = PNG.sync.read(bytes);
    } catch {
      throw new InputError(`${file} is not a valid PNG file: its data is damaged or cut short`);
    }
    if (image.width !== size.width || image.height !== size.height) {
      throw new InputError(`${file} changed while it was read: it is now ${image.width}x${image.height}`);
    }
    yield image.data;
  }
}

// Frames from `pool`, cut from a byte stream; `what` names the stream in
// messages. An abort ends the input, so a wait for bytes that may never come
// ends too.
async function* rawFrames(input, pool, what, signal) {
  const stop = () => input.destroy();
  signal?.addEventListener('abort', stop, { once: true });
  try {
    yield* cut(input, pool, what);
  } finally {
    signal?.removeEventListener('abort', stop);
  }
}

async function* cut(input, pool, what) {
  const { size, bytes: frameBytes } = pool;
  let frame = pool.take();
  let filled = 0;
  let count = 0;
  for await (const chunk of input) {
    for (let at = 0; at < chunk.length;) {
      const taken = chunk.copy(frame, filled, at);
      filled += taken;
      at += taken;
      if (filled === frameBytes) {
        yield frame;
        count++;
        frame = pool.take();
        filled = 0;
      }
    }
  }
  if (filled) {
    throw new InputError(`${what} ended inside frame ${count + 1}: ${filled} of its ${frameBytes} bytes ` +
      `(${size.width}x${size.height} RGBA) were read`);
  }
  if (!count) throw new InputError(`${what} held no frame`);
}

// Every `step`-th frame of `frames`, from the first; the others go back to `pool`.
async function* everyNth(frames, step, pool) {
  let index = 0;
  for await (const frame of frames) {
    if (index++ % step === 0) yield frame;
    else pool.give(frame);
  }
}

function parseRate(text) {
  const match = /^(\d+)\/(\d+)$/.exec(text ?? '');
  if (!match || Number(match[2]) === 0) return null;
  const rate = Number(match[1]) / Number(match[2]);
  return rate > 0 ? rate : null;
}

const seconds = (text) => (Number.isFinite(Number(text)) && Number(text) > 0 ? Number(text) : null);

// What ffprobe says of a file: null when it holds no video it can read.
function probeVideo(file) {
  const args = ['-v', 'error', '-select_streams', 'v:0', '-show_entries',
    'stream=codec_name,width,height,avg_frame_rate,r_frame_rate,duration:stream_tags=rotate:' +
    'stream_side_data=rotation:format=duration,format_name', '-of', 'json', file];
  const run = spawnSync('ffprobe', args, { encoding: 'utf8', maxBuffer: 1 << 24 });
  if (run.error?.code === 'ENOENT') {
    throw new InputError(`${file} is not a PNG file, and reading it as a video needs ffmpeg (with ffprobe), ` +
      `which is not on PATH: ${INSTALL_FFMPEG}`);
  }
  if (run.error) throw new InputError(`cannot run ffprobe on ${file}: ${run.error.message}`);
  let info;
  try {
    info = JSON.parse(run.stdout);
  } catch {
    return null;
  }
  const stream = info.streams?.[0];
  if (run.status !== 0 || !stream || !(stream.width > 0 && stream.height > 0)) return null;
  const rotation = Number(stream.side_data_list?.find((d) => d.rotation !== undefined)?.rotation ?? stream.tags?.rotate ?? 0);
  const turned = Math.abs(rotation) % 180 === 90;
  return {
    format: info.format?.format_name ?? '',
    codec: stream.codec_name ?? '',
    width: turned ? stream.height : stream.width,
    height: turned ? stream.width : stream.height,
    rate: parseRate(stream.avg_frame_rate) ?? parseRate(stream.r_frame_rate),
    duration: seconds(stream.duration) ?? seconds(info.format?.duration),
  };
}

// A still image that ffmpeg reads (JPEG, WebP, ...) is not taken as a video of one frame.
function isStillImage(video) {
  return video.format === 'image2' || video.format.endsWith('_pipe');
}

// The video decoded by ffmpeg: rate resampled, cut, and scaled to `size`.
async function* videoFrames(file, { pool, rate, start, duration }, signal) {
  const { size } = pool;
  const filters = [`fps=${rate}`, `scale=${size.width}:${size.height}:flags=lanczos`];
  const args = ['-v', 'error', '-nostdin', ...(start ? ['-ss', String(start)] : []), '-i', file,
    ...(duration ? ['-t', String(duration)] : []), '-map', '0:v:0', '-an', '-sn', '-dn',
    '-vf', filters.join(','), '-f', 'rawvideo', '-pix_fmt', 'rgba', '-'];
  const child = spawn('ffmpeg', args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let errors = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => { errors = (errors + text).slice(-4096); });
  const exited = new Promise((resolve) => {
    child.once('error', (error) => resolve({ error }));
    child.once('close', (code, signalName) => resolve({ code, signalName }));
  });
  const stop = () => child.kill('SIGTERM');
  signal.addEventListener('abort', stop, { once: true });
  try {
    let ended = null;
    try {
      yield* rawFrames(child.stdout, pool, `the video from ffmpeg (${file})`);
    } catch (error) {
      // A frame that cannot be had stops the reading while ffmpeg still runs.
      if (!(error instanceof InputError) || !child.stdout.readableEnded) throw error;
      ended = error;
    }
    // ffmpeg's own account of a failure says more than the frames it left.
    const { error, code, signalName } = await exited;
    if (error?.code === 'ENOENT') throw new InputError(`ffmpeg is not on PATH: ${INSTALL_FFMPEG}`);
    if (error) throw new InputError(`cannot run ffmpeg: ${error.message}`);
    if (code !== 0 && !signal.aborted) {
      const last = errors.trim().split('\n').pop() || (signalName ? `stopped by ${signalName}` : `exit status ${code}`);
      throw new InputError(`ffmpeg could not read ${file}: ${last}`);
    }
    if (ended) throw ended;
  } finally {
    signal.removeEventListener('abort', stop);
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
  }
}

module.exports = {
  InputError, FramePool, sniff, naturalOrder, checkPngSizes, pngFrames, rawFrames, everyNth, probeVideo, isStillImage,
  videoFrames, frameBytesOf, systemReason, INSTALL_FFMPEG,
};

'use strict';

// Deterministic animations: every run of every process builds the same bytes,
// so timings and sizes from different processes compare the same input. The
// `ffmpeg` kind is one of ffmpeg's test sources, made once by ffmpeg into the
// cache (ensureFfmpegSource) and read from there; the `recording` kind likewise,
// captured from Chromium (bench/lib/recording.js, ensureRecording).

const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');

const CACHE_DIR = path.join(__dirname, '..', 'cache');
const FFMPEG_SIZE = { width: 640, height: 360, frames: 50 };

const WORKLOADS = {
  small: { width: 320, height: 240, frames: 100, kind: 'scene' },
  medium: { width: 800, height: 600, frames: 60, kind: 'scene' },
  hd: { width: 1920, height: 1080, frames: 20, kind: 'scene' },
  noise: { width: 320, height: 240, frames: 50, kind: 'noise' },
  alpha: { width: 320, height: 240, frames: 50, kind: 'alpha' },
  testsrc2: { ...FFMPEG_SIZE, kind: 'ffmpeg', source: 'testsrc2' },
  mandelbrot: { ...FFMPEG_SIZE, kind: 'ffmpeg', source: 'mandelbrot' },
  life: { ...FFMPEG_SIZE, kind: 'ffmpeg', source: 'life' },
  smptebars: { ...FFMPEG_SIZE, kind: 'ffmpeg', source: 'smptebars' },
  sierpinski: { ...FFMPEG_SIZE, kind: 'ffmpeg', source: 'sierpinski' },
  // A slow colour gradient under moving film grain: every pixel changes a little every frame.
  grain: { ...FFMPEG_SIZE, kind: 'ffmpeg', source: 'gradients=c0=0x1d3557:c1=0xe07a5f:c2=0x81b29a:nb_colors=3:speed=0.01',
    filter: 'format=yuv420p,noise=alls=14:allf=t' },
  // Screen content: flat panels, a button, anti-aliased text, a text column scrolling up.
  screen: { ...FFMPEG_SIZE, kind: 'ffmpeg', source: 'color=c=0xf6f8fa', filter: screenFilter() },
  // A real screen recording: Chromium showing bench/recording-page.html.
  recording: { ...FFMPEG_SIZE, kind: 'recording' },
};
const CACHED_KINDS = ['ffmpeg', 'recording'];

// drawbox and drawtext over a flat background; DejaVu Sans comes with
// Debian's fontconfig (fonts-dejavu-core).
function screenFilter() {
  const font = 'fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf';
  const text = (words, x, y, size, colour) => `drawtext=${font}:text='${words}':x=${x}:y=${y}:fontsize=${size}:fontcolor=${colour}`;
  const parts = [
    'drawbox=x=0:y=0:w=iw:h=36:color=0x24292f:t=fill',
    'drawbox=x=0:y=36:w=150:h=ih-36:color=0xe6eaef:t=fill',
    'drawbox=x=500:y=310:w=116:h=32:color=0x2da44e:t=fill',
    text('velmora dashboard', 12, 9, 17, 'white'),
    text('Save changes', 514, 317, 14, 'white'),
  ];
  ['Overview', 'Frames', 'Palettes', 'Settings', 'Help'].forEach((item, i) => {
    parts.push(text(item, 16, 54 + 28 * i, 14, i === 1 ? '0x0969da' : '0x1f2328'));
  });
  const lines = ['Each frame is indexed against one palette', 'and written with LZW, row by row.',
    'Flat panels keep their colour exactly;', 'text edges are anti-aliased, so each', 'glyph has a few grey-blue shades.',
    'function encode(frames, options) {', '  return new Promise((resolve) => {', '    resolve(write(frames));',
    '  });', '}', 'The column scrolls up two pixels a frame.', 'Lines wrap at the panel edge.'];
  lines.forEach((line, i) => {
    parts.push(text(line, 170, `60+${24 * i}-50*t`, 15, i % 5 === 4 ? '0x0969da' : '0x1f2328'));
  });
  return parts.join(',');
}

const FFMPEG_RATE = 25;

function hasFfmpeg() {
  const probe = spawnSync('ffmpeg', ['-version'], { stdio: 'ignore' });
  return !probe.error && probe.status === 0;
}

function ffmpegSourcePath(name, dir = CACHE_DIR) {
  const { source, filter, width, height, frames } = WORKLOADS[name];
  return path.join(dir, `${filter ? name : source}-${width}x${height}x${frames}.rgba`);
}

// Renders `frames` frames of the lavfi source into raw RGBA, unless the file
// is already there with the right length. Written under another name first,
// so an interrupted run leaves no short file behind.
function makeFfmpegSource(source, { width, height, frames, filter }, file) {
  const bytes = width * height * 4 * frames;
  if (fs.existsSync(file) && fs.statSync(file).size === bytes) return file;
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const partial = `${file}.${process.pid}.part`;
  const args = ['-v', 'error', '-nostdin', '-y', '-f', 'lavfi', '-i', `${source}${source.includes('=') ? ':' : '='}size=${width}x${height}:rate=${FFMPEG_RATE}${filter ? `,${filter}` : ''}`,
    '-frames:v', String(frames), '-f', 'rawvideo', '-pix_fmt', 'rgba', partial];
  const run = spawnSync('ffmpeg', args, { encoding: 'utf8' });
  if (run.error || run.status !== 0) {
    fs.rmSync(partial, { force: true });
    throw new Error(`ffmpeg ${source}: ${run.error ? run.error.message : (run.stderr || '').trim().split('\n').pop()}`);
  }
  const size = fs.statSync(partial).size;
  if (size !== bytes) {
    fs.rmSync(partial, { force: true });
    throw new Error(`ffmpeg ${source}: ${size} bytes, expected ${bytes}`);
  }
  fs.renameSync(partial, file);
  return file;
}

function ensureFfmpegSource(name, dir = CACHE_DIR) {
  const spec = WORKLOADS[name];
  return makeFfmpegSource(spec.source, spec, ffmpegSourcePath(name, dir));
}

// The file in the cache that a workload is read from, or null for one made
// in memory.
function cachedSourcePath(name, dir = CACHE_DIR) {
  const spec = WORKLOADS[name];
  if (spec.kind === 'recording') return require('./recording').recordingPath(spec, dir);
  return spec.kind === 'ffmpeg' ? ffmpegSourcePath(name, dir) : null;
}

// Makes the cached file of a workload when it is missing.
function ensureCachedSource(name, dir = CACHE_DIR) {
  if (WORKLOADS[name].kind === 'recording') return require('./recording').ensureRecording(WORKLOADS[name], dir);
  return ensureFfmpegSource(name, dir);
}

// Numerical Recipes LCG: the same sequence on every platform, unlike Math.random.
function makeLcg(seed) {
  let state = seed >>> 0;
  const next = () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state;
  };
  return {
    next,
    unit: () => next() / 4294967296,
    range: (lo, hi) => lo + (next() / 4294967296) * (hi - lo),
  };
}

const clampByte = (v) => (v < 0 ? 0 : v > 255 ? 255 : v | 0);

function paintGradient(pixels, width, height) {
  for (let y = 0; y < height; y++) {
    const fy = y / height;
    for (let x = 0; x < width; x++) {
      const fx = x / width;
      const o = (y * width + x) * 4;
      pixels[o] = clampByte(30 + 170 * fx + 20 * Math.sin(6.0 * fy));
      pixels[o + 1] = clampByte(50 + 140 * fy + 15 * Math.cos(5.0 * fx));
      pixels[o + 2] = clampByte(200 - 120 * (fx + fy) / 2);
      pixels[o + 3] = 255;
    }
  }
}

// Static fine detail: a strip of one-pixel rules and speckle, like text or a
// scale bar, which a palette must keep sharp but which does not move.
function paintDetail(pixels, width, height, rng, opaqueOnly) {
  const top = Math.floor(height * 0.82);
  const bottom = Math.floor(height * 0.92);
  const left = Math.floor(width * 0.05);
  const right = Math.floor(width * 0.6);
  for (let y = top; y < bottom; y++) {
    for (let x = left; x < right; x++) {
      const o = (y * width + x) * 4;
      const rule = x % 3 === 0 || y % 4 === 0;
      const speck = rng.unit() < 0.15;
      if (!rule && !speck) continue;
      const v = speck ? 20 + (rng.next() & 63) : 240;
      pixels[o] = v;
      pixels[o + 1] = v;
      pixels[o + 2] = speck ? 90 : v;
      if (opaqueOnly) pixels[o + 3] = 255;
    }
  }
}

function makeShapes(width, height, rng) {
  const shapes = [];
  const scale = height / 240;
  // Five discs covering about 5.5% of the canvas: with their moving shade and
  // the pixels they uncover, 4-7% of the pixels change from frame to frame.
  const baseRadius = Math.sqrt((0.011 * width * height) / Math.PI);
  for (let k = 0; k < 5; k++) {
    const r = baseRadius * rng.range(0.8, 1.2);
    const speed = rng.range(1.0, 2.0) * scale;
    const angle = rng.range(0, 2 * Math.PI);
    shapes.push({
      r,
      x: rng.range(r, width - r),
      y: rng.range(r, height * 0.8 - r),
      vx: speed * Math.cos(angle),
      vy: speed * Math.sin(angle),
      colour: [rng.range(60, 255), rng.range(20, 200), rng.range(0, 160)],
    });
  }
  return shapes;
}

function advance(shapes, width, height) {
  for (const s of shapes) {
    s.x += s.vx;
    s.y += s.vy;
    if (s.x < s.r || s.x > width - s.r) s.vx = -s.vx;
    if (s.y < s.r || s.y > height - s.r) s.vy = -s.vy;
  }
}

// An anti-aliased disc with a radial shade that moves with it. With `alphaOut`
// the edge coverage goes into the alpha byte (straight alpha), otherwise the
// disc is blended over what is already there.
function paintDisc(pixels, width, height, s, alphaOut) {
  const x0 = Math.max(0, Math.floor(s.x - s.r - 1));
  const x1 = Math.min(width - 1, Math.ceil(s.x + s.r + 1));
  const y0 = Math.max(0, Math.floor(s.y - s.r - 1));
  const y1 = Math.min(height - 1, Math.ceil(s.y + s.r + 1));
  const [cr, cg, cb] = s.colour;
  for (let y = y0; y <= y1; y++) {
    const dy = y + 0.5 - s.y;
    for (let x = x0; x <= x1; x++) {
      const dx = x + 0.5 - s.x;
      const d = Math.sqrt(dx * dx + dy * dy);
      const coverage = Math.min(1, Math.max(0, s.r + 0.5 - d));
      if (coverage === 0) continue;
      const shade = 1.15 - 0.55 * (d / s.r);
      const r = clampByte(cr * shade);
      const g = clampByte(cg * shade);
      const b = clampByte(cb * shade);
      const o = (y * width + x) * 4;
      if (alphaOut) {
        const a = Math.round(coverage * 255);
        if (a <= pixels[o + 3]) continue;
        pixels[o] = r;
        pixels[o + 1] = g;
        pixels[o + 2] = b;
        pixels[o + 3] = a;
      } else {
        pixels[o] = Math.round(pixels[o] + (r - pixels[o]) * coverage);
        pixels[o + 1] = Math.round(pixels[o + 1] + (g - pixels[o + 1]) * coverage);
        pixels[o + 2] = Math.round(pixels[o + 2] + (b - pixels[o + 2]) * coverage);
      }
    }
  }
}

function fillNoise(pixels, rng) {
  for (let o = 0; o < pixels.length; o += 4) {
    const v = rng.next();
    pixels[o] = v & 255;
    pixels[o + 1] = (v >>> 8) & 255;
    pixels[o + 2] = (v >>> 16) & 255;
    pixels[o + 3] = 255;
  }
}

function changedPixelFraction(frames) {
  if (frames.length < 2) return 0;
  let changed = 0;
  for (let f = 1; f < frames.length; f++) {
    const cur = frames[f];
    const prev = frames[f - 1];
    for (let o = 0; o < cur.length; o += 4) {
      if (cur[o] !== prev[o] || cur[o + 1] !== prev[o + 1] ||
          cur[o + 2] !== prev[o + 2] || cur[o + 3] !== prev[o + 3]) {
        changed++;
      }
    }
  }
  return changed / ((frames[0].length / 4) * (frames.length - 1));
}

// With `contiguous`, all frames are views into one Buffer, frame after frame
// (what sharp takes, and what the floor copies at once). Otherwise every frame
// owns its memory, like a frame from a canvas: gifenc needs that, because it
// reads a frame through its whole underlying ArrayBuffer.
function generateWorkload(name, { contiguous = true, cacheDir = CACHE_DIR } = {}) {
  const spec = WORKLOADS[name];
  if (!spec) throw new Error(`unknown workload "${name}"`);
  const { width, height, kind } = spec;
  const frameBytes = width * height * 4;
  const file = cachedSourcePath(name, cacheDir);
  let data = null;
  let source = null;
  if (file) {
    if (!fs.existsSync(file)) {
      throw new Error(`workload "${name}" is made by ${kind === 'ffmpeg' ? 'ffmpeg' : 'Chromium'} into ${file}, which is missing`);
    }
    const bytes = fs.readFileSync(file);
    if (bytes.length !== frameBytes * spec.frames) throw new Error(`${file}: ${bytes.length} bytes, expected ${frameBytes * spec.frames}`);
    if (contiguous) data = bytes;
    else source = bytes;
  } else if (contiguous) {
    data = Buffer.alloc(frameBytes * spec.frames);
  }
  const frames = [];
  for (let f = 0; f < spec.frames; f++) {
    frames.push(contiguous ? data.subarray(f * frameBytes, (f + 1) * frameBytes) : Buffer.from(new ArrayBuffer(frameBytes)));
  }
  const rng = makeLcg(0x5eed0000 + name.length * 7919 + width);

  if (file) {
    if (!contiguous) frames.forEach((frame, f) => source.copy(frame, 0, f * frameBytes, (f + 1) * frameBytes));
  } else if (kind === 'noise') {
    for (const frame of frames) fillNoise(frame, rng);
  } else {
    const background = Buffer.alloc(frameBytes);
    if (kind === 'scene') paintGradient(background, width, height);
    paintDetail(background, width, height, rng, kind === 'alpha');
    const shapes = makeShapes(width, height, rng);
    for (const frame of frames) {
      frame.set(background);
      for (const s of shapes) paintDisc(frame, width, height, s, kind === 'alpha');
      advance(shapes, width, height);
    }
  }

  return {
    name,
    width,
    height,
    frameCount: spec.frames,
    frameBytes,
    inputBytes: frameBytes * spec.frames,
    data,
    frames,
    frame: (f) => frames[f],
  };
}

module.exports = {
  WORKLOADS, CACHE_DIR, CACHED_KINDS, FFMPEG_RATE, makeLcg, generateWorkload, changedPixelFraction,
  hasFfmpeg, ffmpegSourcePath, makeFfmpegSource, ensureFfmpegSource, cachedSourcePath, ensureCachedSource,
};

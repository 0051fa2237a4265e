/**
 * Animated GIF encoder: raw RGBA frames in, one shared 256-colour NeuQuant
 * palette, a GIF89a file out. The encoding runs off the JavaScript thread.
 *
 * Every failure is a plain `Error` with a `message` and an own `code` (the
 * name of a Node-API status, such as `"GenericFailure"` or `"NumberExpected"`).
 * Numbers go through JavaScript's ToUint32: fractions truncate, `-1` becomes
 * 4294967295, and `NaN`, `±Infinity`, `-0` and 2^32 become 0.
 */
import type { Duplex } from 'node:stream';

/** Options of the encoder, given to the constructor. */
export interface EncoderOptions {
  /**
   * `'first'` (default): the first fully transparent colour met becomes the
   * transparent index and every frame is drawn over the one before, so a
   * transparent pixel keeps what the previous frame showed. `'exact'`: a pixel
   * whose alpha is below `alphaThreshold` is transparent, every other pixel is
   * opaque in its own colour, and each frame shows only its own pixels.
   */
  transparency?: 'first' | 'exact';
  /** 0 to 255, default 128; read with `transparency: 'exact'`. */
  alphaThreshold?: number;
  /**
   * Frames after the first store only the smallest rectangle that changed
   * (runs of unchanged pixels inside it transparent where that is smaller);
   * frames that did not change are merged into the previous frame's delay;
   * the colour table holds only the colours written. Every viewer shows the
   * same frames as without it. With `transparency: 'exact'` and transparent
   * pixels, frames are written whole.
   */
  optimize?: boolean;
  /**
   * `'neuquant'` (default): trained on every `sampleFactor`-th pixel.
   * `'quality'`: a palette from every pixel of every frame (a histogram, Wu's
   * cuts refined by k-means), so that thin features and small areas keep
   * their colours; an animation of at most `colors` colours keeps them exactly.
   * When there are more, one entry of `colors` is kept transparent (with
   * `transparency: 'first'`), for the unchanged pixels of `optimize`.
   */
  quantizer?: 'neuquant' | 'quality';
  /** The palette's largest size, 2 to 256 (default 256), the transparent entry included. */
  colors?: number;
  /**
   * `'none'` (default), `'ordered'` (an 8x8 Bayer pattern: a pixel that did not
   * change keeps its index, so `optimize` still finds it), or
   * `'floyd-steinberg'` (error diffusion, serpentine).
   */
  dither?: 'none' | 'ordered' | 'floyd-steinberg';
  /**
   * 0 (default, lossless) to 100: the LZW compressor may write a pixel in
   * another colour of the palette where that makes a longer string, that
   * colour at most a distance farther from the pixel's true colour than its
   * own palette colour, growing with the level (the summed squared red,
   * green and blue differences of a grey step of `lossy / 4` in each
   * channel; up to twice that for a pixel that stands out from the pixels
   * written before and after it, as grain does), and each frame's
   * substitutions adding at most a share of the frame's own error against
   * its true colours (0.35% a level up to 70, then doubling every 6 levels).
   * The stream measures from the palette colour, with no share. Flat areas
   * keep their colour; transparent pixels stay exactly transparent.
   * Deterministic, as every other setting.
   */
  lossy?: number;
  /**
   * A byte budget, 1 to 2^53 - 1: each finish makes the file at the lowest
   * `lossy` level from the one given that fits (then at fewer `colors`),
   * using 90-100% of the budget where it can, in a few compressions of the
   * same conversion (`onProgress` phase `'fitting'`, the last such report
   * naming the `lossy` and `colors` chosen). If no setting fits, the
   * finish rejects with reason `'tooLarge'` and writes no file. Not taken by
   * `createEncodeStream`.
   */
  maxBytes?: number;
}

/** Options of one frame, given to `addFrame`. */
export interface FrameOptions {
  /**
   * This frame's display time in milliseconds, 0 to 655350, stored as the
   * nearest hundredth of a second (halves up). Browsers show delays under
   * 20 ms as 100 ms.
   */
  delay?: number;
}

/** `'fitting'` only with `maxBytes`: trials done of the most that may be made. */
export type FinishPhase = 'sampling' | 'training' | 'indexing' | 'fitting' | 'writing';

export interface FinishProgress {
  phase: FinishPhase;
  /** Frames done in this phase (training: 0 or 1; fitting: trials made). */
  done: number;
  /** Frames of the phase (training: 1; fitting: the most trials it may make so far). */
  total: number;
  /**
   * Only in the last `'fitting'` report (where `done` equals `total`): the
   * `lossy` level and `colors` that, given without `maxBytes`, make the
   * same bytes as the budget's file.
   */
  lossy?: number;
  colors?: number;
}

/** Options of `finish` and `finishToBuffer`. */
export interface FinishOptions {
  /**
   * Aborting rejects the promise with an `AbortError` (`code` `'ABORT_ERR'`,
   * `cause` the signal's reason); the work stops at its next step or frame.
   * A file not yet opened is left alone; one already truncated is removed.
   */
  signal?: AbortSignal;
  /**
   * Called on the JavaScript thread, at least once per phase and at most about
   * every 16 ms, never after the promise settles. If it throws, the finish
   * stops and rejects with what it threw.
   */
  onProgress?: (progress: FinishProgress) => void;
}

/**
 * Which failure of the work it was: those that share "GIF encoder encountered
 * an error", and `'tooLarge'` (`maxBytes` out of reach; its message names the
 * smallest size made).
 */
export type FailureReason = 'noFrames' | 'frameTooShort' | 'writeFailed' | 'outOfMemory' | 'tooLarge';

/** The errors of this package: a plain `Error` with an own `code`. */
export interface GIFEncoderError extends Error {
  code: string;
  reason?: FailureReason;
  /** The index of the frame at fault, where one is. */
  frame?: number;
}

export class GIFEncoder {
  /**
   * @param width Canvas width in pixels, 0 to 65535.
   * @param height Canvas height in pixels, 0 to 65535.
   * @param path Output file; created or truncated only once the frames have
   *   been converted. Every `finish` of this encoder writes to it.
   * @param options See `EncoderOptions`; an unknown key or a wrong value
   *   throws `InvalidArg` with a message that names the option.
   * @throws `NumberExpected` for a non-number size, `GenericFailure` "The
   *   provided argument was too large" above 65535, `StringExpected` for a
   *   non-string path, `InvalidArg` when called without `new`.
   */
  constructor(width: number, height: number, path: string, options?: EncoderOptions);

  /**
   * Adds one frame of `width` × `height` RGBA pixels, row by row. The bytes
   * are not copied: leave them unchanged until the promise of the `finish`
   * that takes this frame settles. Any ArrayBufferView is accepted (Buffer,
   * Uint8Array, Uint8ClampedArray such as canvas `ImageData.data`, other
   * typed arrays by their bytes, DataView); anything else throws `InvalidArg`.
   */
  addFrame(frame: ArrayBufferView, options?: FrameOptions): void;

  /**
   * Frames per second, 1 to 65535 (default 25). Each frame shows for
   * ⌊1000 / rate⌋ ms, stored in hundredths of a second.
   * @throws `GenericFailure` "The provided argument was too small" for 0,
   *   "The provided argument was too large" above 65535.
   */
  setFrameRate(framesPerSecond: number): void;

  /**
   * Sub-sampling step of palette training, 1 to 4294967295 (default 10):
   * higher is faster and coarser.
   * @throws `GenericFailure` "The provided argument was too small" for 0.
   */
  setSampleFactor(factor: number): void;

  /**
   * Loop count, 0 to 65535. Never set: loop forever. 0: play once (no
   * looping extension). n: repeat n times.
   * @throws `GenericFailure` "The provided argument was too large" above 65535.
   */
  setRepeat(count: number): void;

  /**
   * Encodes the frames added since the previous `finish` with the current
   * settings and writes the file. Returns at once; the promise resolves with
   * `undefined` once the file is written and closed, or rejects with an
   * `Error`. Finishes of one encoder run one after another in call order;
   * await a promise before another encoder writes the same path.
   */
  finish(options?: FinishOptions): Promise<void>;

  /**
   * Takes the frames and settings exactly as `finish` does, writes no file,
   * and resolves with a Buffer of the bytes `finish` would have written.
   */
  finishToBuffer(options?: FinishOptions): Promise<Buffer>;
}

/** Options of `encode`: the canvas, the timing, where it goes, and every encoder option. */
export interface EncodeOptions extends EncoderOptions, FinishOptions {
  width: number;
  height: number;
  /** Milliseconds, one for every frame or one per frame. */
  delay?: number | readonly number[];
  /**
   * Frames per second, instead of `delay`: per-frame delays in hundredths
   * whose running sum stays within half a hundredth of the exact time (30
   * fps: 3, 4, 3, 3, 4, 3).
   */
  fps?: number;
  /** As `setRepeat`; absent: loop forever. */
  repeat?: number;
  /** As `setSampleFactor`. */
  sampleFactor?: number;
  /** Write this file and resolve with `undefined`; absent: resolve with a Buffer. */
  path?: string;
}

/**
 * Encodes all frames in one call. Each frame must hold width × height × 4
 * bytes; a frame that does not is named in the error.
 */
export function encode(frames: Iterable<ArrayBufferView>, options: EncodeOptions & { path: string }): Promise<void>;
export function encode(frames: Iterable<ArrayBufferView>, options: EncodeOptions & { path?: undefined }): Promise<Buffer>;
export function encode(frames: Iterable<ArrayBufferView>, options: EncodeOptions): Promise<Buffer | void>;

/** What `onProgress` of a stream hears: `total` is unknown until the input ended. */
export interface StreamProgress {
  phase: 'training' | 'writing';
  /** Training: 0 before a palette is trained, 1 once it is. Writing: frames written so far. */
  done: number;
  /** Training: 1. Writing: the frame count once the writable side has ended, else `undefined`. */
  total: number | undefined;
}

/** Options of `createEncodeStream`. */
export interface EncodeStreamOptions extends Omit<EncoderOptions, 'maxBytes'> {
  width: number;
  height: number;
  /** Milliseconds every frame shows, 0 to 655350 (instead of `fps`). Neither: 40. */
  delay?: number;
  /** Frames per second, may be fractional: delays as `encode()` gives them for `fps`. */
  fps?: number;
  /** As `setRepeat`; absent: loop forever. */
  repeat?: number;
  /** As `setSampleFactor`. */
  sampleFactor?: number;
  /** The stream is destroyed with an `AbortError` (`code` `'ABORT_ERR'`, `cause` the signal's reason). */
  signal?: AbortSignal;
  /** Called on the JavaScript thread after each step; if it throws, the stream is destroyed with what it threw. */
  onProgress?: (progress: StreamProgress) => void;
  /**
   * `'scene'` (default): a new palette, written as local colour tables, when
   * the frames no longer fit the current one. `'first'`: one palette, trained
   * on the first `paletteFrames` frames.
   */
  palette?: 'first' | 'scene';
  /** Frames a palette is trained on: default about one second of frames, 1 to what fits in 64 MiB of RGBA. */
  paletteFrames?: number;
  /** Default `'quality'` on a stream. */
  quantizer?: 'neuquant' | 'quality';
  /** Default `true` on a stream. */
  optimize?: boolean;
}

/** The stream `createEncodeStream` returns. */
export interface EncodeStream extends Duplex {
  /** Frames the stream holds: the window being gathered, or the step being encoded and those that came meanwhile. */
  readonly framesHeld: number;
}

/**
 * A Duplex: one frame of `width` × `height` × 4 bytes per write (object
 * mode; any ArrayBufferView, the stream's until that write's callback runs),
 * the GIF's bytes on the readable side as they are made.
 */
export function createEncodeStream(options: EncodeStreamOptions): EncodeStream;

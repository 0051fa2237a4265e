/**
 * Animated GIF encoder: raw RGBA frames in, one shared 256-colour NeuQuant
 * palette, a GIF89a file out. The encoding runs off the JavaScript thread.
 *
 * Every failure is a plain `Error` with a `message` and an own `code` (the
 * name of a Node-API status, such as `"GenericFailure"` or `"NumberExpected"`).
 * Numbers go through JavaScript's ToUint32: fractions truncate, `-1` becomes
 * 4294967295, and `NaN`, `±Infinity`, `-0` and 2^32 become 0.
 */
export class GIFEncoder {
  /**
   * @param width Canvas width in pixels, 0 to 65535.
   * @param height Canvas height in pixels, 0 to 65535.
   * @param path Output file; created or truncated only once the frames have
   *   been converted. Every `finish` of this encoder writes to it.
   * @throws `NumberExpected` for a non-number size, `GenericFailure` "The
   *   provided argument was too large" above 65535, `StringExpected` for a
   *   non-string path, `InvalidArg` when called without `new`.
   */
  constructor(width: number, height: number, path: string);

  /**
   * Adds one frame of `width` × `height` RGBA pixels, row by row. The bytes
   * are not copied: leave them unchanged until the promise of the `finish`
   * that takes this frame settles. Any ArrayBufferView is accepted (Buffer,
   * Uint8Array, Uint8ClampedArray such as canvas `ImageData.data`, other
   * typed arrays by their bytes, DataView); anything else throws `InvalidArg`.
   */
  addFrame(frame: ArrayBufferView): void;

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
  finish(): Promise<void>;
}

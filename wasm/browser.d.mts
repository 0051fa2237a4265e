// Types of velmora-gif-encoder/browser (wasm/browser.mjs).
import type { EncoderOptions, EncodeOptions, EncodeStreamOptions, FinishOptions, FrameOptions } from '../index.js';

export type { EncoderOptions, EncodeStreamOptions, FinishOptions, FrameOptions } from '../index.js';

/** As the package's `encode()` without `path`: resolves with the GIF's bytes. */
export function encode(frames: Iterable<ArrayBufferView>, options: Omit<EncodeOptions, 'path'>): Promise<Uint8Array>;

/**
 * As the package's class without the path. The calls are kept and made in
 * the encoder's worker at `finishToBuffer`, whose promise rejects with what
 * a call would have thrown.
 */
export class GIFEncoder {
  constructor(width: number, height: number, options?: EncoderOptions);
  addFrame(frame: ArrayBufferView, options?: FrameOptions): void;
  setFrameRate(framesPerSecond: number): void;
  setSampleFactor(factor: number): void;
  setRepeat(count: number): void;
  finishToBuffer(options?: FinishOptions): Promise<Uint8Array>;
}

/**
 * Frames in, the GIF's bytes out as they are made, as the Node.js stream
 * makes them; at most the palette window and one step of frames are held.
 */
export function createEncodeStream(options: EncodeStreamOptions): TransformStream<ArrayBufferView, Uint8Array>;

/** Whether the encoder runs with threads here (the page is cross-origin isolated). */
export function usesThreads(): boolean;

declare const velmora: { encode: typeof encode; GIFEncoder: typeof GIFEncoder; createEncodeStream: typeof createEncodeStream; usesThreads: typeof usesThreads };
export default velmora;

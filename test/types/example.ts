// Compiled with `tsc --strict --noEmit`: the package's types as a user meets them.
import { pipeline } from 'node:stream/promises';
import { Readable } from 'node:stream';
import { GIFEncoder, createEncodeStream, encode, type FinishProgress, type GIFEncoderError, type StreamProgress } from 'velmora-gif-encoder';

async function main(): Promise<void> {
  const width = 4;
  const height = 4;
  const frame = new Uint8ClampedArray(width * height * 4);
  const encoder = new GIFEncoder(width, height, 'out.gif', { transparency: 'exact', alphaThreshold: 64, optimize: true, quantizer: 'quality', colors: 64, dither: 'ordered' });
  encoder.setFrameRate(10);
  encoder.addFrame(frame, { delay: 120 });
  const controller = new AbortController();
  const onProgress = (progress: FinishProgress): void => {
    if (progress.phase === 'writing' && progress.done === progress.total) controller.abort();
    if (progress.lossy !== undefined) console.log(progress.lossy + 0, (progress.colors ?? 256) + 0);
  };
  await encoder.finish({ signal: controller.signal, onProgress });
  encoder.addFrame(frame);
  const bytes: Buffer = await encoder.finishToBuffer();
  const viaEncode: Buffer = await encode([frame, frame], { width, height, fps: 30 });
  const written: void = await encode([frame], { width, height, delay: [100], path: 'one.gif' });
  const fitted: Buffer = await encode([frame], { width, height, optimize: true, lossy: 20, maxBytes: 8 * 1024 * 1024,
    onProgress: ({ phase }) => console.log(phase === 'fitting' ? 'fitting' : phase) });
  const stream = createEncodeStream({ width, height, fps: 29.97, palette: 'first', paletteFrames: 30, lossy: 40,
    onProgress: (progress: StreamProgress) => console.log(progress.phase, progress.done, progress.total ?? 'unknown') });
  const held: number = stream.framesHeld;
  await pipeline(Readable.from([frame, frame]), stream, async function* (source: AsyncIterable<Buffer>) {
    for await (const chunk of source) console.log(chunk.length, held);
  });
  try {
    await encoder.finish();
  } catch (caught) {
    const error = caught as GIFEncoderError;
    console.log(error.code, error.reason === 'tooLarge', error.frame, bytes.length, viaEncode.length, written, fitted.length);
  }
}

void main();

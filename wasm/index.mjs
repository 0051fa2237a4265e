// The ES module face of velmora-gif-encoder/wasm: the same exports as index.js.
import velmora from './index.js';

export const { GIFEncoder, encode, createEncodeStream } = velmora;
export default velmora;

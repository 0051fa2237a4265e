// A stand-in for Node.js's Buffer where the host has none (browsers, edge
// runtimes), loaded before emnapi's runtime, which makes Node-API Buffers
// with whatever Buffer there is when it loads: a Uint8Array with the few
// calls emnapi makes. A classic script (importScripts, or evaluated as is).
if (typeof globalThis.Buffer !== 'function') {
  globalThis.Buffer = class Buffer extends Uint8Array {
    static from(source, byteOffset = 0, length = undefined) {
      if (ArrayBuffer.isView(source) || Array.isArray(source)) return new Buffer(source);
      return new Buffer(source, byteOffset, length ?? source.byteLength - byteOffset);
    }

    static alloc(size) {
      return new Buffer(size);
    }

    static isBuffer(value) {
      return value instanceof Buffer;
    }
  };
}

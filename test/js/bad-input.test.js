'use strict';
// Every member with every kind of JavaScript value: the outcome follows from
// what each argument is read as (a number through ToUint32, a string, a
// Buffer or other ArrayBufferView), never a crash; and a failed call leaves
// the encoder as it was, so its file comes out byte for byte the same.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { GIFEncoder, tempDir, makeFrame } = require('./fixtures');

const TOO_LARGE = 'The provided argument was too large';
const TOO_SMALL = 'The provided argument was too small';
const SIDE = 4;

function detachedBuffer() {
  const buffer = Buffer.from(new ArrayBuffer(64));
  structuredClone(buffer.buffer, { transfer: [buffer.buffer] });
  assert.equal(buffer.length, 0);
  return buffer;
}

function oddOffsetView() {
  const backing = Buffer.alloc(SIDE * SIDE * 4 + 1, 7);
  return backing.subarray(1);
}

let huge;
const hugeBuffer = () => (huge ??= Buffer.allocUnsafe(2 ** 30));

const typedArrays = [Int8Array, Uint8Array, Uint8ClampedArray, Int16Array, Uint16Array, Int32Array,
  Uint32Array, Float32Array, Float64Array, BigInt64Array, BigUint64Array];

// Factories, so that each call gets a fresh value.
const values = [
  ['undefined', () => undefined],
  ['null', () => null],
  ['true', () => true],
  ['false', () => false],
  ['0', () => 0],
  ['-0', () => -0],
  ['1', () => 1],
  ['7', () => 7],
  ['65535', () => 65535],
  ['65536', () => 65536],
  ['NaN', () => NaN],
  ['Infinity', () => Infinity],
  ['-Infinity', () => -Infinity],
  ['2^32', () => 2 ** 32],
  ['2^32 + 3', () => 2 ** 32 + 3],
  ['2.75', () => 2.75],
  ['0.5', () => 0.5],
  ['-1', () => -1],
  ['-65535.5', () => -65535.5],
  ['Number.MAX_VALUE', () => Number.MAX_VALUE],
  ['BigInt 5n', () => 5n],
  ['empty string', () => ''],
  ['string "5"', () => '5'],
  ['symbol', () => Symbol('s')],
  ['plain object with valueOf', () => ({ valueOf: () => 5, length: 64 })],
  ['array', () => [1, 2, 3]],
  ['function', () => () => 5],
  ['boxed number', () => new Number(5)],
  ['ArrayBuffer', () => new ArrayBuffer(64)],
  ...typedArrays.map((Type) => [Type.name, () => new Type(16)]),
  ['DataView', () => new DataView(new ArrayBuffer(64))],
  ['Buffer', () => makeFrame(SIDE, SIDE, 3)],
  ['detached Buffer', detachedBuffer],
  ['Buffer view at an odd offset', oddOffsetView],
  ['huge Buffer (1 GiB)', hugeBuffer],
];

const failure = (code, message = '') => ({ code, message });
const asUint32 = (value) => (typeof value === 'number' ? value >>> 0 : null);

// What a number member must do with `value`: null for acceptance, else its error.
function numberOutcome(value, { smallest, largest }) {
  const n = asUint32(value);
  if (n === null) return failure('NumberExpected');
  if (n < smallest) return failure('GenericFailure', TOO_SMALL);
  if (n > largest) return failure('GenericFailure', TOO_LARGE);
  return null;
}

// Each member: how to call it with the value, and the outcome the value must give.
const members = [
  ['constructor width', (_e, file, v) => new GIFEncoder(v, SIDE, file), (v) => numberOutcome(v, { smallest: 0, largest: 65535 })],
  ['constructor height', (_e, file, v) => new GIFEncoder(SIDE, v, file), (v) => numberOutcome(v, { smallest: 0, largest: 65535 })],
  ['constructor path', (_e, _file, v) => new GIFEncoder(SIDE, SIDE, v), (v) => (typeof v === 'string' ? null : failure('StringExpected'))],
  ['addFrame', (e, _file, v) => e.addFrame(v), (v) => (ArrayBuffer.isView(v) ? null : failure('InvalidArg'))],
  ['setFrameRate', (e, _file, v) => e.setFrameRate(v), (v) => numberOutcome(v, { smallest: 1, largest: 65535 })],
  ['setSampleFactor', (e, _file, v) => e.setSampleFactor(v), (v) => numberOutcome(v, { smallest: 1, largest: 2 ** 32 - 1 })],
  ['setRepeat', (e, _file, v) => e.setRepeat(v), (v) => numberOutcome(v, { smallest: 0, largest: 65535 })],
  // finish reads no argument: any value is ignored.
  ['finish', (e, _file, v) => e.finish(v), () => null],
];

// An encoder with two frames and every setting changed from its default.
function preparedEncoder(file) {
  const encoder = new GIFEncoder(SIDE, SIDE, file);
  encoder.addFrame(makeFrame(SIDE, SIDE, 0));
  encoder.addFrame(makeFrame(SIDE, SIDE, 1));
  encoder.setFrameRate(10);
  encoder.setSampleFactor(2);
  encoder.setRepeat(3);
  return encoder;
}

test('every member with every kind of value: its documented outcome, and a failure changes nothing', async (t) => {
  const dir = tempDir(t);
  const baselineFile = path.join(dir, 'baseline.gif');
  await preparedEncoder(baselineFile).finish();
  const baseline = fs.readFileSync(baselineFile);

  let failures = 0;  // also numbers the files
  for (const [memberName, call, outcomeOf] of members) {
    for (const [valueName, make] of values) {
      const name = `${memberName} with ${valueName}`;
      const file = path.join(dir, `${failures}.gif`);
      const encoder = preparedEncoder(file);
      const value = make();
      const expected = outcomeOf(value);
      let returned;
      let thrown;
      try {
        returned = call(encoder, file, value);
      } catch (error) {
        thrown = error;
      }
      if (expected === null) {
        assert.equal(thrown, undefined, `${name} threw ${thrown}`);
        if (memberName === 'finish') await returned;
        else if (!memberName.startsWith('constructor')) assert.equal(returned, undefined, name);
        continue;
      }
      assert.ok(thrown !== undefined, `${name} did not throw`);
      assert.equal(Object.getPrototypeOf(thrown), Error.prototype, name);
      assert.deepEqual({ code: thrown.code, message: thrown.message }, expected, name);
      failures++;
      if (memberName.startsWith('constructor')) continue;
      await encoder.finish();
      assert.ok(fs.readFileSync(file).equals(baseline), `${name} changed the encoder`);
    }
  }
});

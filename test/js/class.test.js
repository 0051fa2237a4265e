'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { GIFEncoder, addonPath, thrownError } = require('./fixtures');

const TOO_LARGE = 'The provided argument was too large';
const TOO_SMALL = 'The provided argument was too small';
const encoder = () => new GIFEncoder(4, 4, 'unused.gif');

test('the module exports only GIFEncoder, with five prototype methods in order, then the extensions', () => {
  const addon = require(addonPath);
  assert.deepEqual(Object.getOwnPropertyNames(addon), ['GIFEncoder']);
  assert.equal(typeof GIFEncoder, 'function');
  assert.equal(GIFEncoder.name, 'GIFEncoder');
  const names = ['addFrame', 'setFrameRate', 'setSampleFactor', 'setRepeat', 'finish'];
  const extensions = ['finishToBuffer'];
  // The shape of a plain class with more methods: no prototype in between.
  assert.equal(Object.getPrototypeOf(GIFEncoder.prototype), Object.prototype);
  assert.deepEqual(Object.getOwnPropertyNames(GIFEncoder.prototype), [...names, ...extensions, 'constructor']);
  for (const name of [...names, ...extensions]) {
    const { value, writable, enumerable, configurable } = Object.getOwnPropertyDescriptor(GIFEncoder.prototype, name);
    assert.equal(typeof value, 'function', name);
    assert.deepEqual({ writable, enumerable, configurable }, { writable: true, enumerable: true, configurable: true }, name);
  }
});

test('members throw the stated code and message, first failing step first', () => {
  const cases = [
    ['string width', () => new GIFEncoder('1', 1, 'p'), 'NumberExpected', ''],
    ['one number only: the height is missing', () => new GIFEncoder(1), 'NumberExpected', ''],
    ['missing path', () => new GIFEncoder(1, 1), 'StringExpected', ''],
    ['number path', () => new GIFEncoder(1, 1, 5), 'StringExpected', ''],
    ['width 65536', () => new GIFEncoder(65536, 1, 'p'), 'GenericFailure', TOO_LARGE],
    ['height 65536', () => new GIFEncoder(1, 65536, 'p'), 'GenericFailure', TOO_LARGE],
    ['width -1 is 4294967295', () => new GIFEncoder(-1, 1, 'p'), 'GenericFailure', TOO_LARGE],
    ['BigInt width', () => new GIFEncoder(1n, 1, 'p'), 'NumberExpected', ''],
    ['boxed number width', () => new GIFEncoder(new Number(1), 1, 'p'), 'NumberExpected', ''],
    ['string width before height range', () => new GIFEncoder('1', 65536, 'p'), 'NumberExpected', ''],
    ['range before missing path', () => new GIFEncoder(65536, 1), 'GenericFailure', TOO_LARGE],
    ['without new', () => GIFEncoder(1, 1, 'p'), 'InvalidArg', "Class constructor GIFEncoder cannot be invoked without 'new'"],
    ['call on an existing encoder', () => GIFEncoder.call(encoder(), 1, 1, 'p'), 'InvalidArg', "Class constructor GIFEncoder cannot be invoked without 'new'"],
    ['setFrameRate 65536', () => encoder().setFrameRate(65536), 'GenericFailure', TOO_LARGE],
    ['setFrameRate 0', () => encoder().setFrameRate(0), 'GenericFailure', TOO_SMALL],
    ['setFrameRate NaN is 0', () => encoder().setFrameRate(NaN), 'GenericFailure', TOO_SMALL],
    ['setFrameRate Infinity is 0', () => encoder().setFrameRate(Infinity), 'GenericFailure', TOO_SMALL],
    ['setFrameRate 2^32 is 0', () => encoder().setFrameRate(2 ** 32), 'GenericFailure', TOO_SMALL],
    ['setFrameRate 0.5 is 0', () => encoder().setFrameRate(0.5), 'GenericFailure', TOO_SMALL],
    ['setFrameRate string', () => encoder().setFrameRate('5'), 'NumberExpected', ''],
    ['setFrameRate missing', () => encoder().setFrameRate(), 'NumberExpected', ''],
    ['setSampleFactor 0', () => encoder().setSampleFactor(0), 'GenericFailure', TOO_SMALL],
    ['setSampleFactor -0 is 0', () => encoder().setSampleFactor(-0), 'GenericFailure', TOO_SMALL],
    ['setSampleFactor null', () => encoder().setSampleFactor(null), 'NumberExpected', ''],
    ['setRepeat 65536', () => encoder().setRepeat(65536), 'GenericFailure', TOO_LARGE],
    ['setRepeat -1 is 4294967295', () => encoder().setRepeat(-1), 'GenericFailure', TOO_LARGE],
    ['setRepeat BigInt', () => encoder().setRepeat(5n), 'NumberExpected', ''],
    ['addFrame string', () => encoder().addFrame('pixels'), 'InvalidArg', ''],
    ['addFrame ArrayBuffer', () => encoder().addFrame(new ArrayBuffer(16)), 'InvalidArg', ''],
    ['addFrame plain object', () => encoder().addFrame({ length: 16 }), 'InvalidArg', ''],
    ['addFrame missing', () => encoder().addFrame(), 'InvalidArg', ''],
  ];
  for (const [name, call, code, message] of cases) {
    const error = thrownError(call);
    assert.deepEqual({ code: error.code, message: error.message }, { code, message }, name);
  }
});

test('accepted arguments, including the ones ToUint32 folds into range', () => {
  const cases = [
    ['65535 x 65535', () => new GIFEncoder(65535, 65535, 'p')],
    ['0 x 0 with an empty path', () => new GIFEncoder(0, 0, '')],
    ['fractional sizes truncate', () => new GIFEncoder(1.9, 2.5, 'p')],
    ['2^32 + 5 is 5', () => new GIFEncoder(2 ** 32 + 5, 1, 'p')],
    ['arguments beyond three are ignored', () => new GIFEncoder(1, 1, 'p', 'extra')],
    ['lone surrogate in the path', () => new GIFEncoder(1, 1, 'a\ud800b')],
    ['setFrameRate 65535', () => encoder().setFrameRate(65535)],
    ['setFrameRate 1.9 is 1', () => encoder().setFrameRate(1.9)],
    ['setSampleFactor 4294967295', () => encoder().setSampleFactor(4294967295)],
    ['setRepeat 65535', () => encoder().setRepeat(65535)],
    ['setRepeat 0', () => encoder().setRepeat(0)],
    ['setRepeat NaN is 0', () => encoder().setRepeat(NaN)],
    ['addFrame empty Buffer', () => encoder().addFrame(Buffer.alloc(0))],
    ['addFrame Uint8Array', () => encoder().addFrame(new Uint8Array(64))],
    ['addFrame Uint8ClampedArray', () => encoder().addFrame(new Uint8ClampedArray(64))],
    ['addFrame Float32Array', () => encoder().addFrame(new Float32Array(16))],
    ['addFrame DataView', () => encoder().addFrame(new DataView(new ArrayBuffer(64)))],
  ];
  for (const [name, call] of cases) {
    const result = call();
    if (result instanceof GIFEncoder) continue;
    assert.equal(result, undefined, name);
  }
});

test('a foreign this throws synchronously and creates no promise', () => {
  const args = { addFrame: [Buffer.alloc(4)], setFrameRate: [5], setSampleFactor: [5], setRepeat: [5], finish: [] };
  for (const [name, methodArgs] of Object.entries(args)) {
    let returned = 'nothing';
    let caught;
    try {
      returned = GIFEncoder.prototype[name].apply({}, methodArgs);
    } catch (error) {
      caught = error;
    }
    assert.equal(returned, 'nothing', `${name} returned ${returned}`);
    // Node's receiver check comes before our unwrap; both paths are accepted.
    const illegal = caught instanceof TypeError && caught.message === 'Illegal invocation';
    const unwrapped = Object.getPrototypeOf(caught) === Error.prototype && caught.code === 'InvalidArg';
    assert.ok(illegal || unwrapped, `${name}: ${caught}`);
  }
});

'use strict';
// Verifies the code signature of a thin 64-bit Mach-O file as macOS does
// before it maps the pages: LC_CODE_SIGNATURE points at a SuperBlob whose
// CodeDirectory holds one SHA-256 hash per page of the file up to the
// signature, and the hashes of the blobs in its special slots. An ad-hoc
// signature (no certificate) is what an arm64 Mac requires of every binary.
// Usage: node scripts/check-macho-signature.js FILE [--adhoc]
// Prints what it checked; exits 1 with the reason when it does not verify.
const crypto = require('node:crypto');
const fs = require('node:fs');

const MH_MAGIC_64 = 0xfeedfacf;
const LC_CODE_SIGNATURE = 0x1d;
const CSMAGIC_EMBEDDED_SIGNATURE = 0xfade0cc0;
const CSMAGIC_CODEDIRECTORY = 0xfade0c02;
const CSSLOT_CODEDIRECTORY = 0;
const CS_HASHTYPE_SHA256 = 2;
const CS_ADHOC = 0x2;

function fail(message) {
  throw new Error(message);
}

// The load command's signature location (the header is little-endian).
function signatureRange(file) {
  if (file.length < 32 || file.readUInt32LE(0) !== MH_MAGIC_64) fail('not a thin 64-bit Mach-O file');
  const ncmds = file.readUInt32LE(16);
  let at = 32;
  for (let i = 0; i < ncmds; i++) {
    if (at + 8 > file.length) fail('load commands run past the end of the file');
    const cmd = file.readUInt32LE(at);
    const size = file.readUInt32LE(at + 4);
    if (cmd === LC_CODE_SIGNATURE) return { offset: file.readUInt32LE(at + 8), size: file.readUInt32LE(at + 12) };
    if (size < 8) fail(`load command ${i} has size ${size}`);
    at += size;
  }
  return fail('no LC_CODE_SIGNATURE load command');
}

function sha256(bytes) {
  return crypto.createHash('sha256').update(bytes).digest();
}

// The signature's blobs are big-endian.
function verify(file, { adhoc }) {
  const { offset, size } = signatureRange(file);
  if (offset + size > file.length) fail(`the signature (${offset}+${size}) runs past the end of the file (${file.length})`);
  const blob = file.subarray(offset, offset + size);
  if (blob.readUInt32BE(0) !== CSMAGIC_EMBEDDED_SIGNATURE) fail('the signature is not an embedded-signature SuperBlob');
  const count = blob.readUInt32BE(8);
  const slots = new Map();
  for (let i = 0; i < count; i++) {
    const type = blob.readUInt32BE(12 + i * 8);
    const start = blob.readUInt32BE(16 + i * 8);
    if (start + 8 > blob.length) fail(`blob ${i} lies outside the signature`);
    const length = blob.readUInt32BE(start + 4);
    if (start + length > blob.length) fail(`blob ${i} runs past the signature`);
    slots.set(type, blob.subarray(start, start + length));
  }
  const directory = slots.get(CSSLOT_CODEDIRECTORY) ?? fail('no CodeDirectory');
  if (directory.readUInt32BE(0) !== CSMAGIC_CODEDIRECTORY) fail('the CodeDirectory slot holds no CodeDirectory');
  const flags = directory.readUInt32BE(12);
  const hashOffset = directory.readUInt32BE(16);
  const identOffset = directory.readUInt32BE(20);
  const specialSlots = directory.readUInt32BE(24);
  const codeSlots = directory.readUInt32BE(28);
  const codeLimit = directory.readUInt32BE(32);
  const hashSize = directory.readUInt8(36);
  const hashType = directory.readUInt8(37);
  const pageSize = 2 ** directory.readUInt8(39);
  if (hashType !== CS_HASHTYPE_SHA256 || hashSize !== 32) fail(`hash type ${hashType} of ${hashSize} bytes, not SHA-256`);
  if (adhoc && !(flags & CS_ADHOC)) fail(`flags 0x${flags.toString(16)} lack CS_ADHOC`);
  if (codeLimit !== offset) fail(`the hashes cover ${codeLimit} bytes, the signature starts at ${offset}`);
  if (codeSlots !== Math.ceil(codeLimit / pageSize)) fail(`${codeSlots} page hashes for ${codeLimit} bytes of ${pageSize}-byte pages`);
  if (hashOffset + codeSlots * hashSize > directory.length || hashOffset < specialSlots * hashSize) {
    fail('the hashes lie outside the CodeDirectory');
  }
  for (let page = 0; page < codeSlots; page++) {
    const expected = directory.subarray(hashOffset + page * hashSize, hashOffset + (page + 1) * hashSize);
    const actual = sha256(file.subarray(page * pageSize, Math.min((page + 1) * pageSize, codeLimit)));
    if (!actual.equals(expected)) fail(`page ${page} (bytes ${page * pageSize}..) does not match its hash`);
  }
  // Special slot n sits n hashes before the first page hash; an unused one is zero.
  for (let slot = 1; slot <= specialSlots; slot++) {
    const expected = directory.subarray(hashOffset - slot * hashSize, hashOffset - (slot - 1) * hashSize);
    const held = slots.get(slot);
    if (held ? !sha256(held).equals(expected) : expected.some((byte) => byte !== 0)) {
      fail(`special slot ${slot} does not match ${held ? 'its blob' : 'an absent blob'}`);
    }
  }
  const identEnd = directory.indexOf(0, identOffset);
  const ident = directory.subarray(identOffset, identEnd).toString('latin1');
  return `${codeSlots} page hashes of ${pageSize} bytes and ${specialSlots} special slots verify` +
    ` (identifier ${ident}, flags 0x${flags.toString(16)})`;
}

const [fileName, ...options] = process.argv.slice(2);
try {
  console.log(verify(fs.readFileSync(fileName), { adhoc: options.includes('--adhoc') }));
} catch (error) {
  console.error(`${fileName}: code signature: ${error.message}`);
  process.exit(1);
}

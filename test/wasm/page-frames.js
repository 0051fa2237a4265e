// Frames made from numbers, the same in the page (a classic script: its
// names are global there) and in Node.js (CommonJS) for browser-test.js.

// Three 1024x768 frames (3 MB each), larger than one turn's copy.
function bigFrames() {
  const width = 1024;
  const height = 768;
  const frames = [0, 1, 2].map((step) => {
    const frame = new Uint8Array(width * height * 4);
    for (let at = 0; at < frame.length; at += 4) {
      const x = (at / 4) % width;
      const y = Math.floor(at / 4 / width);
      frame[at] = (x + step * 40) & 255;
      frame[at + 1] = y & 255;
      frame[at + 2] = (x ^ y) & 255;
      frame[at + 3] = 255;
    }
    return frame;
  });
  return { width, height, size: width * height * 4, frames };
}

// Frame `step` of a 64x48 clip of any length: a moving pattern.
function longFrame(step) {
  const width = 64;
  const height = 48;
  const frame = new Uint8Array(width * height * 4);
  for (let at = 0; at < frame.length; at += 4) {
    const x = (at / 4) % width;
    const y = Math.floor(at / 4 / width);
    frame[at] = (x * 4 + step * 3) & 255;
    frame[at + 1] = (y * 5 + (step >> 2)) & 255;
    frame[at + 2] = ((x + y + step) & 16) * 12;
    frame[at + 3] = 255;
  }
  return frame;
}

if (typeof module === 'object' && module !== null) module.exports = { bigFrames, longFrame };

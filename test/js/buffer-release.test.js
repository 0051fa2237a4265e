'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const path = require('node:path');

function collectedIn(scenario) {
  const out = execFileSync(process.execPath, ['--expose-gc', path.join(__dirname, 'buffer-release-child.js'), scenario]);
  return JSON.parse(out);
}

test('frame Buffers are held exactly until they are no longer needed', () => {
  const cases = [
    ['held by a live encoder', 'held', 0],
    ['released by the finaliser of a dropped encoder', 'dropped', 4],
    ['released once finish settles', 'finished', 4],
  ];
  for (const [name, scenario, expected] of cases) {
    assert.deepEqual(collectedIn(scenario), { collected: expected, total: 4 }, name);
  }
});

// How the terminal writes a transaction's values. (The screen itself is tested in the browser:
// tests/browser/terminal_test.mjs.)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPieces } from './testing.mjs';

const { fn } = loadPieces('state', 'utilities', 'rtu', 'terminal');

test('values are shown as 16-bit hex, and a long list by its count', () => {
  const cases = [
    [[], ''],
    [null, ''],
    [[1, -1, 65536], '[0x0001,0xFFFF,0x0000]'],
    [[1, 2, 3, 4, 5, 6, 7, 8], '[0x0001,0x0002,0x0003,0x0004,0x0005,0x0006,0x0007,0x0008]'],
    [[1, 2, 3, 4, 5, 6, 7, 8, 9], '[…9 знач.]'],
  ];
  for (const [values, want] of cases) assert.equal(fn.termValues(values), want, JSON.stringify(values));
});

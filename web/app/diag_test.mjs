// The diagnostics panel's figures as the page writes them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPieces } from './testing.mjs';

const { fn } = loadPieces('state', 'utilities', 'diag');

test('a share is written to a tenth of a percent, and a few errors never read as none', () => {
  const cases = [
    // part, all, shown
    [0, 2000, '0%'],
    [2, 2000, '0.1%'],
    [1, 20000, '<0.1%'],
    [20, 1288, '1.6%'],
    [1, 1, '100%'],
    [0.25, 1, '25%'],
    [0, 0, '—'],
  ];
  for (const [part, all, want] of cases) assert.equal(fn.diagPct(part, all), want, part + ' of ' + all);
});

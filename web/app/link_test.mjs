// How the page tells the age of a value it still shows: by the bridge's clock, whatever the
// browser's clock says. (The notice and the grey look are tested in the browser:
// tests/browser/outage_test.mjs.)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPieces } from './testing.mjs';

const { fn } = loadPieces('state', 'utilities', 'status', 'link');

test('an age is told in the largest whole unit', () => {
  const cases = [
    [0, '0 с назад'], [999, '0 с назад'], [59999, '59 с назад'], [60000, '1 мин назад'],
    [5 * 60000 + 59000, '5 мин назад'], [3599999, '59 мин назад'], [3600000, '1 ч назад'],
    [86399999, '23 ч назад'], [86400000, '1 дн. назад'], [40 * 86400000, '40 дн. назад'],
    // A value stamped a moment after the status was taken is not from the future.
    [-1500, '0 с назад'],
    [NaN, ''],
  ];
  for (const [ms, want] of cases) assert.equal(fn.ageText(ms), want, String(ms));
});

test("the age runs on the bridge's clock from when the status arrived", () => {
  const local = Date.parse('2030-01-01T00:00:00Z');  // the browser's clock, far from the bridge's
  const cases = [
    // value read at, bridge time of the status, ms since the status arrived, age
    ['2024-05-01T12:00:00+03:00', '2024-05-01T12:05:00+03:00', 0, 300000],
    ['2024-05-01T12:00:00+03:00', '2024-05-01T12:05:00+03:00', 7000, 307000],
    ['2024-05-01T09:00:00Z', '2024-05-01T12:00:30+03:00', 0, 30000],
    ['', '2024-05-01T12:05:00+03:00', 0, NaN],
  ];
  for (const [at, now, since, want] of cases) {
    assert.deepEqual(fn.ageMs(at, now, local - since, local), want, at + ' ' + now);
  }
  // A bridge that does not send its time: the browser's clock is all there is.
  assert.equal(fn.ageMs('2029-12-31T23:59:00Z', '', local, local), 60000);
});

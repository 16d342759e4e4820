// The chart's drawing as path data: lines broken at gaps, steps for bits, the day's band, and
// value axes with round ticks. (The chart on the page: tests/browser/chart_test.mjs.)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPieces } from './testing.mjs';

const { fn } = loadPieces('state', 'utilities', 'chart');
const same = (v) => v;

test('a line breaks at each gap; bits are drawn as steps', () => {
  const pts = [{ t: 0, v: 1 }, { t: 10, v: 2 }, { t: 20, v: null }, { t: 30, v: 3 }, { t: 40, v: 4 }];
  assert.equal(fn.chartLine(pts, same, same, false), 'M0.0 1.0L10.0 2.0M30.0 3.0L40.0 4.0');
  const bits = [{ t: 0, v: 0 }, { t: 10, v: 1 }, { t: 25, v: 0 }];
  assert.equal(fn.chartLine(bits, same, same, true), 'M0.0 0.0H10.0V1.0H25.0V0.0');
  assert.equal(fn.chartLine([], same, same, false), '');
});

test('the band runs along the maxima and back along the minima, once per stretch; a lone minute spans its 60 s', () => {
  const pts = [{ t: 0, lo: 1, hi: 3 }, { t: 60, lo: 2, hi: 5 }, { t: 120, lo: null, hi: null }, { t: 180, lo: 4, hi: 6 }];
  assert.equal(fn.chartBand(pts, same, same),
    'M0.0 3.0L60.0 5.0L60.0 2.0L0.0 1.0ZM180.0 6.0L240.0 6.0L240.0 4.0L180.0 4.0Z');
});

test('value axes have round ticks inside them', () => {
  const cases = [
    [[{ v: 21.5 }, { v: 23 }], [21.5, 22, 22.5, 23]],
    [[{ v: 5 }], [4.8, 5, 5.2]],  // a flat line gets room around it
    [[{ v: null, lo: -10, hi: 30 }], [-10, 0, 10, 20, 30]],
    [[], [0, 0.25, 0.5, 0.75, 1]],
  ];
  for (const [pts, ticks] of cases) {
    const axis = fn.chartValueAxis(pts, false);
    assert.deepEqual([...axis.ticks], ticks, JSON.stringify(pts));
    assert.ok(axis.lo < ticks[0] && axis.hi > ticks[ticks.length - 1]);
  }
  assert.deepEqual([...fn.chartValueAxis([], true).ticks], [0, 1]);
});

// What a dashboard tile shows: the slider's value rounded to its step, the text of a value that
// is missing or stale, and when a switch is on. (The screen itself is tested in the browser:
// tests/browser/dashboard_test.mjs.)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPieces } from './testing.mjs';

const { fn } = loadPieces('state', 'utilities', 'status', 'dashboard');

test("a slider's value has as many decimals as its step, and its unit", () => {
  const cases = [
    // parameter, value from the slider (a string) or the status (a number), text
    [{}, 21.456, '21'],
    [{ vstep: 0 }, 7.6, '8'],
    [{ vstep: 2, unit: '°C' }, 21.5, '22 °C'],
    [{ vstep: 0.5 }, '1.25', '1.3'],
    [{ vstep: 0.1, unit: '%' }, '33.333', '33.3 %'],
    [{ vstep: 0.05 }, 0.125, '0.13'],
    // Steps finer than 0.1 all show two decimals.
    [{ vstep: 0.001 }, 1.23456, '1.23'],
    // Trailing zeros are dropped.
    [{ vstep: 0.25 }, '2.50', '2.5'],
    [{ vstep: 0.01 }, 2, '2'],
    [{ vstep: 1 }, -3.5, '-4'],
  ];
  for (const [p, v, want] of cases) assert.equal(fn.sliderText(p, v), want, JSON.stringify(p) + ' ' + v);
});

test('a value without data shows a dash; one from a device gone quiet stays', () => {
  const cases = [
    [{ online: true, text: '21 °C' }, '21 °C'],
    [{ online: false, error: 'Нет данных (маркер)', text: '5' }, '—'],
    [{ online: false, error: 'нет ответа', text: '5' }, '5'],
    [{ online: true, text: '' }, '—'],
    [{}, '—'],
  ];
  for (const [st, want] of cases) assert.equal(fn.shownText(st), want, JSON.stringify(st));
});

test('a switch is on for true or a positive value', () => {
  const cases = [
    [{ boolValue: true }, true], [{ boolValue: false, value: 1 }, true], [{ value: '2' }, true],
    [{ value: 0 }, false], [{ value: -1 }, false], [{}, false],
  ];
  for (const [st, want] of cases) assert.equal(fn.switchOn(st), want, JSON.stringify(st));
});

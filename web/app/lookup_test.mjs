// The next free slave address on a gateway, and the name search of the dashboard and library.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPieces } from './testing.mjs';

const { fn } = loadPieces('state', 'lookup');

test('a new device is offered the address after the highest one on its gateway', () => {
  const on = (gatewayId, ...ids) => ids.map((slaveId) => ({ gatewayId, slaveId }));
  const all247 = on(1, ...Array.from({ length: 247 }, (_, i) => i + 1));
  const cases = [
    // devices, gateway, address offered
    [[], 1, 1],
    [on(1, 1, 2, 3), 1, 4],
    [on(1, 1, 5), 1, 6],
    // Only the chosen gateway counts.
    [[...on(1, 1, 2), ...on(2, 7)], 2, 8],
    [on(2, 7), 1, 1],
    // Past the top the lowest free one is taken; a full gateway still gets a valid number.
    [on(1, 3, 247), 1, 1],
    [on(1, 1, 2, 247), 1, 3],
    [all247, 1, 1],
    // Addresses outside the valid range, as an old import may hold, are ignored.
    [on(1, 0, 300), 1, 1],
  ];
  for (const [devices, gw, want] of cases) {
    assert.equal(fn.nextFreeSlave(devices, gw), want, JSON.stringify(devices.map((d) => d.gatewayId + ':' + d.slaveId).slice(0, 6)) + ' on ' + gw);
  }
});

test('a query finds texts holding each of its words, in any case and with ё as е', () => {
  const cases = [
    [['Котёл', 'котельная'], '', true],
    [['Котёл'], '   ', true],
    [['Котёл'], 'КОТЕЛ', true],
    [['Реле 16 каналов', 'Wiren Board'], 'wiren реле', true],
    [['Реле 16 каналов'], 'реле 8', false],
    [['WB-MSW v.4'], 'msw', true],
    [['Датчик'], 'датчики', false],
    [[undefined, null, 'Насос'], 'насос', true],
  ];
  for (const [texts, query, want] of cases) assert.equal(fn.matchesQuery(texts, query), want, JSON.stringify([texts, query]));
});

// The terminal's HEX view: frames rebuilt from logged transactions, checked against frames whose
// CRC was worked out outside the page (low byte of the CRC first on the wire).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPieces } from './testing.mjs';

const { fn } = loadPieces('state', 'rtu');

test('CRC-16/MODBUS of known frames', () => {
  const cases = [
    [[0x01, 0x03, 0x00, 0x00, 0x00, 0x0a], 0xcdc5],
    [[0x01, 0x01, 0x00, 0x00, 0x00, 0x0a], 0x0dbc],
    [[0x11, 0x03, 0x00, 0x6b, 0x00, 0x03], 0x8776],
    [[], 0xffff],
  ];
  for (const [bytes, crc] of cases) assert.equal(fn.crc16(bytes), crc, bytes.join(' '));
});

test('request and answer frames for each function', () => {
  const tx = (fields) => ({ slaveId: 1, address: 0, quantity: 1, ok: true, values: [], ...fields });
  const cases = [
    // Reads: the function follows the register table, holding when the table is unknown.
    [tx({ op: 'read', regType: 'coil', quantity: 10, values: [1, 0, 1, 0, 0, 0, 0, 0, 1, 1] }),
      '01 01 00 00 00 0A BC 0D', '01 01 02 05 03 FA AD'],
    [tx({ slaveId: 0x11, op: 'read', regType: 'discrete', address: 0xc4, quantity: 22,
      values: [0, 0, 1, 1, 0, 1, 0, 1, 1, 1, 0, 1, 1, 0, 1, 1, 1, 0, 1, 0, 1, 1] }),
    '11 02 00 C4 00 16 BA A9', '11 02 03 AC DB 35 20 18'],
    [tx({ slaveId: 0x11, op: 'read', regType: 'holding', address: 0x6b, quantity: 3, values: [0xae41, 0x5652, 0x4340] }),
      '11 03 00 6B 00 03 76 87', '11 03 06 AE 41 56 52 43 40 49 AD'],
    [tx({ op: 'read', regType: 'input', address: 8, values: [-1] }), '01 04 00 08 00 01 B0 08', '01 04 02 FF FF B8 80'],
    [tx({ op: 'read', regType: 'other', quantity: 10 }), '01 03 00 00 00 0A C5 CD',
      '01 03 14 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 A3 67'],
    // A failed read has no answer frame; a failed write shows the answer it expected.
    [tx({ op: 'read', regType: 'holding', ok: false }), '01 03 00 00 00 01 84 0A', ''],
    // Writes: one coil (on is FF00), one register, several registers (the answer echoes the count).
    [tx({ op: 'write', regType: 'coil', address: 0xac, values: [1] }), '01 05 00 AC FF 00 4C 1B', '01 05 00 AC FF 00 4C 1B'],
    [tx({ op: 'write', regType: 'coil', address: 0xac, values: [0] }), '01 05 00 AC 00 00 0D EB', '01 05 00 AC 00 00 0D EB'],
    [tx({ op: 'write', regType: 'holding', address: 1, values: [3], ok: false }), '01 06 00 01 00 03 98 0B', '01 06 00 01 00 03 98 0B'],
    [tx({ op: 'write', regType: 'holding', address: 5, quantity: 3, values: [1, 2, 3] }),
      '01 10 00 05 00 03 06 00 01 00 02 00 03 2A 91', '01 10 00 05 00 03 90 09'],
    [tx({ op: 'write', regType: 'holding', address: 0x1e, quantity: 2, values: [0x41bc, 0] }),
      '01 10 00 1E 00 02 04 41 BC 00 00 A6 F7', '01 10 00 1E 00 02 21 CE'],
  ];
  for (const [e, request, answer] of cases) {
    const name = e.op + ' ' + e.regType + ' x' + e.quantity;
    assert.equal(fn.rtuFrame(e, 'req'), request, name + ' request');
    assert.equal(fn.rtuFrame(e, 'ans'), answer, name + ' answer');
  }
});

test('missing fields and values give zeros, not a broken frame', () => {
  // A transaction logged before its values arrived: the count stands, the data are zero.
  assert.equal(fn.rtuFrame({ op: 'read', regType: 'holding', ok: true, quantity: 2 }, 'ans'), '00 03 04 00 00 00 00 EA F3');
  assert.equal(fn.rtuFrame({ op: 'write', regType: 'holding' }, 'req'), '00 06 00 00 00 00 88 1B');
  // More values than the quantity's bytes hold do not lengthen the answer.
  assert.equal(fn.rtuFrame({ op: 'read', regType: 'coil', ok: true, slaveId: 1, quantity: 2, values: [1, 0, 0, 0, 0, 0, 0, 0, 1, 1] }, 'ans'),
    '01 01 01 01 90 48');
});

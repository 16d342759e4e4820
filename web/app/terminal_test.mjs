// How the terminal writes a transaction's values. (The screen itself is tested in the browser:
// tests/browser/terminal_test.mjs.)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPieces } from './testing.mjs';

const { fn } = loadPieces('state', 'utilities', 'status', 'rtu', 'terminal');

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

test('the saved file has two rows per transaction with function, frame and error', () => {
  const read = { id: 1, ts: '2024-05-01T10:00:00.123', gatewayId: 0, deviceName: 'Модуль', paramName: 'Входы', slaveId: 1, op: 'read',
    regType: 'coil', address: 0, quantity: 10, values: [1, 0, 1, 0, 0, 0, 0, 0, 1, 1], ok: true, durMs: 3 };
  const failed = { id: 2, ts: '2024-05-01T10:00:01.000', gatewayId: 0, deviceName: '=cmd; "x"', slaveId: 1, op: 'write',
    regType: 'holding', address: 30, quantity: 2, values: [0x41bc, 0], ok: false, err: 'таймаут', durMs: 500 };
  const lines = fn.termFileText([read, failed]).replace(/^\ufeff/, '').split('\r\n');
  assert.deepEqual(lines, [
    'Время;Направление;Шлюз;Устройство;Параметр;Slave;Функция;Адрес;Кол-во;Значения;Кадр RTU (hex);Длительность, мс;Ошибка',
    '2024-05-01T10:00:00.123;→ запрос;;Модуль;Входы;1;01 Read Coils;0x0000 (0);10;;01 01 00 00 00 0A BC 0D;;',
    '2024-05-01T10:00:00.123;← ответ;;Модуль;Входы;1;01 Read Coils;0x0000 (0);10;1 0 1 0 0 0 0 0 1 1;01 01 02 05 03 FA AD;3;',
    '2024-05-01T10:00:01.000;→ запрос;;"\'=cmd; ""x""";;1;16 Write Multiple Registers;0x001E (30);2;0x41BC 0x0000;01 10 00 1E 00 02 04 41 BC 00 00 A6 F7;;',
    '2024-05-01T10:00:01.000;← ответ;;"\'=cmd; ""x""";;1;16 Write Multiple Registers;0x001E (30);2;;;500;таймаут',
    '',
  ]);
});

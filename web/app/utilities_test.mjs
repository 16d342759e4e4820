// The address field's reading and the number and text formatting every screen uses.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPieces } from './testing.mjs';

const { fn } = loadPieces('state', 'utilities');

test('an address is read as decimal or 0x-hex, with blanks and underscores ignored', () => {
  const cases = [
    ['123', 123], ['0x007B', 123], ['0X7b', 123], ['0x00_7B', 123], ['1_000', 1000], [' 0X10 ', 16], ['0xFFFF', 65535],
    // An empty field means address 0.
    ['', 0], ['  ', 0], ['_', 0], [null, 0], [undefined, 0],
    // The range is the server's to refuse, with the field's name in its answer.
    ['65536', 65536], ['0x10000', 65536],
    [7, 7],
  ];
  for (const [input, want] of cases) assert.equal(fn.parseAddr(input), want, JSON.stringify(input));
});

test('an address that is neither form is refused with the text as typed', () => {
  for (const input of ['12a', '0x1G', '0x', '-1', '1.5', '1e3', '0b101', '0o7', '٣', '+5', ' 0x 10']) {
    assert.throws(() => fn.parseAddr(input), { message: 'Адрес: ожидается «123» или «0x007B», получено «' + input + '»' });
  }
});

test('addresses are shown as four hex digits, with the decimal value where there is room', () => {
  const cases = [
    // value, fmtAddr, fmtAddrField
    [16, '0x0010 (16)', '0x0010'],
    [0, '0x0000 (0)', '0x0000'],
    [65535, '0xFFFF (65535)', '0xFFFF'],
    [0x12345, '0x12345 (74565)', '0x12345'],
    // Anything that is not a whole non-negative number is shown as it is.
    [-1, '-1', '-1'],
    [1.5, '1.5', '1.5'],
    ['x', 'x', 'x'],
    ['16', '16', '16'],
    [null, '', ''],
    [undefined, '', ''],
  ];
  for (const [value, addr, field] of cases) {
    assert.equal(fn.fmtAddr(value), addr, 'fmtAddr ' + value);
    assert.equal(fn.fmtAddrField(value), field, 'fmtAddrField ' + value);
  }
  assert.equal(fn.hex4(0xab), '0x00AB');
});

test('text put into markup has its special characters escaped', () => {
  const cases = [
    ['<a href="x">&', '&lt;a href=&quot;x&quot;&gt;&amp;'],
    ['&amp;', '&amp;amp;'],
    ["it's", "it's"],
    [0, '0'],
    [false, 'false'],
    [null, ''],
    [undefined, ''],
  ];
  for (const [input, want] of cases) assert.equal(fn.esc(input), want, String(input));
});

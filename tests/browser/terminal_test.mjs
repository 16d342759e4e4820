// The Modbus terminal against live polling: line format, rebuilt RTU frames checked byte for byte
// against frames worked out by hand, pause, filter, leaving and returning without duplicates, and the saved file.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import * as h from './harness.mjs';

let bridge;
let slave;
let br;
let page;
let gw;
let io;
let other;

// Frames with their CRC-16/MODBUS worked out outside the page (low byte of the CRC first).
const FRAMES = {
  readTenCoils: '01 01 00 00 00 0A BC 0D',
  tenCoilsAnswer: '01 01 02 05 03 FA AD',
  writeThreeRegs: '01 10 00 05 00 03 06 00 01 00 02 00 03 2A 91',
  writeThreeRegsAnswer: '01 10 00 05 00 03 90 09',
  writeFloat: '01 10 00 1E 00 02 04 41 BC 00 00 A6 F7',
  writeFloatAnswer: '01 10 00 1E 00 02 21 CE',
};

before(async () => {
  slave = await h.startSlave();
  const bits = [1, 0, 1, 0, 0, 0, 0, 0, 1, 1];
  for (let i = 0; i < bits.length; i++) await slave.set('coil', i, bits[i]);
  bridge = await h.startBridge();
  gw = await h.addGateway(bridge, slave);
  io = await h.addDevice(bridge, gw.id, {
    name: 'Модуль', params: [
      { name: 'Входы', pkey: 'inputs', regType: 'coil', address: 0, quantity: 10, enabled: true },
      { name: 'Уставка', pkey: 'sp', regType: 'holding', address: 30, quantity: 2, dataType: 'float32', access: 'rw', widget: 'number', enabled: true },
    ],
  });
  io = await bridge.api('GET', `/api/devices/${io.id}`); // the create answer carries no parameter ids
  other = await h.addDevice(bridge, gw.id, { name: 'Другой', slaveId: 2, params: [{ name: 'Счёт', pkey: 'n', address: 40, enabled: true }] });
  br = await h.openBrowser(bridge);
  page = br.page;
});

after(async () => {
  await br?.close();
  await bridge?.close();
  await slave?.close();
});

const shownIds = () => page.evaluate(() => TERM.entries.map((e) => e.id));
const newestOnServer = async () => Math.max(0, ...(await bridge.api('GET', '/api/modbus/log?limit=1')).map((e) => e.id));

// Each transaction is on screen once: one entry in the buffer and exactly two lines.
async function assertNoDuplicates() {
  const { ids, lines } = await page.evaluate(() => ({
    ids: TERM.entries.map((e) => e.id),
    lines: [...document.querySelectorAll('#termLog .t-line')].map((l) => l.dataset.id),
  }));
  assert.equal(new Set(ids).size, ids.length, 'buffer ids are unique');
  const counts = {};
  for (const id of lines) counts[id] = (counts[id] || 0) + 1;
  assert.ok(Object.values(counts).every((n) => n === 2), 'two lines per transaction');
}

function reqLine(text) { return page.locator('#termLog .t-req', { hasText: text }).last(); }
const answerOf = (line) => line.locator('xpath=following-sibling::div[1]');

test('live polling shows request and answer lines', async () => {
  await h.tab(page, 'Терминал');
  const req = reqLine('(Входы)');
  await req.waitFor();
  assert.match(await req.textContent(), /^\d\d:\d\d:\d\d\.\d{3} gw=\d+ slave=1 {2}→ READ coil addr=0x0000 \(0\) qty=10 \(Входы\)$/);
  assert.match(await answerOf(req).textContent(), /^\d\d:\d\d:\d\d\.\d{3} gw=\d+ slave=1 {2}← OK \[…10 знач\.\] \(\d+ ms\)$/);
  await assertNoDuplicates();
});

test('HEX shows frames that match hand-built ones byte for byte', async () => {
  await page.locator('label.switch-line', { hasText: 'HEX' }).click();
  const req = reqLine('(Входы)');
  await req.locator('.t-hex', { hasText: FRAMES.readTenCoils }).waitFor();
  assert.equal(await answerOf(req).locator('.t-hex').textContent(), '[' + FRAMES.tenCoilsAnswer + ']');

  await bridge.api('POST', `/api/params/${io.params[1].id}/command`, { payload: '23.5' });
  const write = reqLine('WRITE holding addr=0x001E (30) qty=2');
  await write.waitFor();
  assert.equal(await write.locator('.t-hex').textContent(), '[' + FRAMES.writeFloat + ']');
  assert.equal(await answerOf(write).locator('.t-hex').textContent(), '[' + FRAMES.writeFloatAnswer + ']');

  // No write of the bridge spans three registers, so that frame is checked on the page's builder.
  const three = await page.evaluate(() => {
    const e = { op: 'write', regType: 'holding', slaveId: 1, address: 5, quantity: 3, values: [1, 2, 3], ok: true };
    return [rtuFrame(e, 'req'), rtuFrame(e, 'ans')];
  });
  assert.deepEqual(three, [FRAMES.writeThreeRegs, FRAMES.writeThreeRegsAnswer]);
  await page.locator('label.switch-line', { hasText: 'HEX' }).click();
});

test('pause holds the screen and resume adds only later transactions', async () => {
  await page.getByRole('button', { name: '⏸ Пауза' }).click();
  const held = await shownIds();
  const heldMax = Math.max(...held);
  await h.waitFor(async () => (await newestOnServer()) > heldMax + 3, 'traffic during the pause');
  assert.deepEqual(await shownIds(), held, 'nothing is added while paused');
  const pausedUpTo = await newestOnServer();
  await page.getByRole('button', { name: '▶ Возобновить' }).click();
  await h.waitFor(async () => Math.max(...(await shownIds())) > pausedUpTo, 'traffic after the resume');
  const during = (await shownIds()).filter((id) => id > heldMax && id <= pausedUpTo);
  assert.deepEqual(during, [], 'transactions of the pause are not shown');
  await assertNoDuplicates();
});

test('a filter change clears the screen and follows one device', async () => {
  const newest = await newestOnServer();
  await page.locator('#termFilter').selectOption({ label: 'Устройство: Стенд/Другой' });
  await h.waitFor(async () => (await shownIds()).some((id) => id > newest), 'traffic of the other device');
  const devices = await page.evaluate(() => [...new Set(TERM.entries.map((e) => e.deviceId))]);
  assert.deepEqual(devices, [other.id]);
  assert.ok((await page.locator('#termLog .t-req').first().textContent()).includes('(Счёт)'));
  await page.locator('#termFilter').selectOption('all:0');
  await h.waitFor(async () => (await page.evaluate(() => TERM.entries.some((e) => e.paramName === 'Входы'))), 'all devices again');
  await assertNoDuplicates();
});

test('leaving the terminal closes its stream; returning shows the time away once', async () => {
  const left = Math.max(...(await shownIds()));
  await h.tab(page, 'Дашборд');
  assert.equal(await page.evaluate(() => TERM.stream), null);
  await h.waitFor(async () => (await newestOnServer()) > left + 4, 'traffic while away');
  const away = (await bridge.api('GET', `/api/modbus/log?since=${left}`)).map((e) => e.id);
  await h.tab(page, 'Терминал');
  await h.waitFor(async () => {
    const ids = new Set(await shownIds());
    return away.every((id) => ids.has(id));
  }, 'the transactions of the time away');
  await assertNoDuplicates();
  assert.deepEqual(br.errors, []);
});

test('an empty terminal says what will appear there; after «Очистить» new traffic goes on, old does not return', async () => {
  await h.tab(page, 'Терминал');
  // Paused, so that the screen stays empty long enough to be looked at.
  await page.getByRole('button', { name: '⏸ Пауза' }).click();
  const before = Math.max(...(await shownIds()));
  await page.getByRole('button', { name: 'Очистить' }).click();
  const hint = await page.locator('#termLog').evaluate((el) => (el.childElementCount === 0 ? getComputedStyle(el, '::before').content : ''));
  assert.match(hint, /Здесь появится обмен с устройствами/);
  await page.getByRole('button', { name: '▶ Возобновить' }).click();
  await h.waitFor(async () => (await shownIds()).length > 2, 'new traffic after clearing');
  assert.ok((await shownIds()).every((id) => id > before), 'nothing from before the clearing');

  await h.tab(page, 'Дашборд');
  await h.tab(page, 'Терминал');
  await h.waitFor(async () => (await newestOnServer()) > Math.max(...(await shownIds())) - 1 && (await shownIds()).length > 4, 'traffic after returning');
  assert.ok((await shownIds()).every((id) => id > before), 'the cleared lines stay away');
  await assertNoDuplicates();
  assert.deepEqual(br.errors, []);
});

test('«В файл» saves what the terminal holds: two rows per transaction, frames in hex', async () => {
  await h.tab(page, 'Терминал');
  await h.waitFor(async () => (await page.evaluate(() => TERM.entries.some((e) => e.paramName === 'Входы' && e.ok))), 'a read of the inputs');
  await page.getByRole('button', { name: '⏸ Пауза' }).click();  // the file then holds what the screen holds
  const held = await page.evaluate(() => TERM.entries.length);
  const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: '💾 В файл' }).click()]);
  assert.match(download.suggestedFilename(), /^modbus-terminal-\d{8}-\d{6}\.csv$/);
  const text = fs.readFileSync(await download.path(), 'utf8');
  assert.ok(text.startsWith('\ufeff'), 'marked as UTF-8 for spreadsheets');
  const rows = text.slice(1).split('\r\n').filter((l) => l !== '').map((l) => l.split(';'));
  assert.deepEqual(rows[0], ['Время', 'Направление', 'Шлюз', 'Устройство', 'Параметр', 'Slave', 'Функция', 'Адрес', 'Кол-во',
    'Значения', 'Кадр RTU (hex)', 'Длительность, мс', 'Ошибка']);
  assert.equal(rows.length, 1 + 2 * held);
  const i = rows.findIndex((r, k) => r[4] === 'Входы' && r[1] === '→ запрос' && rows[k + 1][12] === '');
  assert.ok(i > 0, 'a request of the inputs answered');
  const [req, ans] = [rows[i], rows[i + 1]];
  assert.deepEqual(req.slice(2, 11), ['Стенд (id ' + gw.id + ')', 'Модуль', 'Входы', '1', '01 Read Coils', '0x0000 (0)', '10', '', FRAMES.readTenCoils]);
  assert.deepEqual(ans.slice(1, 11), ['← ответ', 'Стенд (id ' + gw.id + ')', 'Модуль', 'Входы', '1', '01 Read Coils', '0x0000 (0)', '10',
    '1 0 1 0 0 0 0 0 1 1', FRAMES.tenCoilsAnswer]);
  assert.match(ans[11], /^\d+$/);
  await page.getByRole('button', { name: '▶ Возобновить' }).click();
  assert.deepEqual(br.errors, []);
});

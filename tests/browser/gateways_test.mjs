// The gateways screen: a card's state follows the gateway's link to its slave, in place; its
// errors are told in Russian with the original in the tooltip, and only serial cards show line
// settings.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';

let bridge;
let slave;
let br;
let page;

before(async () => {
  slave = await h.startSlave();
  bridge = await h.startBridge();
  const gw = await h.addGateway(bridge, slave);
  await h.addDevice(bridge, gw.id, { name: 'Котёл', params: [{ name: 'Температура', pkey: 'temp', address: 10, enabled: true }] });
  br = await h.openBrowser(bridge);
  page = br.page;
});

after(async () => {
  await br?.close();
  await bridge?.close();
  await slave?.close();
});

test('the gateway card turns red while the slave is away and green when it returns', async () => {
  await h.tab(page, 'Шлюзы');
  const card = page.locator('#gwList .gw-card', { hasText: 'Стенд' });
  await card.locator('.dot.on').waitFor();
  await slave.stop();
  await card.locator('.dot.off').waitFor();
  await card.locator('.err-line').waitFor();
  // Once reconnecting, the refused connection is told in Russian; the socket's words stay at hand.
  const text = card.locator('.err-line .err-text', { hasText: '127.0.0.1:' + slave.port + ' отклоняет подключение' });
  await text.waitFor({ timeout: 15000 });
  assert.equal(await text.getAttribute('title'), 'Исходный текст: dial tcp 127.0.0.1:' + slave.port + ': connection refused');
  assert.match(await card.locator('.err-line .err-hint').textContent(), /^Проверьте IP-адрес и порт шлюза/);
  assert.match(await card.locator('.dot').getAttribute('title'), /отклоняет подключение\. Проверьте IP-адрес/);
  await h.shot(page, 'gateways-outage-1280');
  await slave.start();
  await card.locator('.dot.on').waitFor({ timeout: 15000 });
  assert.equal(await card.locator('.err-line').count(), 0);
  assert.deepEqual(br.errors, []);
});

test('status events leave a selection, the focus and a click in progress alone', async () => {
  await h.tab(page, 'Шлюзы');
  const card = page.locator('#gwList .gw-card', { hasText: 'Стенд' });
  await card.locator('.dot.on').waitFor();
  await card.locator('.card-title').evaluate((el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
  });
  await h.statusEvents(page, 3);
  assert.equal(await page.evaluate(() => getSelection().toString()), '🛰️ Стенд');

  const edit = card.getByRole('button', { name: 'Изменить' });
  await edit.focus();
  await edit.evaluate((el) => { el.dataset.mark = 'focused'; });
  await h.statusEvents(page, 3);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.mark), 'focused');

  // Pressed before an event and let go after it: still one click on the same button.
  const box = await edit.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await h.statusEvents(page, 2);
  await page.mouse.up();
  await page.locator('#modalTitle', { hasText: 'Шлюз: Стенд' }).waitFor();
  await page.locator('#modalClose').click();
});

test('only a serial card shows line settings, and a missing port is named in Russian', async () => {
  await bridge.api('POST', '/api/gateways', {
    name: 'Шина RS-485', connType: 'serial', serialDevice: '/dev/ttyVELMORA9', baud: 19200, parity: 'E', dataBits: 8, stopBits: 1, enabled: true,
  });
  await h.tab(page, 'Устройства');
  await h.tab(page, 'Шлюзы');
  const serial = page.locator('#gwList .gw-card', { hasText: 'Шина RS-485' });
  const tcp = page.locator('#gwList .gw-card', { hasText: 'Стенд' });
  const line = /^\d+ [NEO]\d-\d$/;
  assert.deepEqual((await serial.locator('.chip').allTextContents()).filter((c) => line.test(c)), ['19200 E8-1']);
  assert.deepEqual((await tcp.locator('.chip').allTextContents()).filter((c) => line.test(c)), []);

  const text = serial.locator('.err-line .err-text', { hasText: 'порт /dev/ttyVELMORA9 не найден' });
  await text.waitFor({ timeout: 15000 });
  assert.equal(await text.getAttribute('title'), 'Исходный текст: open /dev/ttyVELMORA9: no such file or directory');
  assert.match(await serial.locator('.err-line .err-hint').textContent(), /^Проверьте имя порта/);
  assert.deepEqual(br.errors, []);
});

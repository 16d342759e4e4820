// The gateways screen: a card's state follows the gateway's link to its slave, in place.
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
  assert.deepEqual(br.errors, []);
});

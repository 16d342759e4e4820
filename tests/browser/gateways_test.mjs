// The gateways screen: a card's state follows the gateway's link to its slave.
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

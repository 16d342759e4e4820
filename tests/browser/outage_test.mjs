// The bridge killed and started again under an open page: the page says it has lost the bridge,
// shows every live state as unknown instead of the last good one, and once the bridge answers
// again loads what may have changed and goes on, the terminal included.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';

let bridge;
let slave;
let br;
let page;
let gw;

before(async () => {
  slave = await h.startSlave();
  await slave.set('hr', 10, 215);
  bridge = await h.startBridge();
  gw = await h.addGateway(bridge, slave);
  await h.addDevice(bridge, gw.id, {
    name: 'Котёл', params: [{ name: 'Температура', pkey: 'temp', address: 10, scale: 0.1, unit: '°C', enabled: true }],
  });
  br = await h.openBrowser(bridge);
  page = br.page;
});

after(async () => {
  await br?.close();
  await bridge?.close();
  await slave?.close();
});

const widget = (name) => page.locator('#dashGrid .widget').filter({ has: page.locator('.w-title', { hasText: name }) });
const notice = () => page.locator('#linkNotice');

// The bridge is killed; the page must notice it by itself.
async function killAndWaitForNotice() {
  await bridge.kill();
  await notice().waitFor({ state: 'visible', timeout: 15000 });
}

test('a killed bridge shows the notice and an unknown state; after its restart the page reloads and goes on', async () => {
  await h.tab(page, 'Шлюзы');
  await page.locator('#gwList .gw-card .dot.on').waitFor();
  await h.tab(page, 'Дашборд');
  const boiler = widget('Котёл');
  await boiler.locator('.tile-val', { hasText: '21.5 °C' }).waitFor();
  await boiler.locator('.dot.on').waitFor();
  await page.locator('#mqttPill', { hasText: 'MQTT: отключено' }).waitFor();
  assert.equal(await notice().isVisible(), false);

  await killAndWaitForNotice();
  assert.match(await notice().textContent(), /Нет связи с мостом — переподключение/);
  await page.locator('#mqttPill', { hasText: 'MQTT: неизвестно' }).waitFor();
  await boiler.locator('.dot.unknown').waitFor();
  assert.equal(await page.locator('.dot.on:visible').count(), 0, 'nothing is shown as connected');
  assert.match(await boiler.locator('.w-err').textContent(), /нет связи с мостом/);
  // The value stays, greyed, with its age.
  await boiler.locator('.tile-age', { hasText: /\d+ с назад/ }).waitFor();
  assert.equal(await boiler.locator('.tile-val').textContent(), '21.5 °C');
  await h.tab(page, 'Шлюзы');
  const card = page.locator('#gwList .gw-card', { hasText: 'Стенд' });
  await card.locator('.dot.unknown').waitFor();
  assert.equal(await card.locator('.dot').getAttribute('title'), 'состояние неизвестно: нет связи с мостом');
  await h.shot(page, 'outage-gateways-1280');
  await h.tab(page, 'Дашборд');

  // Held off the bridge until something has changed there, so that the page has to load it.
  await page.route('**/api/stream', (route) => route.abort());
  await bridge.restart();
  await h.addDevice(bridge, gw.id, { name: 'Насос', slaveId: 2, params: [{ name: 'Обороты', pkey: 'rpm', address: 30, enabled: true }] });
  await page.unroute('**/api/stream');

  await notice().waitFor({ state: 'hidden', timeout: 15000 });
  await widget('Насос').waitFor();
  await boiler.locator('.dot.on').waitFor();
  await page.locator('#mqttPill', { hasText: 'MQTT: отключено' }).waitFor();
  assert.equal(await boiler.locator('.tile-age').textContent(), '', 'a fresh value tells no age');
  assert.equal(await page.locator('.dot.unknown:visible').count(), 0);
  assert.deepEqual(br.errors, []);
});

test('the terminal goes on after a restart, with the new log after a mark and nothing twice', async () => {
  await h.tab(page, 'Терминал');
  await page.locator('#termLog .t-req', { hasText: '(Температура)' }).first().waitFor();
  const oldNewest = await page.evaluate(() => TERM.last.id);
  // Enough traffic that the new log starts well below the ids already shown.
  await h.waitFor(async () => (await page.evaluate(() => TERM.last.id)) > oldNewest + 4, 'more traffic');
  const before = await page.evaluate(() => TERM.entries.length);

  await killAndWaitForNotice();
  await bridge.restart();
  await notice().waitFor({ state: 'hidden', timeout: 15000 });
  await page.locator('#termLog .t-sep', { hasText: 'мост перезапущен' }).waitFor({ timeout: 15000 });
  // The new log's entries are shown although their ids are below those already on screen.
  await h.waitFor(async () => page.evaluate(() => {
    const sep = document.querySelector('#termLog .t-sep');
    return sep.nextElementSibling && sep.nextElementSibling.classList.contains('t-req');
  }), 'lines after the mark', 15000);
  const after = await page.evaluate(() => {
    const sep = document.querySelector('#termLog .t-sep');
    const later = [];
    for (let el = sep.nextElementSibling; el; el = el.nextElementSibling) later.push(el.dataset.id);
    return { later, keys: TERM.entries.map((e) => e.id + '@' + e.ts), count: TERM.entries.length };
  });
  assert.ok(after.count > before, 'new entries were taken in');
  assert.ok(Number(after.later[0]) < oldNewest, `the new log starts low: ${after.later[0]} after ${oldNewest}`);
  assert.equal(new Set(after.keys).size, after.keys.length, 'no entry twice');
  const pairs = {};
  for (const id of after.later) pairs[id] = (pairs[id] || 0) + 1;
  assert.ok(Object.values(pairs).every((n) => n === 2), 'two lines per transaction after the mark');

  // And it keeps following the new log.
  const newest = await page.evaluate(() => TERM.last.id);
  await h.waitFor(async () => (await page.evaluate(() => TERM.last.id)) > newest + 2, 'traffic after the restart', 15000);
  await h.shot(page, 'outage-terminal-1280');
  assert.deepEqual(br.errors, []);
});

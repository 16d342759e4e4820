// The page on a phone and with long names: no view scrolls sideways at 360 px, the top bar stays
// small and in view, the parameter table turns into cards, cut names show whole in a tooltip, and
// the MQTT topics in the table can be selected while the device blocks still drag by their grip.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';
import { showcase, waitLive } from './showcase.mjs';

let bridge;
let slave;
let broker;
let br;
let page;
let made;

before(async () => {
  slave = await h.startSlave();
  broker = await h.startBroker();
  bridge = await h.startBridge();
  made = await showcase(bridge, slave, broker);
  br = await h.openBrowser(bridge, { width: 360, height: 740 });
  page = br.page;
});

after(async () => {
  await br?.close();
  await bridge?.close();
  await broker?.close();
  await slave?.close();
});

const block = (id) => page.locator(`#devList .dev-block[data-did="${id}"]`);

async function openBlock(id) {
  if (!await block(id).evaluate((b) => b.classList.contains('open'))) await block(id).locator('.dev-toggle').click();
}

// How far the page reaches past the window's right edge (0 when it does not scroll sideways).
const sideways = () => page.evaluate(() => document.scrollingElement.scrollWidth - document.scrollingElement.clientWidth);

test('no view scrolls sideways at 360 px, and the top bar stays small and in view', async () => {
  for (const [name, label] of h.VIEWS) {
    await h.tab(page, label);
    if (name === 'dashboard') await waitLive(page);
    if (name === 'devices') { await openBlock(made.hand.id); await openBlock(made.big.id); }
    if (name === 'terminal') await page.locator('#termLog .t-line').first().waitFor();
    assert.equal(await sideways(), 0, name + ' scrolls sideways');
  }
  await h.tab(page, 'Устройства');
  await block(made.hand.id).getByRole('button', { name: '+ Параметр' }).click();
  await page.locator('#modal').waitFor();
  assert.equal(await sideways(), 0, 'the parameter dialog scrolls sideways');
  assert.ok(await page.evaluate(() => { const c = document.querySelector('#modal .modal-card'); return c.scrollWidth <= c.clientWidth; }),
    'the dialog itself scrolls sideways');
  await page.keyboard.press('Escape');

  const bar = await page.locator('.topbar').boundingBox();
  assert.ok(bar.height <= 100, `the top bar is ${bar.height} px high`);
  await page.evaluate(() => window.scrollTo(0, 1500));
  await h.waitFor(() => page.evaluate(() => window.scrollY > 0), 'the page to scroll');
  const top = await page.locator('.topbar').boundingBox();
  assert.equal(Math.round(top.y), 0, 'the top bar stays at the top');
  await page.evaluate(() => window.scrollTo(0, 0));
  assert.deepEqual(br.errors, []);
});

test('the parameter table becomes cards below 720 px and a table again above', async () => {
  await h.tab(page, 'Устройства');
  await openBlock(made.hand.id);
  const row = block(made.hand.id).locator('tr[data-pid]').first();
  const look = () => row.evaluate((tr) => ({
    display: getComputedStyle(tr).display,
    head: getComputedStyle(tr.closest('table').querySelector('thead')).display,
    label: getComputedStyle(tr.querySelector('td.topic'), '::before').content,
  }));
  assert.deepEqual(await look(), { display: 'block', head: 'none', label: '"MQTT"' });
  await page.setViewportSize({ width: 1400, height: 900 });
  assert.deepEqual(await look(), { display: 'table-row', head: 'table-header-group', label: 'none' });
  await page.setViewportSize({ width: 360, height: 740 });
});

test('long names are cut with an ellipsis and shown whole in their tooltip', async () => {
  const name = made.hand.name;
  const cut = (loc) => loc.evaluate((el) => ({ cut: el.scrollWidth > el.clientWidth, title: el.title }));
  await h.tab(page, 'Устройства');
  // The view draws itself again once its data is in; measure the block that stays.
  await h.waitFor(async () => (await cut(block(made.hand.id).locator('.dev-name'))).cut, 'the device name to be cut', 5000);
  assert.deepEqual(await cut(block(made.hand.id).locator('.dev-name')), { cut: true, title: name });
  await h.tab(page, 'Дашборд');
  const title = page.locator(`#dashGrid .widget[data-did="${made.hand.id}"] .w-title`);
  await h.waitFor(() => title.evaluate((el) => el.scrollWidth > el.clientWidth), 'the widget title to be cut', 5000);
  assert.equal(await title.locator('span').getAttribute('title'), name);
  await h.tab(page, 'Шлюзы');
  assert.equal(await page.locator('#gwList .card-title span').first().getAttribute('title'), '🛰️ ' + made.gw.name);
});

test('an MQTT topic in the table can be selected; a device block drags only by its grip', async () => {
  await page.setViewportSize({ width: 1400, height: 900 });
  await h.tab(page, 'Устройства');
  await openBlock(made.hand.id);
  let orders = 0;
  page.on('request', (r) => { if (r.url().endsWith('/api/devices/order')) orders++; });
  const topic = block(made.hand.id).locator('td.topic > div').first();
  const text = await topic.textContent();
  assert.equal(text, 'home/floor2/panel/light');
  const box = await topic.boundingBox();
  await page.mouse.move(box.x + 1, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2, { steps: 5 });
  await page.mouse.move(box.x + box.width - 1, box.y + box.height / 2, { steps: 5 });
  await page.mouse.up();
  assert.equal(await page.evaluate(() => window.getSelection().toString()), text);
  assert.equal(orders, 0, 'selecting text moved nothing');

  const ids = () => page.locator('#devList .dev-block').evaluateAll((bs) => bs.map((b) => Number(b.dataset.did)));
  const before = await ids();
  const saved = page.waitForResponse((r) => r.url().endsWith('/api/devices/order') && r.request().method() === 'PUT');
  const last = before[before.length - 1];
  await block(last).locator('.grip').dragTo(block(before[0]).locator('.dev-head'), { targetPosition: { x: 40, y: 3 } });
  assert.equal((await saved).status(), 200);
  assert.deepEqual((await bridge.api('GET', '/api/devices')).map((d) => d.id), [last, ...before.slice(0, -1)]);
  assert.deepEqual(br.errors, []);
});

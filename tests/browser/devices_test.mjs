// The devices screen: the gateway filter and the open device blocks through redraws, the device
// dots following the live status in place, the address offered to a new device, and the full
// template refresh that finds nothing to change.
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
  bridge = await h.startBridge();
  gw = await h.addGateway(bridge, slave);
  await h.addDevice(bridge, gw.id, { name: 'Насос', slaveId: 2, params: [{ name: 'Обороты', pkey: 'rpm', address: 30, enabled: true }] });
  br = await h.openBrowser(bridge);
  page = br.page;
});

after(async () => {
  await br?.close();
  await bridge?.close();
  await slave?.close();
});

const devBlock = (name) => page.locator('#devList .dev-block').filter({ has: page.locator('.dev-head b', { hasText: name }) });

test('the device filter and open blocks survive redraws', async () => {
  const spare = await bridge.api('POST', '/api/gateways', { name: 'Резерв', connType: 'tcp', host: '127.0.0.1', port: 1, enabled: false });
  await h.addDevice(bridge, spare.id, { name: 'Счётчик', params: [{ name: 'Энергия', pkey: 'energy', enabled: true }] });
  await h.tab(page, 'Устройства');
  await devBlock('Насос').locator('.dev-head').click();
  await devBlock('Насос').locator('tr', { hasText: 'Обороты' }).locator('input[type="checkbox"]').click();
  await h.toastSays(page, 'Параметр выключен (не опрашивается)');
  assert.ok(await devBlock('Насос').evaluate((b) => b.classList.contains('open')), 'the open block stays open');
  assert.equal(await devBlock('Насос').locator('tr', { hasText: 'Обороты' }).locator('input[type="checkbox"]').isChecked(), false);

  await page.locator('#devGwFilter').selectOption({ label: 'Резерв' });
  assert.deepEqual(await page.locator('#devList .dev-group').allTextContents(), ['🛰️ Резерв']);
  assert.deepEqual(await page.locator('#devList .dev-head b').allTextContents(), ['Счётчик']);
  await h.tab(page, 'Шлюзы');
  await h.tab(page, 'Устройства');
  assert.equal(await page.locator('#devGwFilter').inputValue(), String(spare.id), 'the filter survives a refill');
  await page.locator('#devGwFilter').selectOption('');
  assert.equal(await page.locator('#devList .dev-group').count(), 2);
  assert.deepEqual(br.errors, []);
});

test('a device dot follows its slave while the focus stays in the table', async () => {
  await h.tab(page, 'Устройства');
  const block = devBlock('Насос');
  if (!(await block.evaluate((b) => b.classList.contains('open')))) await block.locator('.dev-head').click();
  const enable = () => devBlock('Насос').locator('tr', { hasText: 'Обороты' }).locator('input[type="checkbox"]');
  if (!(await enable().isChecked())) {
    await enable().click();
    await h.toastSays(page, 'Параметр включён (опрашивается)');
  }
  const dot = devBlock('Насос').locator('.dev-head .dot');
  await h.waitFor(async () => (await dot.getAttribute('class')) === 'dot on', 'the device online');
  await enable().focus();
  await enable().evaluate((el) => { el.dataset.mark = 'focused'; });

  await slave.stop();
  await h.waitFor(async () => (await dot.getAttribute('class')) === 'dot off', 'the device offline', 15000);
  assert.notEqual(await dot.getAttribute('title'), 'на связи');
  await slave.start();
  await h.waitFor(async () => (await dot.getAttribute('class')) === 'dot on', 'the device back', 15000);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.mark), 'focused');
});

test('a new device is offered the next free address on the chosen gateway', async () => {
  await h.tab(page, 'Устройства');
  await page.getByRole('button', { name: '+ Своё устройство' }).click();
  await page.locator('#modalTitle', { hasText: 'Своё устройство' }).waitFor();
  const gateway = h.dialogField(page, 'Шлюз');
  const slaveId = h.dialogField(page, 'Адрес slave');
  assert.equal(await gateway.inputValue(), String(gw.id));
  assert.equal(await slaveId.inputValue(), '3', 'one above the pump at 2');
  await gateway.selectOption({ label: 'Резерв' });
  assert.equal(await slaveId.inputValue(), '2', 'one above the meter at 1');
  // An address the user typed is theirs.
  await slaveId.fill('17');
  await gateway.selectOption({ label: 'Стенд' });
  assert.equal(await slaveId.inputValue(), '17');
  await page.getByRole('button', { name: 'Отмена' }).click();
});

test('a full template refresh that changes nothing says so', async () => {
  const dev = await bridge.api('POST', '/api/devices/from-template', { templateId: 'generic-relay', gatewayId: gw.id, name: 'Реле', slaveId: 5 });
  await h.tab(page, 'Шлюзы');
  await h.tab(page, 'Устройства');
  const refresh = async () => {
    await devBlock('Реле').getByRole('button', { name: '⟳ Полное обновление из шаблона' }).click();
    await page.locator('#modalTitle', { hasText: 'Полное обновление из шаблона?' }).waitFor();
    await page.getByRole('button', { name: 'Обновить', exact: true }).click();
  };
  await devBlock('Реле').locator('.dev-head').click();
  await refresh();
  await h.toastSays(page, 'Шаблон не изменился');

  // A register map changed by hand is put back, and only that parameter counts.
  const [first] = dev.params;
  await bridge.api('PUT', `/api/params/${first.id}`, { ...first, scale: 10 });
  await refresh();
  await h.toastSays(page, 'Параметры: обновлено 1');
  assert.equal((await bridge.api('GET', `/api/devices/${dev.id}`)).params[0].scale, first.scale);
  await refresh();
  await h.toastSays(page, 'Шаблон не изменился');
  assert.deepEqual(br.errors, []);
});

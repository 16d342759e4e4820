// The library screen: its cards, and creating a device from a template through the dialog.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';

let bridge;
let slave;
let br;
let page;
let lib;

before(async () => {
  slave = await h.startSlave();
  bridge = await h.startBridge();
  lib = await bridge.api('GET', '/api/library');
  br = await h.openBrowser(bridge);
  page = br.page;
});

after(async () => {
  await br?.close();
  await bridge?.close();
  await slave?.close();
});

const card = (i) => page.locator('#libList .lib-card').nth(i);

test('without a gateway the library only asks for one', async () => {
  await h.tab(page, 'Библиотека');
  await card(4).waitFor();
  assert.equal(await page.locator('#libList .lib-card').count(), lib.length);
  await card(4).getByRole('button', { name: '+ Добавить в шлюз' }).click();
  await h.toastSays(page, 'Сначала добавьте шлюз');
  assert.equal(await page.locator('#modal').isVisible(), false);

  const big = lib.findIndex((t) => t.params.length > 8);
  const preview = card(big).locator('.lib-regs');
  assert.equal(await preview.locator('span').count(), 8);
  assert.ok((await preview.textContent()).endsWith(' …'));
  assert.equal(await card(big).locator('.chip').first().textContent(), lib[big].params.length + ' парам.');
});

test('the fifth card creates a device from its template', async () => {
  const gw = await h.addGateway(bridge, slave);
  await h.tab(page, 'Шлюзы'); // the page learns of gateways where they are shown
  await h.tab(page, 'Библиотека');
  await card(4).getByRole('button', { name: '+ Добавить в шлюз' }).click();
  await page.locator('#modalTitle', { hasText: 'Добавить из библиотеки' }).waitFor();
  const tpl = h.dialogField(page, 'Шаблон');
  const name = h.dialogField(page, 'Название устройства');
  assert.equal(await tpl.inputValue(), lib[4].id);
  assert.equal(await name.inputValue(), lib[4].name);
  await tpl.selectOption(lib[0].id);
  assert.equal(await name.inputValue(), lib[0].name, 'another template brings its name');
  await tpl.selectOption(lib[4].id);
  await h.dialogField(page, 'Адрес slave').fill('4');
  await h.dialogField(page, 'MQTT-префикс').fill('hall/relay');
  await page.locator('#modalForm button[type="submit"]').click();
  await h.toastSays(page, 'Устройство создано из шаблона');
  await page.locator('#view-devices.active').waitFor();

  const [dev] = await bridge.api('GET', `/api/gateways/${gw.id}/devices`);
  assert.equal(dev.templateId, lib[4].id);
  assert.equal(dev.name, lib[4].name);
  assert.equal(dev.slaveId, 4);
  assert.equal(dev.mqttPrefix, 'hall/relay');
  assert.equal(dev.params.length, lib[4].params.length);

  const block = page.locator('#devList .dev-block').first();
  await block.locator('.dev-head').click();
  await block.getByRole('button', { name: '↻ Обновить из шаблона' }).click();
  await h.toastSays(page, 'Все параметры из шаблона уже есть');
  assert.deepEqual(br.errors, []);
});

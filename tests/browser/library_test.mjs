// The library screen: its cards, its search, and creating a device from a template through the
// dialog, which offers the next free address.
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

  // The next device on that gateway is offered the address after this one.
  await h.tab(page, 'Библиотека');
  await card(0).getByRole('button', { name: '+ Добавить в шлюз' }).click();
  assert.equal(await h.dialogField(page, 'Адрес slave').inputValue(), '5');
  await page.getByRole('button', { name: 'Отмена' }).click();
  await h.tab(page, 'Устройства');

  const block = page.locator('#devList .dev-block').first();
  await block.locator('.dev-head').click();
  await block.getByRole('button', { name: '↻ Обновить из шаблона' }).click();
  await h.toastSays(page, 'Все параметры из шаблона уже есть');
  assert.deepEqual(br.errors, []);
});

test('the search narrows the cards to the templates that match', async () => {
  await h.tab(page, 'Библиотека');
  const search = page.locator('#libSearch');
  const cards = page.locator('#libList .lib-card');
  const has = (t, word) => [t.model, t.vendor, t.name, t.description].join(' ').toLowerCase().includes(word);
  const wiren = lib.filter((t) => has(t, 'wiren'));
  assert.ok(wiren.length > 0 && wiren.length < lib.length);
  await search.fill('WIREN');
  await h.waitFor(async () => (await cards.count()) === wiren.length, 'the Wiren Board cards');
  const titles = await cards.locator('.card-title').allTextContents();
  assert.deepEqual(titles.map((t) => t.slice(t.indexOf(' ') + 1)), wiren.map((t) => t.model), 'in the library\'s order');

  // A filtered card still opens its own template.
  await cards.nth(1).getByRole('button', { name: '+ Добавить в шлюз' }).click();
  assert.equal(await h.dialogField(page, 'Шаблон').inputValue(), wiren[1].id);
  await page.getByRole('button', { name: 'Отмена' }).click();

  await search.fill('нет такого устройства');
  await page.locator('#libList .notice', { hasText: 'Ничего не найдено. Измените запрос.' }).waitFor();
  await search.fill('');
  await h.waitFor(async () => (await cards.count()) === lib.length, 'every card again');
  assert.deepEqual(br.errors, []);
});

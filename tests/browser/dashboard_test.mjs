// From an empty bridge to a working dashboard, the way a person sets it up: dialogs, live values
// from a real Modbus slave, controls whose commands reach the slave, renaming, drag ordering,
// hostile names and the narrow layout.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';

let bridge;
let slave;
let br;
let page;
let gw;
let relayId;

before(async () => {
  slave = await h.startSlave();
  bridge = await h.startBridge();
  br = await h.openBrowser(bridge);
  page = br.page;
});

after(async () => {
  await br?.close();
  await bridge?.close();
  await slave?.close();
});

const widget = (name) => page.locator('#dashGrid .widget').filter({ has: page.locator('.w-title', { hasText: name }) });
const tile = (name) => page.locator('#dashGrid .tile').filter({ has: page.locator('.tile-name', { hasText: name }) });
const devBlock = (name) => page.locator('#devList .dev-block').filter({ has: page.locator('.dev-head b', { hasText: name }) });

async function deviceByName(name) {
  const all = await bridge.api('GET', '/api/devices');
  return all.find((d) => d.name === name);
}

test('first load shows the empty notices and the broker switched off', async () => {
  await page.locator('#dashEmpty').waitFor();
  await page.locator('#mqttPill', { hasText: 'MQTT: отключено' }).waitFor();
  await h.tab(page, 'Шлюзы');
  await page.locator('#gwList', { hasText: 'Шлюзов нет. «Добавить шлюз».' }).waitFor();
  await h.tab(page, 'Устройства');
  await page.locator('#devList', { hasText: 'Сначала добавьте шлюз.' }).waitFor();
  assert.deepEqual(br.errors, []);
});

test('a gateway, a device and a parameter are created through the dialogs', async () => {
  await h.tab(page, 'Шлюзы');
  await page.getByRole('button', { name: '+ Добавить шлюз' }).click();
  await page.locator('#modalTitle', { hasText: 'Новый шлюз' }).waitFor();
  await h.dialogField(page, 'Название').fill('Стенд');
  await h.dialogField(page, 'Тип подключения').selectOption('tcpnative');
  assert.equal(await h.dialogField(page, 'Устройство COM-порта').isVisible(), false, 'serial fields hide for TCP');
  await h.dialogField(page, 'IP-адрес').fill('127.0.0.1');
  await h.dialogField(page, 'TCP-порт').fill(String(slave.port));
  await h.dialogField(page, 'Таймаут ответа, мс').fill('500');
  await h.dialogField(page, 'Пауза между запросами, мс').fill('5');
  await h.dialogField(page, 'Переподключение, мс').fill('300');
  await page.getByRole('button', { name: 'Сохранить' }).click();
  await h.toastSays(page, 'Шлюз добавлен');
  await page.locator('#gwList .gw-card', { hasText: 'Стенд' }).waitFor();
  [gw] = await bridge.api('GET', '/api/gateways');
  assert.equal(gw.connType, 'tcpnative');
  assert.equal(gw.port, slave.port);
  assert.equal(gw.enabled, true);

  await h.tab(page, 'Устройства');
  await page.getByRole('button', { name: '+ Своё устройство' }).click();
  await page.locator('#modalTitle', { hasText: 'Своё устройство' }).waitFor();
  await h.dialogField(page, 'Название').fill('Котёл');
  await h.dialogField(page, 'Период опроса по умолч., сек').fill('1');
  await h.dialogField(page, 'MQTT-префикс').fill('boiler');
  await page.getByRole('button', { name: 'Сохранить' }).click();
  await h.toastSays(page, 'Создано. Добавьте параметры.');

  await devBlock('Котёл').locator('.dev-head').click();
  await devBlock('Котёл').getByRole('button', { name: '+ Параметр' }).click();
  await page.locator('#modalTitle', { hasText: 'Новый параметр' }).waitFor();
  await h.dialogField(page, 'Название').fill('Температура');
  await h.dialogField(page, 'Ключ (pkey)').fill('temp');
  await h.dialogField(page, 'Адрес регистра').fill('0x000A');
  await h.dialogField(page, 'Множитель').fill('0.1');
  await h.dialogField(page, 'Ед. изм.').fill('°C');
  await page.getByRole('button', { name: 'Сохранить' }).click();
  await h.toastSays(page, 'Параметр добавлен');
  await devBlock('Котёл').locator('tr', { hasText: 'Температура' }).getByText('holding @0x000A (10) ×1').waitFor();
  assert.ok(await devBlock('Котёл').evaluate((b) => b.classList.contains('open')), 'the block stays open after the redraw');
  const dev = await deviceByName('Котёл');
  assert.equal(dev.pollSeconds, 1);
  assert.equal(dev.mqttPrefix, 'boiler');
  assert.equal(dev.params[0].address, 10);
  assert.equal(dev.params[0].scale, 0.1);
});

test('the dashboard shows the slave value within two status events', async () => {
  await page.evaluate(() => { window.statusEvents = 0; statusStream.addEventListener('message', () => { window.statusEvents++; }); });
  await slave.set('hr', 10, 215);
  await h.tab(page, 'Дашборд');
  await h.waitFor(async () => {
    const s = await bridge.api('GET', '/api/status');
    return s.params.some((p) => p.text === '21.5 °C');
  }, 'the bridge to read 21.5 °C');
  const before = await page.evaluate(() => window.statusEvents);
  await tile('Температура').locator('.tile-val', { hasText: '21.5 °C' }).waitFor();
  const after = await page.evaluate(() => window.statusEvents);
  assert.ok(after - before <= 2, `shown after ${after - before} status events`);
  await widget('Котёл').locator('.dot.on').waitFor();
});

test('switch, slider and number box send commands that reach the slave', async () => {
  const dev = await deviceByName('Котёл');
  const add = (p) => bridge.api('POST', `/api/devices/${dev.id}/params`, { enabled: true, access: 'rw', ...p });
  relayId = (await add({ name: 'Реле', pkey: 'relay', regType: 'coil', address: 3, widget: 'toggle', sort: 1 })).id;
  await add({ name: 'Уставка', pkey: 'setpoint', regType: 'holding', address: 20, widget: 'slider', vmin: 0, vmax: 80, vstep: 1, unit: '°C', sort: 2 });
  await add({ name: 'Мощность', pkey: 'power', regType: 'holding', address: 21, widget: 'number', sort: 3 });
  await h.tab(page, 'Дашборд');

  await tile('Реле').locator('input[type="checkbox"]').click();
  await h.toastSays(page, 'Команда выполнена');
  await h.waitFor(async () => (await slave.get('coil', 3)) === 1, 'coil 3 switched on');

  await tile('Уставка').locator('input[type="range"]').fill('42');
  await h.waitFor(async () => (await slave.get('hr', 20)) === 42, 'register 20 set to 42');
  assert.equal(await tile('Уставка').locator('.slider-val').textContent(), '42 °C');

  await tile('Мощность').locator('input.num-box').fill('7');
  await tile('Мощность').getByRole('button', { name: '⇄' }).click();
  await h.waitFor(async () => (await slave.get('hr', 21)) === 7, 'register 21 set to 7');
  await tile('Уставка').locator('.slider-val', { hasText: '42 °C' }).waitFor();
  await h.shot(page, 'dashboard-docs-1280');
});

test('a switch follows its device unless the keyboard is on it; the number box shows the value', async () => {
  await h.tab(page, 'Дашборд');
  const relay = tile('Реле').locator('input[type="checkbox"]');
  await h.waitFor(() => relay.isChecked(), 'the switch on');
  await relay.click();
  await tile('Реле').locator('.tile-note', { hasText: '✓ выполнено' }).waitFor();
  await h.waitFor(async () => (await slave.get('coil', 3)) === 0, 'coil 3 switched off');
  assert.ok(await relay.evaluate((el) => document.activeElement === el), 'the click left the focus on the switch');
  // Switched on at the device: a clicked switch holds nothing and follows.
  await slave.set('coil', 3, 1);
  await h.waitFor(() => relay.isChecked(), 'the switch following the device');

  // Reached from the keyboard, it stays as it is until the focus leaves.
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Tab');
  assert.ok(await relay.evaluate((el) => document.activeElement === el && el.matches(':focus-visible')));
  await slave.set('coil', 3, 0);
  await h.waitFor(async () => (await bridge.api('GET', '/api/status')).params.some((p) => p.paramId === relayId && p.online && p.boolValue === false), 'the bridge to read the coil off');
  await h.statusEvents(page, 2);
  assert.equal(await relay.isChecked(), true, 'held while the keyboard is on it');
  await relay.evaluate((el) => el.blur());
  await h.waitFor(async () => !(await relay.isChecked()), 'the switch following once the focus left');

  await tile('Мощность').locator('.num-cur', { hasText: /сейчас\s+7$/ }).waitFor();
  await slave.set('hr', 21, 9);
  await tile('Мощность').locator('.num-cur', { hasText: /сейчас\s+9$/ }).waitFor();
});

test('a command the device never answers shows why and puts the switch back; stale values tell their age', async () => {
  const relay = tile('Реле').locator('input[type="checkbox"]');
  assert.equal(await relay.isChecked(), false);
  await slave.mute();
  try {
    const answered = page.waitForResponse((r) => r.url().endsWith(`/api/params/${relayId}/command`));
    await relay.click();
    const res = await answered;
    assert.ok(res.status() >= 500, 'answered ' + res.status() + ' ' + (await res.text()));
    const note = tile('Реле').locator('.tile-note.err');
    await note.waitFor();
    assert.match(await note.textContent(), /^✕ \S/);
    assert.equal(await relay.isChecked(), false, 'the switch shows the device state again at once');
    await h.shot(page, 'dashboard-command-failed-1280');
    // Nothing is read any more: the last value stays, with its age.
    await tile('Температура').locator('.tile-age', { hasText: /^\d+ (с|мин) назад$/ }).waitFor({ timeout: 15000 });
    assert.equal(await tile('Температура').locator('.tile-val').textContent(), '21.5 °C');
  } finally {
    await slave.unmute();
  }
  await h.waitFor(async () => (await tile('Температура').locator('.tile-age').textContent()) === '', 'a fresh value again', 15000);
  assert.deepEqual(br.errors, []);
});

test('a device and a parameter are renamed in place', async () => {
  await widget('Котёл').locator('.w-head').click({ button: 'right' });
  await page.getByRole('menuitem', { name: '✏ Переименовать устройство' }).click();
  const input = h.dialogField(page, 'Название');
  // The dialog selects the name once it has focus, which may come a frame after it opens.
  let selected = '';
  for (let i = 0; i < 50 && selected !== 'Котёл'; i++) {
    selected = await input.evaluate((el) => el.value.slice(el.selectionStart, el.selectionEnd));
    if (selected !== 'Котёл') await page.waitForTimeout(100);
  }
  assert.equal(selected, 'Котёл', 'the name is selected');
  await input.fill('Котёл в подвале');
  await page.getByRole('button', { name: 'Сохранить' }).click();
  await h.toastSays(page, 'Переименовано');
  await widget('Котёл в подвале').waitFor();
  assert.ok(await deviceByName('Котёл в подвале'));

  let renames = 0;
  page.on('request', (r) => { if (r.url().includes('/rename')) renames++; });
  await tile('Температура').click({ button: 'right' });
  await page.getByRole('menuitem', { name: '✏ Переименовать параметр' }).click();
  await h.dialogField(page, 'Название').fill('   ');
  await page.getByRole('button', { name: 'Сохранить' }).click();
  await page.locator('#modal').waitFor({ state: 'hidden' });
  assert.equal(renames, 0, 'an empty name sends nothing');

  await tile('Температура').click({ button: 'right' });
  await page.getByRole('menuitem', { name: '✏ Переименовать параметр' }).click();
  await h.dialogField(page, 'Название').fill('Вода');
  await page.getByRole('button', { name: 'Сохранить' }).click();
  await h.toastSays(page, 'Переименовано');
  await tile('Вода').waitFor();
  assert.equal(renames, 1);
});

test('a device dragged in layout mode keeps its place after a reload', async () => {
  await h.addDevice(bridge, gw.id, { name: 'Насос', slaveId: 2, params: [{ name: 'Обороты', pkey: 'rpm', address: 30, enabled: true }] });
  await h.tab(page, 'Дашборд');
  await widget('Насос').waitFor();
  const names = () => page.locator('#dashGrid .widget .w-title').allTextContents();
  assert.deepEqual(await names(), ['Котёл в подвале', 'Насос']);

  await page.locator('label.switch-line', { hasText: 'Перетаскивание' }).click();
  await h.toastSays(page, 'Перетаскивание включено');
  const saved = page.waitForResponse((r) => r.url().endsWith('/api/devices/order') && r.request().method() === 'PUT');
  await widget('Насос').locator('.grip').dragTo(widget('Котёл в подвале'), { targetPosition: { x: 40, y: 3 } });
  assert.equal((await saved).status(), 200);
  assert.deepEqual((await bridge.api('GET', '/api/devices')).map((d) => d.name), ['Насос', 'Котёл в подвале']);

  await page.reload();
  await widget('Насос').waitFor();
  assert.deepEqual(await names(), ['Насос', 'Котёл в подвале']);
  await page.locator('label.switch-line', { hasText: 'Перетаскивание' }).click();
  await h.toastSays(page, 'Перетаскивание выключено');
});

test('a hostile name is shown as text everywhere', async () => {
  const evil = '<img src=x onerror=alert(1)>';
  await h.addDevice(bridge, gw.id, { name: evil, slaveId: 3, mqttPrefix: evil, params: [{ name: evil, pkey: 'x', enabled: true }] });
  await h.tab(page, 'Дашборд');
  await widget(evil).locator('.tile-name', { hasText: evil }).waitFor();
  await h.tab(page, 'Устройства');
  await devBlock(evil).locator('.dev-head').click();
  await devBlock(evil).locator('td', { hasText: evil }).first().waitFor();
  await h.tab(page, 'Терминал');
  await page.locator('#termFilter option', { hasText: evil }).first().waitFor({ state: 'attached' });
  assert.equal(await page.locator('main img').count(), 0);
  assert.deepEqual(br.errors, []);
});

test('every view at 1280 and 375 px, and the narrow layout', async () => {
  const views = [['dashboard', 'Дашборд'], ['devices', 'Устройства'], ['gateways', 'Шлюзы'], ['library', 'Библиотека'],
    ['mqtt', 'MQTT'], ['terminal', 'Терминал'], ['help', 'Помощь']];
  for (const width of [1280, 375]) {
    await page.setViewportSize({ width, height: 860 });
    for (const [name, label] of views) {
      await h.tab(page, label);
      await page.locator('#view-' + name + '.active').waitFor();
      if (name === 'dashboard') await tile('Вода').locator('.tile-val', { hasText: '21.5 °C' }).waitFor();
      await h.shot(page, `${name}-${width}`);
    }
  }
  await h.tab(page, 'Дашборд');
  const narrow = await page.evaluate(() => {
    const grid = document.getElementById('dashGrid').getBoundingClientRect().width;
    return {
      overflow: document.documentElement.scrollWidth,
      widgets: [...document.querySelectorAll('#dashGrid .widget')].map((w) => Math.round(w.getBoundingClientRect().width - grid)),
      tabs: Math.round(document.getElementById('tabs').getBoundingClientRect().width),
      bar: Math.round(document.querySelector('.topbar').getBoundingClientRect().width),
    };
  });
  assert.ok(narrow.overflow <= 375, `page is ${narrow.overflow} px wide`);
  assert.ok(narrow.widgets.every((d) => d === 0), 'widgets take the full width: ' + narrow.widgets);
  assert.ok(narrow.bar - narrow.tabs <= 30, 'the tab bar takes the full width');
  await page.setViewportSize({ width: 1280, height: 860 });
  assert.deepEqual(br.errors, []);
});

test('a widget folds and stays folded, the filter finds devices and parameters by name', async () => {
  await h.addDevice(bridge, gw.id, {
    name: 'Вентиляция', slaveId: 4, params: [
      { name: 'Приток', pkey: 'in', address: 40, enabled: true },
      { name: 'Вытяжка', pkey: 'out', address: 41, enabled: true },
      { name: 'Температура притока', pkey: 't_in', address: 42, enabled: true },
    ],
  });
  await h.tab(page, 'Дашборд');
  const vent = widget('Вентиляция');
  await vent.waitFor();
  await vent.getByRole('button', { name: 'Свернуть параметры' }).click();
  assert.equal(await vent.locator('.tiles').isVisible(), false);
  assert.equal(await vent.locator('.w-folded').textContent(), 'свёрнуто: 3 парам.');
  await page.reload();
  await vent.waitFor();
  assert.equal(await vent.locator('.tiles').isVisible(), false, 'folded after a reload');
  assert.equal(await widget('Насос').locator('.tiles').isVisible(), true, 'only that widget');

  const filter = page.locator('#dashFilter');
  const shownWidgets = () => page.locator('#dashGrid .widget:visible .w-title').allTextContents();
  await filter.fill('вент');
  assert.deepEqual(await shownWidgets(), ['Вентиляция']);
  await vent.getByRole('button', { name: 'Развернуть параметры' }).click();
  // A parameter's name finds its device with just the matching tiles.
  await filter.fill('ПРИТОК');
  assert.deepEqual(await shownWidgets(), ['Вентиляция']);
  assert.deepEqual(await vent.locator('.tile:visible .tile-name').allTextContents(), ['Приток', 'Температура притока']);
  await filter.fill('нет такого');
  await page.locator('#dashNone').waitFor();
  assert.deepEqual(await shownWidgets(), []);
  await filter.fill('');
  assert.equal(await page.locator('#dashNone').isVisible(), false);
  assert.equal(await vent.locator('.tile:visible').count(), 3);
  assert.equal(await page.locator('#dashGrid .widget[hidden]').count(), 0);
});

test('a bus error is told in Russian with what to check, the original in the tooltip', async () => {
  // The slave has no register 20000: it answers with exception 02.
  await h.addDevice(bridge, gw.id, { name: 'Призрак', slaveId: 6, params: [{ name: 'Нет такого', pkey: 'none', address: 20000, enabled: true }] });
  await h.tab(page, 'Дашборд');
  const line = widget('Призрак').locator('.w-err');
  const text = line.locator('.err-text', { hasText: '⚠ в устройстве нет такого регистра (код 02)' });
  await text.waitFor({ timeout: 15000 });
  assert.equal(await text.getAttribute('title'), 'Исходный текст: illegal data address');
  assert.match(await line.locator('.err-hint').textContent(), /^Проверьте адрес и количество регистров/);
  assert.deepEqual(br.errors, []);
});

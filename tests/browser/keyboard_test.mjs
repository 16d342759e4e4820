// The page driven from the keyboard alone (Tab, Enter, Escape, arrow keys; no clicks): a gateway,
// a device from the library and a parameter added, a device renamed and devices and parameters
// reordered; dialogs that take the focus and give it back; the error notice beside a dialog.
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
  br = await h.openBrowser(bridge, { width: 1400, height: 900 });
  page = br.page;
  await page.locator('#dashEmpty').waitFor();
});

after(async () => {
  await br?.close();
  await bridge?.close();
  await slave?.close();
});

// Whether the focused element matches the selector and, when given, holds the text.
const focusedIs = (sel, text) => page.evaluate(([s, t]) => {
  const a = document.activeElement;
  return !!a && a.matches(s) && (!t || a.textContent.includes(t) || (a.getAttribute('aria-label') || '').includes(t));
}, [sel, text || '']);

// Presses Tab (or Shift+Tab) until the focus is on what the selector and text name; bounded.
async function tabTo(sel, text, { back = false, max = 150 } = {}) {
  for (let i = 0; i < max; i++) {
    if (await focusedIs(sel, text)) return;
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
  }
  throw new Error(`Tab never reached ${sel} ${text || ''}`);
}

async function assertFocus(sel, text, what) {
  // The dialogs move the focus a frame after they open; wait for it, bounded.
  try {
    await h.waitFor(() => focusedIs(sel, text), what, 3000);
  } catch (e) {
    const active = await page.evaluate(() => (document.activeElement ? document.activeElement.outerHTML.slice(0, 200) : 'nothing'));
    throw new Error(`${e.message}; the focus is on ${active}`);
  }
}

const key = (k) => page.keyboard.press(k);
const type = (t) => page.keyboard.type(t);

async function openTab(label) {
  await tabTo('#tabs .tab', label, { back: true });
  await key('Enter');
  await page.locator('#tabs .tab.active', { hasText: label }).waitFor();
}

async function deviceOrder() { return (await bridge.api('GET', '/api/devices')).map((d) => d.name); }

test('a gateway, a device from the library and a parameter are added with the keyboard alone', async () => {
  await openTab('Шлюзы');
  await tabTo('#addGatewayBtn');
  await key('Enter');
  await page.locator('#modalTitle', { hasText: 'Новый шлюз' }).waitFor();
  await assertFocus('#modalForm [name="name"]', '', 'the first field of the dialog to take the focus');
  await type('Стенд');
  await key('Tab');
  await key('ArrowDown');  // "TCP (Modbus TCP, напрямую к устройству)"
  await key('Tab');
  await type('127.0.0.1');
  await key('Tab');
  await type(String(slave.port));
  await key('Enter');
  await h.toastSays(page, 'Шлюз добавлен');
  await assertFocus('#addGatewayBtn', '', 'the focus to return to "+ Добавить шлюз"');
  const [gw] = await bridge.api('GET', '/api/gateways');
  assert.deepEqual([gw.name, gw.connType, gw.host, gw.port], ['Стенд', 'tcpnative', '127.0.0.1', slave.port]);

  const lib = await bridge.api('GET', '/api/library');
  const relay = lib.findIndex((t) => t.type === 'relay');
  await openTab('Библиотека');
  await page.locator('#libList .lib-card').nth(relay).waitFor();
  await tabTo(`#libList .lib-card[data-i="${relay}"] [data-act="add"]`);
  await key('Enter');
  await page.locator('#modalTitle', { hasText: 'Добавить из библиотеки' }).waitFor();
  await assertFocus('#modalForm [name="_t"]', '', 'the template choice to take the focus');
  await tabTo('#modalForm [name="slaveId"]');
  await type('7');
  await key('Tab');
  await type('Реле прихожей');
  await key('Enter');
  await h.toastSays(page, 'Устройство создано из шаблона');
  await page.locator('#tabs .tab.active', { hasText: 'Устройства' }).waitFor();
  const dev = (await bridge.api('GET', '/api/devices')).find((d) => d.name === 'Реле прихожей');
  assert.equal(dev.slaveId, 7);
  assert.equal(dev.templateId, lib[relay].id);

  await tabTo(`.dev-block[data-did="${dev.id}"] .dev-toggle`);
  await key('Enter');
  await page.locator(`.dev-block[data-did="${dev.id}"].open`).waitFor();
  assert.equal(await page.locator(`.dev-block[data-did="${dev.id}"] .dev-toggle`).getAttribute('aria-expanded'), 'true');
  await tabTo(`.dev-block[data-did="${dev.id}"] [data-act="addp"]`);
  await key('Enter');
  await page.locator('#modalTitle', { hasText: 'Новый параметр' }).waitFor();
  await assertFocus('#modalForm [name="name"]', '', 'the name field to take the focus');
  await type('Ток');
  await tabTo('#modalForm [name="pkey"]');  // past the tip icon beside its label
  await type('current');
  await tabTo('#modalForm [name="address"]');
  await type('0x0020');
  await key('Enter');
  await h.toastSays(page, 'Параметр добавлен');
  await assertFocus(`.dev-block[data-did="${dev.id}"] [data-act="addp"]`, '', 'the focus to return to "+ Параметр" after the redraw');
  const param = (await bridge.api('GET', '/api/devices')).find((d) => d.id === dev.id).params.find((p) => p.pkey === 'current');
  assert.equal(param.name, 'Ток');
  assert.equal(param.address, 32);
  assert.deepEqual(br.errors, []);
});

test('a device is renamed and devices and parameters are reordered from their menus', async () => {
  const [gw] = await bridge.api('GET', '/api/gateways');
  await h.addDevice(bridge, gw.id, { name: 'Насос', slaveId: 2, params: [
    { name: 'Обороты', pkey: 'rpm', address: 30, enabled: true }, { name: 'Давление', pkey: 'bar', address: 31, enabled: true }] });
  await openTab('Дашборд');
  await page.locator('#dashGrid .widget', { hasText: 'Насос' }).waitFor();

  await tabTo('#dashGrid .w-head .more-btn', 'Реле прихожей');
  await key('Enter');
  await assertFocus('#ctxMenu [role="menuitem"]', '✏ Переименовать устройство', 'the menu to take the focus');
  await key('Enter');
  await page.locator('#modalTitle', { hasText: 'Переименовать устройство' }).waitFor();
  await assertFocus('#modalForm [name="name"]', '', 'the name to take the focus');
  await h.waitFor(() => page.evaluate(() => document.activeElement.selectionEnd - document.activeElement.selectionStart === 'Реле прихожей'.length),
    'the name to be selected', 3000);
  await type('Свет в прихожей');
  await key('Enter');
  await h.toastSays(page, 'Переименовано');
  await assertFocus('#dashGrid .w-head .more-btn', 'Свет в прихожей', 'the focus to return to the menu button');
  assert.deepEqual(await deviceOrder(), ['Свет в прихожей', 'Насос']);

  // "Насос" one place up: its menu, arrow down to "↑ Выше", Enter.
  await tabTo('#dashGrid .w-head .more-btn', 'Насос');
  let saved = page.waitForResponse((r) => r.url().endsWith('/api/devices/order') && r.request().method() === 'PUT');
  await key('Enter');
  await key('ArrowDown');
  await assertFocus('#ctxMenu [role="menuitem"]', '↑ Выше', 'the arrow key to move to "↑ Выше"');
  await key('Enter');
  assert.equal((await saved).status(), 200);
  assert.deepEqual(await deviceOrder(), ['Насос', 'Свет в прихожей']);
  assert.deepEqual(await page.locator('#dashGrid .w-title').allTextContents(), ['Насос', 'Свет в прихожей']);
  await assertFocus('#dashGrid .w-head .more-btn', 'Насос', 'the focus to stay on the moved device');

  // A parameter one place down, from its tile's menu; End reaches the last entry.
  await tabTo('#dashGrid .tile .more-btn', 'Обороты');
  saved = page.waitForResponse((r) => /\/api\/devices\/\d+\/params\/order$/.test(r.url()));
  await key('Enter');
  await key('End');
  await assertFocus('#ctxMenu [role="menuitem"]', '↓ Ниже', 'End to move to "↓ Ниже"');
  await key('Enter');
  assert.equal((await saved).status(), 200);
  const pump = (await bridge.api('GET', '/api/devices')).find((d) => d.name === 'Насос');
  assert.deepEqual(pump.params.map((p) => p.name), ['Давление', 'Обороты']);

  // Escape closes a menu and gives the focus back to its button; an item at the end stays put.
  await key('Enter');
  await page.locator('#ctxMenu').waitFor();
  await key('Escape');
  await page.locator('#ctxMenu').waitFor({ state: 'hidden' });
  await assertFocus('#dashGrid .tile .more-btn', 'Обороты', 'Escape to give the focus back');

  // The same menu on the devices view: "Насос" back down below "Свет в прихожей".
  await openTab('Устройства');
  await tabTo('#devList .dev-head .more-btn', 'Насос');
  saved = page.waitForResponse((r) => r.url().endsWith('/api/devices/order') && r.request().method() === 'PUT');
  await key('Enter');
  await key('ArrowUp');
  await assertFocus('#ctxMenu [role="menuitem"]', '↓ Ниже', 'ArrowUp to wrap to the last entry');
  await key('Enter');
  assert.equal((await saved).status(), 200);
  assert.deepEqual(await deviceOrder(), ['Свет в прихожей', 'Насос']);
  assert.deepEqual(await page.locator('#devList .dev-name').allTextContents(), ['Свет в прихожей', 'Насос']);
  assert.deepEqual(br.errors, []);
});

test('dialogs close with Escape, keep Tab inside and give the focus back', async () => {
  await openTab('Шлюзы');
  await tabTo('#addGatewayBtn');
  await key('Enter');
  await page.locator('#modal').waitFor();
  // Tab from the last control of the dialog comes back to its first; the page behind is out of reach.
  for (let i = 0; i < 40; i++) {
    await key('Tab');
    assert.ok(await page.evaluate(() => document.querySelector('#modal .modal-card').contains(document.activeElement)), 'the focus stays in the dialog');
  }
  await key('Escape');
  await page.locator('#modal').waitFor({ state: 'hidden' });
  await assertFocus('#addGatewayBtn', '', 'Escape to give the focus back to "+ Добавить шлюз"');

  // A confirmation: Tab to "Отмена" and Enter cancels; nothing is deleted.
  await tabTo('#gwList [data-act="del"]');
  await key('Enter');
  await page.locator('#modalTitle', { hasText: 'Удалить шлюз?' }).waitFor();
  await assertFocus('#modalForm [data-act="yes"]', '', 'the confirm button to take the focus');
  await key('Shift+Tab');
  await assertFocus('#modalForm [data-act="no"]', '', 'Shift+Tab to reach "Отмена"');
  await key('Enter');
  await page.locator('#modal').waitFor({ state: 'hidden' });
  assert.equal((await bridge.api('GET', '/api/gateways')).length, 1, 'Enter on "Отмена" deletes nothing');
  await assertFocus('#gwList [data-act="del"]', '', 'the focus to return to "Удалить"');
  assert.deepEqual(br.errors, []);
});

test('the error notice never covers the buttons of an open dialog', async () => {
  for (const [width, height] of [[1400, 900], [390, 844]]) {
    await page.setViewportSize({ width, height });
    await openTab('Устройства');
    const block = page.locator('#devList .dev-block').first();
    if (!await block.evaluate((b) => b.classList.contains('open'))) {
      await tabTo('#devList .dev-toggle');
      await key('Enter');
    }
    await tabTo('#devList .dev-block.open [data-act="addp"]');
    await key('Enter');
    await page.locator('#modalTitle', { hasText: 'Новый параметр' }).waitFor();
    await tabTo('#modalForm [name="address"]');
    await type('0x1G');
    await key('Enter');
    await page.locator('#toast.show.err').waitFor();
    // Scrolled to its end, the long dialog shows its buttons above the notice, not under it.
    await page.locator('#modalForm .form-actions').scrollIntoViewIfNeeded();
    await page.waitForFunction(() => document.getElementById('toast').getAnimations().every((a) => a.playState !== 'running'), null, { timeout: 5000 });
    const overlap = await page.evaluate(() => {
      const t = document.getElementById('toast').getBoundingClientRect();
      const card = document.querySelector('#modal .modal-card').getBoundingClientRect();
      return [...document.querySelectorAll('#modal button')].filter((b) => {
        const r = b.getBoundingClientRect();
        const visible = r.bottom > card.top && r.top < card.bottom;
        return visible && r.left < t.right && r.right > t.left && r.top < t.bottom && r.bottom > t.top;
      }).map((b) => b.textContent);
    });
    assert.deepEqual(overlap, [], `buttons under the notice at ${width} px`);
    const buttons = await page.locator('#modalForm .form-actions').boundingBox();
    assert.ok(buttons.y + buttons.height <= height, 'the buttons are inside the window');
    await key('Escape');
    await page.locator('#modal').waitFor({ state: 'hidden' });
  }
  await page.setViewportSize({ width: 1400, height: 900 });
});

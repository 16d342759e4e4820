// Accessibility checked by axe-core on every view of a realistic installation and on the open
// dialogs: no violation of impact serious or critical is allowed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';
import { showcase, waitLive } from './showcase.mjs';

let bridge;
let slave;
let broker;
let br;
let page;

before(async () => {
  slave = await h.startSlave();
  broker = await h.startBroker();
  bridge = await h.startBridge();
  await showcase(bridge, slave, broker);
  br = await h.openBrowser(bridge, { width: 1400, height: 900 });
  page = br.page;
});

after(async () => {
  await br?.close();
  await bridge?.close();
  await broker?.close();
  await slave?.close();
});

async function openFirstDevice() {
  const block = page.locator('#devList .dev-block').first();
  if (!await block.evaluate((b) => b.classList.contains('open'))) await block.locator('.dev-toggle').click();
}

// Colours are the same at every width, so the narrow pass leaves out the slow contrast rule.
test('every view passes axe-core, wide and narrow', async () => {
  for (const [width, height, skip] of [[1400, 900, []], [390, 844, ['color-contrast']]]) {
    await page.setViewportSize({ width, height });
    for (const [name, label] of h.VIEWS) {
      await h.tab(page, label);
      if (name === 'dashboard') await waitLive(page);
      if (name === 'devices') await openFirstDevice();
      if (name === 'terminal') {
        // A short screen: the check reads every line, and the traffic never stops.
        await page.getByRole('button', { name: 'Очистить' }).click();
        await page.locator('#termLog .t-line').first().waitFor();
        await page.getByRole('button', { name: '⏸ Пауза' }).click();
      }
      assert.deepEqual(await h.axeViolations(page, { skip }), [], `${name} at ${width} px`);
      if (name === 'terminal') {
        await page.getByRole('button', { name: '▶ Возобновить' }).click();
        await page.getByRole('button', { name: 'Очистить' }).click();
      }
    }
  }
  assert.deepEqual(br.errors, []);
});

test('the dialogs and the menu pass axe-core', async () => {
  await page.setViewportSize({ width: 1400, height: 900 });
  const cases = [
    ['Шлюзы', async () => page.getByRole('button', { name: '+ Добавить шлюз' }).click()],
    ['Устройства', async () => { await openFirstDevice(); await page.locator('#devList .dev-block').first().getByRole('button', { name: '+ Параметр' }).click(); }],
    ['Устройства', async () => page.getByRole('button', { name: '+ Из библиотеки' }).click()],
    ['Устройства', async () => { await openFirstDevice(); await page.locator('#devList tr[data-pid]').first().getByRole('button', { name: '✕' }).click(); }],
    ['Дашборд', async () => page.locator('#aboutBtn').click()],
  ];
  for (const [label, open] of cases) {
    await h.tab(page, label);
    await open();
    await page.locator('#modal').waitFor();
    assert.deepEqual(await h.axeViolations(page), [], 'dialog ' + await page.locator('#modalTitle').textContent());
    await page.keyboard.press('Escape');
    await page.locator('#modal').waitFor({ state: 'hidden' });
  }
  await h.tab(page, 'Дашборд');
  await page.locator('#dashGrid .widget .w-head .more-btn').first().click();
  await page.locator('#ctxMenu').waitFor();
  assert.deepEqual(await h.axeViolations(page), [], 'the open menu');
  await page.keyboard.press('Escape');
  assert.deepEqual(br.errors, []);
});

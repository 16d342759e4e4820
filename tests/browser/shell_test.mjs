// The frame around the screens: start-up tab, the shared helpers, the broker state in the top bar,
// tips, the About box, and the help view's contents.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';

let bridge;
let br;
let page;

before(async () => {
  bridge = await h.startBridge();
  br = await h.openBrowser(bridge);
  page = br.page;
});

after(async () => {
  await br?.close();
  await bridge?.close();
});

test('an unknown stored tab opens the dashboard', async () => {
  await page.evaluate(() => localStorage.setItem('activeTab', 'nope'));
  await page.reload();
  await page.locator('#view-dashboard.active').waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('activeTab')), 'dashboard');
});

test('address, escaping and broker-state helpers', async () => {
  const got = await page.evaluate(() => {
    const tryParse = (s) => { try { return parseAddr(s); } catch (e) { return e.message; } };
    return {
      parse: ['0x00_7B', '123', '', ' 0X10 ', '12a', '0x1G'].map(tryParse),
      fmt: [16, 0, 65535, -1, 'x'].map(fmtAddr),
      esc: esc('<a href="x">&') + '|' + esc(null) + '|' + esc(undefined),
      topics: [joinTopic(' /base/ ', '', null, 'dev//x/', '/key'), effCmd({ mqttPrefix: 'p' }, { pkey: 'k', access: 'rw', commandTopic: ' / ' })],
    };
  });
  assert.deepEqual(got.parse, [123, 123, 0, 16,
    'Адрес: ожидается «123» или «0x007B», получено «12a»', 'Адрес: ожидается «123» или «0x007B», получено «0x1G»']);
  assert.deepEqual(got.fmt, ['0x0010 (16)', '0x0000 (0)', '0xFFFF (65535)', '-1', 'x']);
  assert.equal(got.esc, '&lt;a href=&quot;x&quot;&gt;&amp;||');
  assert.deepEqual(got.topics, ['base/dev//x/key', 'p/k/set']);

  const cases = [[{ mqtt: { state: 'online' } }, 'MQTT: на связи'], [{ mqtt: { state: 'connecting' } }, 'MQTT: подключение…'],
    [{ mqtt: { state: 'offline', error: 'нет' } }, 'MQTT: нет связи'], [{}, 'MQTT: —']];
  for (const [status, text] of cases) {
    // Applied and read in one go, so a live status event cannot come in between.
    const shown = await page.evaluate((s) => { applyStatus(s); return document.querySelector('#mqttPill .pill-text').textContent; }, status);
    assert.equal(shown, text);
  }
});

test('a tip opens on hover, pins on click and closes on Escape', async () => {
  await h.tab(page, 'MQTT');
  const icon = page.locator('#mqttForm .tip-i').first();
  const box = page.locator('#tipBox');
  await icon.hover();
  await box.waitFor();
  assert.ok((await box.textContent()).includes('127.0.0.1'));
  const [ib, bb] = [await icon.boundingBox(), await box.boundingBox()];
  assert.equal(Math.round(bb.y - (ib.y + ib.height)), 9, 'placed 9 px under the icon');
  await page.mouse.move(5, 500);
  await box.waitFor({ state: 'hidden' });
  await icon.click();
  await page.mouse.move(5, 500);
  assert.equal(await box.isVisible(), true, 'a pinned tip stays');
  await page.keyboard.press('Escape');
  await box.waitFor({ state: 'hidden' });
});

test('the About box', async () => {
  await page.locator('#aboutBtn').click();
  await page.locator('#modalTitle', { hasText: 'О программе' }).waitFor();
  assert.ok((await page.locator('#modalForm').textContent()).includes('VELMORA'));
  assert.ok((await page.locator('#modalForm').textContent()).includes('QRV-Device'));
  await page.locator('#modalForm').getByRole('button', { name: 'Закрыть' }).click();
  await page.locator('#modal').waitFor({ state: 'hidden' });
});

test('the help contents reach every section', async () => {
  await h.tab(page, 'Помощь');
  const links = page.locator('#helpToc a');
  const hrefs = await links.evaluateAll((as) => as.map((a) => a.getAttribute('href')));
  assert.deepEqual(hrefs, ['#help-intro', '#help-dashboard', '#help-devices', '#help-gateways', '#help-library', '#help-mqtt',
    '#help-terminal', '#help-access', '#help-concepts']);
  const concepts = await page.locator('#help-concepts h4').allTextContents();
  assert.equal(concepts.length, 11);
  assert.ok(concepts.includes('Допустимые значения'), 'the limits are explained');
  for (let i = hrefs.length - 1; i >= 0; i--) {
    await links.nth(i).click();
    const top = await page.locator(hrefs[i]).evaluate((s) => s.getBoundingClientRect().top);
    const bar = await page.locator('.topbar').evaluate((b) => b.getBoundingClientRect().bottom);
    assert.ok(top >= bar - 1 && top < 400, `${hrefs[i]} scrolled into view (top ${top})`);
  }
  assert.deepEqual(br.errors, []);
});

// The access password as a person meets it: set on the broker screen, then a fresh browser gets
// the login form, a wrong password is refused in words, the right one opens the dashboard, and
// logging out brings the form back. And the whole page over HTTPS, event stream included.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';

const PASSWORD = 'щит-7-пароль';

let bridge;
let first;
let second;

before(async () => {
  bridge = await h.startBridge();
  const gw = await bridge.api('POST', '/api/gateways', { name: 'Щитовая', connType: 'tcpnative', host: '127.0.0.1', port: 1, enabled: false });
  const dev = await h.addDevice(bridge, gw.id, { name: 'Котёл' });
  await bridge.api('POST', `/api/devices/${dev.id}/params`, { name: 'Температура подачи', key: 't_out', enabled: true });
  first = await h.openBrowser(bridge);
});

after(async () => {
  await first?.close();
  await second?.close();
  await bridge?.close();
});

async function loginForm(page) {
  await page.locator('#loginForm').waitFor({ timeout: 10000 });
  assert.equal(await page.locator('#tabs').count(), 0, 'the page itself must not load before the login');
}

test('a password set on the broker screen asks a new browser to log in, then shows the dashboard', async () => {
  const page = first.page;
  await h.tab(page, 'MQTT');
  await page.locator('#accessState', { hasText: 'Пароль не задан' }).waitFor();
  await page.fill('#pwNew', PASSWORD);
  await page.fill('#pwRepeat', PASSWORD);
  await page.click('#pwSaveBtn');
  await h.toastSays(page, 'Пароль задан');
  await page.locator('#logoutBtn').waitFor({ state: 'visible' });
  await page.locator('#pwCurrentField').waitFor({ state: 'visible' });

  second = await h.openBrowser(bridge);
  const other = second.page;
  await loginForm(other);
  await other.fill('#loginPassword', 'не тот');
  await other.click('#loginBtn');
  await other.locator('#loginError', { hasText: 'неверный пароль' }).waitFor();

  await other.fill('#loginPassword', PASSWORD);
  await other.keyboard.press('Enter');
  await other.locator('#tabs').waitFor();
  await other.locator('#view-dashboard.active .w-title', { hasText: 'Котёл' }).waitFor();
  await h.statusEvents(other, 1);
  const [cookie] = await second.context.cookies();
  assert.equal(cookie.name, 'velmora_session');
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, 'Strict');
  assert.deepEqual(second.errors, []);
});

test('logging out brings the login form back at the same place', async () => {
  const page = first.page;
  await page.click('#logoutBtn');
  await loginForm(page);
  // The other browser's session goes on.
  await h.statusEvents(second.page, 1);
  await page.fill('#loginPassword', PASSWORD);
  await page.click('#loginBtn');
  await page.locator('#view-mqtt.active #accessPanel').waitFor();
  assert.deepEqual(first.errors, []);
});

test('the page, its API and its event stream work over HTTPS', async () => {
  const secure = await h.startBridge({ tls: true });
  const br = await h.openBrowser(secure);
  try {
    assert.ok(secure.url.startsWith('https://'));
    await br.page.locator('#tabs').waitFor();
    await h.statusEvents(br.page, 2);
    await h.tab(br.page, 'MQTT');
    await br.page.fill('#pwNew', PASSWORD);
    await br.page.fill('#pwRepeat', PASSWORD);
    await br.page.click('#pwSaveBtn');
    await h.toastSays(br.page, 'Пароль задан');
    const [cookie] = await br.context.cookies();
    assert.equal(cookie.secure, true);
    await h.statusEvents(br.page, 1);
    assert.deepEqual(br.errors, []);
  } finally {
    await br.close();
    await secure.close();
  }
});

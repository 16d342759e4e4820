// The broker form against a real, password-protected mosquitto.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import * as h from './harness.mjs';

let bridge;
let slave;
let broker;
let br;
let page;

before(async () => {
  slave = await h.startSlave();
  broker = await h.startBroker({ user: 'bridge', password: 's3cret' });
  bridge = await h.startBridge();
  await h.addGateway(bridge, slave);
  br = await h.openBrowser(bridge);
  page = br.page;
});

after(async () => {
  await br?.close();
  await bridge?.close();
  await broker?.close();
  await slave?.close();
});

// A control of the broker form by its label.
const f = (label) => page.locator('#mqttForm .field').filter({ has: page.locator('label', { hasText: new RegExp('^' + h.escapeRe(label) + '$') }) }).locator('input').first();

// The first live message on a topic (retained ones are skipped: they may predate the change).
function mqttFirst(topic) {
  return new Promise((resolve, reject) => {
    execFile('mosquitto_sub', ['-h', '127.0.0.1', '-p', String(broker.port), '-u', 'bridge', '-P', 's3cret', '-t', topic, '-v', '-R', '-C', '1', '-W', '20'],
      (err, out) => (err ? reject(err) : resolve(out.trim())));
  });
}

test('a wrong password shows the reason from the broker on the screen and in the pill', async () => {
  await h.tab(page, 'MQTT');
  await f('Адрес брокера').fill('127.0.0.1');
  await f('Порт').fill(String(broker.port));
  await f('Логин').fill('bridge');
  await f('Пароль').fill('wrong');
  await f('Включить MQTT').check();
  await page.getByRole('button', { name: 'Сохранить и переподключиться' }).click();
  await h.toastSays(page, 'Сохранено, переподключение…');
  // The attempts go on, but the state says why they fail instead of "подключение…".
  const state = page.locator('#mqttState');
  await state.locator('.err-text', { hasText: 'логин или пароль' }).waitFor({ timeout: 15000 });
  assert.match(await state.textContent(), /^🔴 ошибка подключения — брокер .*логин или пароль/);
  assert.match(await state.locator('.err-hint').textContent(), /^Проверьте логин и пароль/);
  const pill = page.locator('#mqttPill');
  assert.equal(await pill.textContent(), 'MQTT: ошибка подключения');
  assert.ok(await pill.evaluate((el) => el.classList.contains('st-offline')));
  assert.match(await pill.getAttribute('title'), /логин или пароль.*\. Проверьте логин и пароль/);
});

test('saving the broker form without the password keeps a protected broker connected', async () => {
  const [gw] = await bridge.api('GET', '/api/gateways');
  await h.addDevice(bridge, gw.id, { name: 'Датчик', slaveId: 9, mqttPrefix: 'room', params: [{ name: 'T', pkey: 't', address: 50, enabled: true }] });
  await h.tab(page, 'MQTT');
  await f('Адрес брокера').fill('127.0.0.1');
  await f('Порт').fill(String(broker.port));
  await f('Логин').fill('bridge');
  await f('Пароль').fill('s3cret');
  await f('Включить MQTT').check();
  await page.getByRole('button', { name: 'Сохранить и переподключиться' }).click();
  await h.toastSays(page, 'Сохранено, переподключение…');
  await page.locator('#mqttPill', { hasText: 'MQTT: на связи' }).waitFor({ timeout: 15000 });

  await page.reload();
  await h.tab(page, 'MQTT');
  await page.locator('#mqttState', { hasText: '🟢 на связи' }).waitFor({ timeout: 15000 });
  assert.equal(await f('Пароль').inputValue(), '', 'the stored password is never shown');
  assert.equal(await f('Логин').inputValue(), 'bridge');
  await f('Базовый топик').fill('stand');
  const sent = page.waitForRequest((r) => r.url().endsWith('/api/mqtt') && r.method() === 'PUT');
  await page.getByRole('button', { name: 'Сохранить и переподключиться' }).click();
  const body = (await sent).postDataJSON();
  assert.equal('password' in body, false, 'an untouched password field is not sent');
  await h.toastSays(page, 'Сохранено, переподключение…');
  await page.locator('#mqttPill', { hasText: 'MQTT: на связи' }).waitFor({ timeout: 15000 });

  // The new connection logs in with the kept password: a fresh value reaches the new base topic.
  // A value published while the old connection was being replaced is lost (QoS 0), so the value
  // keeps changing until one arrives. (Every other value moves to the new base topic too.)
  const first = mqttFirst('stand/room/t');
  let arrived = null;
  first.then((m) => { arrived = m; }, () => { arrived = ''; });
  for (let v = 321; arrived === null && v < 360; v++) {
    await slave.set('hr', 50, v);
    await Promise.race([first.catch(() => {}), h.sleep(700)]);
  }
  assert.match(await first, /^stand\/room\/t 3\d\d$/);
});

test('an empty port is sent as 1883', async () => {
  await f('Порт').fill('');
  const sent = page.waitForRequest((r) => r.url().endsWith('/api/mqtt') && r.method() === 'PUT');
  await page.getByRole('button', { name: 'Сохранить и переподключиться' }).click();
  assert.equal((await sent).postDataJSON().port, 1883);
  await h.waitFor(async () => (await bridge.api('GET', '/api/mqtt')).config.port === 1883, 'port 1883 stored');
  assert.deepEqual(br.errors, []);
});

test('the bridge id, the discovery switch and its prefix reach the broker', async () => {
  await page.reload();
  await h.tab(page, 'MQTT');
  // An id never given stays empty in the form; the host name in use shows as its placeholder.
  const id = f('ID моста');
  assert.equal(await id.inputValue(), '');
  assert.equal(await id.getAttribute('placeholder'), (await bridge.api('GET', '/api/mqtt')).bridgeId);
  await id.fill('stand-1');
  await f('Порт').fill(String(broker.port));  // the test before left 1883
  await f('Home Assistant discovery').check();
  await f('Префикс discovery').fill('ha');
  const sent = page.waitForRequest((r) => r.url().endsWith('/api/mqtt') && r.method() === 'PUT');
  await page.getByRole('button', { name: 'Сохранить и переподключиться' }).click();
  const body = (await sent).postDataJSON();
  assert.deepEqual([body.bridgeId, body.discovery, body.discoveryPrefix], ['stand-1', true, 'ha']);
  await h.toastSays(page, 'Сохранено, переподключение…');
  const config = await new Promise((resolve, reject) => {
    execFile('mosquitto_sub', ['-h', '127.0.0.1', '-p', String(broker.port), '-u', 'bridge', '-P', 's3cret',
      '-t', 'ha/sensor/stand-1/+/config', '-C', '1', '-W', '20'], (err, out) => (err ? reject(err) : resolve(out.trim())));
  });
  assert.equal(JSON.parse(config).name, 'T');
  assert.deepEqual(br.errors, []);
});

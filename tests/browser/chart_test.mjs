// A tile's chart against live polling: a click opens the last hour drawn from the bridge's
// history, the readout under the pointer names the value, the day shows its min–max band, a
// coil is drawn as steps, and a failed stretch breaks the line.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';

let bridge;
let slave;
let br;
let page;
let dev;

before(async () => {
  slave = await h.startSlave();
  await slave.set('hr', 10, 215);
  bridge = await h.startBridge();
  const gw = await h.addGateway(bridge, slave);
  dev = await h.addDevice(bridge, gw.id, {
    name: 'Котёл', params: [
      { name: 'Температура', pkey: 'temp', address: 10, scale: 0.1, unit: '°C', enabled: true },
      { name: 'Реле', pkey: 'relay', regType: 'coil', address: 3, enabled: true },
    ],
  });
  dev = await bridge.api('GET', `/api/devices/${dev.id}`);
  br = await h.openBrowser(bridge);
  page = br.page;
});

after(async () => {
  await br?.close();
  await bridge?.close();
  await slave?.close();
});

const tile = (name) => page.locator('#dashGrid .tile').filter({ has: page.locator('.tile-name', { hasText: name }) });
const pid = (name) => dev.params.find((p) => p.name === name).id;
const history = (name) => bridge.api('GET', `/api/params/${pid(name)}/history`);

// Waits until the bridge's hour of a parameter holds every one of the values.
async function historyHolds(name, values) {
  await h.waitFor(async () => {
    const got = (await history(name)).hour.map((p) => p[1]);
    return values.every((v) => got.includes(v));
  }, `${name} to hold ${values.join(', ')}`, 15000);
}

// Waits until the hour holds the value in a 5-second slot that has passed: a later read in the
// same slot would replace it.
async function historyKeeps(name, value) {
  await h.waitFor(async () => {
    const got = await history(name);
    return got.hour.some((p) => p[1] === value && Math.floor(p[0] / 5) < Math.floor(got.now / 5));
  }, `${name} to keep ${value}`, 15000);
}

// Moves the pointer over the chart at a share of its plotting width.
async function pointAt(share) {
  const box = await page.locator('#chartBox svg').boundingBox();
  const size = await page.evaluate(() => CHART_SIZE);
  const x = (size.l + share * (size.w - size.l - size.r)) / size.w;
  await page.mouse.move(box.x + box.width * x, box.y + box.height * 0.5);
}

test('a click on a tile opens the hour; the readout names the value under the pointer', async () => {
  await tile('Температура').locator('.tile-val', { hasText: '21.5 °C' }).waitFor();
  await historyKeeps('Температура', 21.5);
  await slave.set('hr', 10, 230);
  await historyHolds('Температура', [21.5, 23]);
  await tile('Температура').locator('.tile-val').click();
  await page.locator('#modalTitle', { hasText: 'График: Температура' }).waitFor();
  const line = page.locator('#chartBox path.chart-line');
  await line.waitFor();
  // Drawn from the history: one line with at least the two values' points.
  assert.match(await line.getAttribute('d'), /^M[\d.]+ [\d.]+(L[\d.]+ [\d.]+)+$/);
  assert.equal(await page.locator('#chartBox path.chart-band').count(), 0, 'no band in the hour');
  assert.ok(await page.locator('#chartBox .chart-tick').count() >= 4, 'both axes have ticks');

  await pointAt(1);
  await page.locator('#chartReadout', { hasText: /^\d\d:\d\d:\d\d · 23 °C$/ }).waitFor();
  assert.equal(await page.locator('#chartBox .chart-cursor').getAttribute('hidden'), null, 'the guide line shows');
  assert.equal(await page.locator('#chartBox .chart-dot').isVisible(), true);
  assert.deepEqual(br.errors, []);
});

test('the day shows the mean inside the min–max band of each minute', async () => {
  await page.getByRole('button', { name: /^24 часа/ }).click();
  assert.equal(await page.getByRole('button', { name: /^24 часа/ }).getAttribute('aria-pressed'), 'true');
  const band = page.locator('#chartBox path.chart-band');
  await band.waitFor();
  assert.match(await band.getAttribute('d'), /^M.+Z$/);
  await pointAt(1);
  await page.locator('#chartReadout', { hasText: /^\d\d:\d\d · среднее [\d.]+ °C \(мин [\d.]+, макс [\d.]+\)$/ }).waitFor();
  await page.getByRole('button', { name: 'Закрыть' }).last().click();
  assert.equal(await page.locator('#modal').isHidden(), true);
  assert.equal(await page.evaluate(() => CHART.pid), 0, 'a closed chart stops following');
});

test('a coil is drawn as steps and a silent slave breaks the line', async () => {
  await slave.set('coil', 3, 1);
  await historyKeeps('Реле', 1);
  await slave.set('coil', 3, 0);
  await historyHolds('Реле', [0, 1]);
  await slave.mute();
  await historyHolds('Реле', [null]);
  await slave.unmute();
  await h.waitFor(async () => (await history('Реле')).hour.at(-1)[1] !== null, 'reads after the silence', 15000);

  // From the tile's menu this time, as a keyboard user gets there.
  await tile('Реле').locator('.more-btn').click();
  await page.getByRole('menuitem', { name: '📈 График' }).click();
  const line = page.locator('#chartBox path.chart-line.steps');
  await line.waitFor();
  const d = await line.getAttribute('d');
  assert.match(d, /^(M[\d.]+ [\d.]+(H[\d.]+V[\d.]+)*)+$/, 'only level and upright strokes');
  assert.ok(d.split('M').length - 1 >= 2, 'the silence splits the line: ' + d);
  await pointAt(1);
  await page.locator('#chartReadout', { hasText: /· (вкл \(1\)|выкл \(0\))$/ }).waitFor();
  await page.keyboard.press('Escape');
  assert.deepEqual(br.errors, []);
});

// The diagnostics panel of the gateways screen: it shows the gateway's and the device's
// counters and an hour chart drawn by the page, follows a slave that goes silent with its
// time-outs, and its reset button starts the counts anew.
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
  // Long enough that a busy machine does not time a healthy read out, short enough to count
  // the silent slave's time-outs quickly.
  const gw = await h.addGateway(bridge, slave, { timeoutMs: 500 });
  await h.addDevice(bridge, gw.id, { name: 'Котёл', pollSeconds: -1, params: [{ name: 'Температура', pkey: 'temp', address: 10, enabled: true }] });
  br = await h.openBrowser(bridge);
  page = br.page;
});

after(async () => {
  await br?.close();
  await bridge?.close();
  await slave?.close();
});

// The number in a row of the gateway's table.
async function figure(block, row) {
  const text = await block.locator('.diag-table tr', { has: page.locator('th', { hasText: new RegExp('^' + row + '$') }) }).locator('td').textContent();
  return Number(text.split(' ')[0]);
}

test('the panel shows the counters and the hour chart, follows time-outs and resets', async () => {
  await h.tab(page, 'Шлюзы');
  const block = page.locator('#diagPanel .diag-gw', { hasText: 'Стенд' });
  await block.waitFor();
  await h.waitFor(async () => (await figure(block, 'Запросы')) > 0, 'requests counted', 15000);
  assert.equal(await figure(block, 'Тайм-ауты'), 0);
  await block.locator('.diag-devices tr', { hasText: 'Котёл' }).waitFor();
  // The chart: three axes, a round-trip dot for this minute, no error bar yet.
  const chart = block.locator('svg.diag-chart');
  assert.equal(await chart.getAttribute('aria-label'), 'Ошибки и время ответа за час: Стенд');
  assert.equal(await chart.locator('line.axis').count(), 3);
  assert.ok((await chart.locator('circle.rtt').count()) >= 1);
  assert.equal(await chart.locator('rect.err').count(), 0);
  assert.equal(await block.locator('.chip', { hasText: 'ошибки 0%' }).count(), 1);

  await slave.mute();
  await h.waitFor(async () => (await figure(block, 'Тайм-ауты')) >= 2, 'time-outs shown', 20000);
  // A few time-outs among thousands of answered requests may be well under one percent.
  assert.match(await block.locator('.chip', { hasText: /^ошибки/ }).textContent(), /^ошибки (<0\.1|[1-9]|0\.[1-9])/);
  // A bar for this minute; two when the silence has crossed into the next minute.
  await h.waitFor(async () => (await chart.locator('rect.err').count()) >= 1, 'an error bar for this minute', 10000);
  await h.shot(page, 'gateways-diag-1280');

  await slave.unmute();
  // Answered again before the reset, so that no request still waiting on the silent slave
  // ends after it (on a busy machine the first reads after the unmute may still time out).
  const answers = async () => (await bridge.api('GET', '/api/diag')).gateways.find((g) => g.name === 'Стенд').sinceReset.answers;
  const answered = await answers();
  await h.waitFor(async () => (await answers()) >= answered + 2, 'answers again', 15000);
  await block.locator('[data-act="diag-reset"]').click();
  await h.toastSays(page, 'Счётчики сброшены');
  // The panel is redrawn from the counts after the reset (the notification comes first): the
  // slave answers again, so time-outs stay at what the reset left (a request in flight may
  // still end in one) while requests are counted anew.
  await h.waitFor(async () => (await figure(block, 'Тайм-ауты')) <= 1 && (await figure(block, 'Запросы')) > 0,
    'counts started anew after the reset', 15000);
  assert.deepEqual(br.errors, []);
});

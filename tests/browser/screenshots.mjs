// Makes the pictures in docs/ from the real page: the dashboard, the device editor, the terminal
// and a phone's view of the dashboard, over a realistic installation (a broker, a Modbus TCP
// gateway, devices from the library, a hand-made device and a large one) with live values.
//   node tests/browser/screenshots.mjs            (after building velmora and browser_slave)
// Each picture is one window's worth at device pixel ratio 1; where pngquant is installed (Debian
// package pngquant) the colours are reduced too, which keeps every file well under 200 KB.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as h from './harness.mjs';
import { showcase, waitLive } from './showcase.mjs';

const docs = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../docs');

async function save(page, name) {
  // The drifting background would differ from run to run; the pictures show it standing still.
  await page.evaluate(() => document.getAnimations().forEach((a) => { if (a.animationName === 'drift') a.pause(); }));
  await h.sleep(400);
  const file = path.join(docs, name + '.png');
  await page.screenshot({ path: file, animations: 'disabled', caret: 'hide' });
  const quant = spawnSync('pngquant', ['--quality', '65-90', '--strip', '--speed', '1', '--force', '--output', file, file]);
  if (quant.error) console.log('pngquant is not installed: the picture keeps all its colours');
  console.log(file, Math.round(fs.statSync(file).size / 1024) + ' KB');
}

const slave = await h.startSlave();
const broker = await h.startBroker();
const bridge = await h.startBridge();
let br;
try {
  const made = await showcase(bridge, slave, broker);
  br = await h.openBrowser(bridge, { width: 1400, height: 900 });
  const page = br.page;
  await waitLive(page);
  await page.locator('#mqttPill', { hasText: 'на связи' }).waitFor({ timeout: 15000 });
  await save(page, 'dashboard');

  await h.tab(page, 'Устройства');
  await page.locator(`#devList .dev-block[data-did="${made.hand.id}"] .dev-toggle`).click();
  await page.locator(`#devList .dev-block[data-did="${made.hand.id}"] tr[data-pid]`).first().waitFor();
  await save(page, 'device-editor');

  await h.tab(page, 'Терминал');
  await page.locator('label.switch-line', { hasText: 'HEX' }).click();
  await page.locator('#termLog .t-line').nth(40).waitFor({ timeout: 15000 });
  await save(page, 'terminal');

  await page.setViewportSize({ width: 390, height: 844 });
  await h.tab(page, 'Дашборд');
  await waitLive(page);
  await page.evaluate(() => {
    const w = document.querySelector('#dashGrid .widget:nth-child(4)');
    if (w) window.scrollTo(0, w.getBoundingClientRect().top + window.scrollY - 100);
  });
  await save(page, 'phone');
  if (br.errors.length) throw new Error('page errors: ' + br.errors.join('; '));
} finally {
  await br?.close();
  await bridge.close();
  await broker.close();
  await slave.close();
}

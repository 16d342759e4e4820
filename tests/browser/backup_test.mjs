// Backup and restore through the top-bar buttons: the file downloaded, a restore asked for and
// cancelled, carried out, and refused for a file that is not a backup.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './harness.mjs';

let bridge;
let br;
let page;
let dir;

before(async () => {
  bridge = await h.startBridge();
  br = await h.openBrowser(bridge);
  page = br.page;
  dir = h.tempDir('velmora-files-');
});

after(async () => {
  await br?.close();
  await bridge?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('backup downloads the configuration and restore puts it back', async () => {
  const gw = await bridge.api('POST', '/api/gateways', { name: 'Архив', host: '10.0.0.5', port: 502 });
  await h.addDevice(bridge, gw.id, { name: 'Реле', params: [{ name: 'Канал', pkey: 'ch', enabled: true }] });

  const download = page.waitForEvent('download');
  await page.getByRole('button', { name: '⤓ Бэкап' }).click();
  const file = await download;
  assert.match(file.suggestedFilename(), /^velmora-backup-\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d\.json$/);
  const saved = path.join(dir, file.suggestedFilename());
  await file.saveAs(saved);
  await h.toastSays(page, 'Резервная копия сохранена');
  const bundle = JSON.parse(fs.readFileSync(saved, 'utf8'));
  assert.equal(bundle.gateways[0].name, 'Архив');

  await bridge.api('DELETE', `/api/gateways/${gw.id}`);
  let imports = 0;
  page.on('request', (r) => { if (r.url().endsWith('/api/import')) imports++; });

  await page.locator('#restoreFile').setInputFiles(saved);
  await page.locator('#modalTitle', { hasText: 'Восстановить из файла?' }).waitFor();
  await page.getByRole('button', { name: 'Отмена' }).click();
  assert.equal(imports, 0, 'cancel sends nothing');
  assert.equal(await page.locator('#restoreFile').inputValue(), '', 'the chooser is cleared');

  await page.locator('#restoreFile').setInputFiles(saved);
  await page.getByRole('button', { name: 'Восстановить', exact: true }).click();
  await h.toastSays(page, 'Восстановлено: шлюзов 1, брокер обновлён');
  const [restored] = await bridge.api('GET', '/api/gateways');
  assert.equal(restored.name, 'Архив');
  assert.deepEqual((await bridge.api('GET', '/api/devices')).map((d) => d.name), ['Реле']);

  const wrong = path.join(dir, 'other.json');
  fs.writeFileSync(wrong, '{"version":1}');
  await page.locator('#restoreFile').setInputFiles(wrong);
  await page.getByRole('button', { name: 'Восстановить', exact: true }).click();
  await h.toastSays(page, 'Восстановление: это не файл резервной копии');
  assert.equal(imports, 1);
  assert.deepEqual(br.errors, []);
});

// The parameter editor: adding, editing without losing the order, switching off and deleting, the
// inputs it refuses itself or shows the server's refusal of, and read-only register tables.
import { test, before, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';

let bridge;
let slave;
let br;
let page;
let dev;

before(async () => {
  slave = await h.startSlave();
  bridge = await h.startBridge();
  const gw = await h.addGateway(bridge, slave);
  dev = await h.addDevice(bridge, gw.id, { name: 'Щит', mqttPrefix: 'shield' });
  br = await h.openBrowser(bridge);
  page = br.page;
});

beforeEach(() => h.closeStrayDialog(page));

after(async () => {
  await br?.close();
  await bridge?.close();
  await slave?.close();
});

const block = () => page.locator('#devList .dev-block').first();
const row = (name) => block().locator('tr').filter({ has: page.locator('td:first-child', { hasText: new RegExp('^' + h.escapeRe(name) + '$') }) });
const save = () => page.locator('#modalForm button[type="submit"]').click();
const params = async () => (await bridge.api('GET', `/api/devices/${dev.id}`)).params || [];

async function openDevices() {
  await h.tab(page, 'Устройства');
  await block().waitFor();
  if (!(await block().evaluate((b) => b.classList.contains('open')))) await block().locator('.dev-head').click();
}

async function newParam() {
  await block().getByRole('button', { name: '+ Параметр' }).click();
  await page.locator('#modalTitle', { hasText: 'Новый параметр' }).waitFor();
}

// The dialog's field by its label, unfolding "Дополнительно" when it is kept there.
async function reveal(label) {
  const control = h.dialogField(page, label);
  const folded = page.locator('#modalForm details.more');
  if (await folded.evaluate((d, el) => !d.open && d.contains(el), await control.elementHandle())) {
    await folded.locator('summary').click();
  }
  return control;
}

const inMain = (label) => h.dialogField(page, label).evaluate((el) => !el.closest('details'));

test('a parameter is added with its address read as hex, and its topics shown', async () => {
  await openDevices();
  await newParam();
  const section = await page.locator('#modalForm .section-line').textContent();
  assert.equal(section, 'MQTT · базовый топик «(не задан)» добавляется автоматически. Пусто = по умолчанию {префикс устройства}/ключ');
  await h.dialogField(page, 'Название').fill('Давление');
  await h.dialogField(page, 'Ключ (pkey)').fill('pressure');
  await h.dialogField(page, 'Адрес регистра').fill('0x10');
  await h.dialogField(page, 'Доступ').selectOption('rw');
  await h.dialogField(page, 'Виджет').selectOption('number');
  await save();
  await h.toastSays(page, 'Параметр добавлен');
  const [p] = await params();
  assert.equal(p.address, 16);
  assert.equal(p.enabled, true);
  assert.equal(p.mqttRetain, true);
  assert.deepEqual(p.enum, []);
  const topics = await row('Давление').locator('td.topic').innerText();
  assert.equal(topics, 'shield/pressure\n⇄ shield/pressure/set');
});

test('refused inputs keep the dialog open with the reason shown and the field named', async () => {
  const ENUM = 'Enum (JSON: [{"v":1,"t":"Нагрев"}])';
  const cases = [
    { label: 'Адрес регистра', value: '0x1G', message: 'Адрес регистра: ожидается «123» или «0x007B», получено «0x1G»', sent: false },
    // The editor has five address fields: the message says which one.
    { label: 'Битовая маска', value: 'F0', message: 'Битовая маска: ожидается «123» или «0x007B», получено «F0»', sent: false },
    { label: ENUM, value: '[{"v":1,', message: 'Enum: неверный JSON', sent: false },
    { label: ENUM, value: '{}', message: 'Enum: ожидается список вида [{"v":1,"t":"Нагрев"}]', sent: false },
    { label: ENUM, value: '[{"v":"1","t":"Вкл"}]', message: 'Enum: ожидается список вида [{"v":1,"t":"Нагрев"}]', sent: false },
    // Past the register space: the server's bound, named as it names it.
    { label: 'Адрес регистра', value: '0x10000', message: 'адрес регистра (address): допустимо от 0 до 65535, получено 65536', sent: true },
    { label: 'MQTT топик (относительно базового)', value: 'a/+/b', message: 'MQTT-топик (mqttTopic): символы «+», «#» и NUL недопустимы', sent: true },
  ];
  for (const c of cases) {
    await newParam();
    await h.dialogField(page, 'Название').fill('Брак');
    let posted = 0;
    const count = (r) => { if (r.method() === 'POST' && r.url().endsWith('/params')) posted++; };
    page.on('request', count);
    await (await reveal(c.label)).fill(c.value);
    const answered = c.sent ? page.waitForResponse((r) => r.url().endsWith('/params')) : null;
    await save();
    if (answered) assert.equal((await answered).status(), 400);
    await h.toastSays(page, c.message);
    assert.equal(await page.locator('#modalForm .form-error').textContent(), c.message, c.value + ': the reason stays in the dialog');
    page.off('request', count);
    assert.equal(await page.locator('#modal').isVisible(), true, c.value + ': the dialog stays open');
    assert.equal(await h.dialogField(page, 'Название').inputValue(), 'Брак', c.value + ': what was typed stays');
    assert.equal(posted, c.sent ? 1 : 0, c.value + ': requests sent');
    // The refused field is marked and has the focus, to be corrected at once.
    const refused = h.dialogField(page, c.label);
    assert.equal(await refused.getAttribute('aria-invalid'), 'true', c.value + ': the field is marked');
    assert.ok(await refused.evaluate((el) => el === document.activeElement), c.value + ': the field has the focus');
    await page.getByRole('button', { name: 'Отмена' }).click();
  }
  assert.equal((await params()).length, 1);
});

test('input registers and discrete inputs are offered read-only', async () => {
  await newParam();
  const access = h.dialogField(page, 'Доступ');
  const regType = h.dialogField(page, 'Тип регистра');
  const rwOffered = () => access.locator('option[value="rw"]').evaluate((o) => !o.disabled && !o.hidden);
  await access.selectOption('rw');
  for (const [type, offered] of [['input', false], ['holding', true], ['discrete', false], ['coil', true]]) {
    await regType.selectOption(type);
    assert.equal(await rwOffered(), offered, type);
    if (!offered) assert.equal(await access.inputValue(), 'r', type + ' switches the access to read-only');
    await access.selectOption(offered ? 'rw' : 'r');
  }
  assert.equal(await h.dialogField(page, 'Кол-во регистров').getAttribute('max'), '2000');
  await regType.selectOption('holding');
  assert.equal(await h.dialogField(page, 'Кол-во регистров').getAttribute('max'), '125');
  await page.getByRole('button', { name: 'Отмена' }).click();
});

test('the editor shows the fields of the chosen register, data type and widget, the rest folded', async () => {
  await newParam();
  const folded = page.locator('#modalForm details.more');
  assert.equal(await folded.evaluate((d) => d.open), false, 'a new parameter starts folded');
  for (const label of ['Название', 'Тип данных', 'Множитель', 'Ед. изм.']) assert.ok(await inMain(label), label);
  for (const label of ['Мин (ползунок)', 'Сырое значение при ВКЛ', 'Порядок слов', 'Формат bool в MQTT', 'MQTT топик (относительно базового)']) {
    assert.equal(await inMain(label), false, label);
    assert.equal(await h.dialogField(page, label).isVisible(), false, label);
  }
  const widget = h.dialogField(page, 'Виджет');
  await widget.selectOption('slider');
  for (const label of ['Мин (ползунок)', 'Макс (ползунок)', 'Шаг (ползунок)']) assert.ok(await h.dialogField(page, label).isVisible(), label);
  await widget.selectOption('select');
  assert.ok(await h.dialogField(page, 'Enum (JSON: [{"v":1,"t":"Нагрев"}])').isVisible());
  assert.equal(await h.dialogField(page, 'Мин (ползунок)').isVisible(), false);
  await h.dialogField(page, 'Доступ').selectOption('rw');
  await widget.selectOption('toggle');
  for (const label of ['Сырое значение при ВКЛ', 'Сырое значение при ВЫКЛ', 'Формат bool в MQTT']) assert.ok(await h.dialogField(page, label).isVisible(), label);
  // A 32-bit type brings its word order and the two registers it needs.
  await h.dialogField(page, 'Тип данных').selectOption('float32');
  assert.ok(await h.dialogField(page, 'Порядок слов').isVisible());
  assert.equal(await h.dialogField(page, 'Кол-во регистров').inputValue(), '2');
  await h.dialogField(page, 'Кол-во регистров').fill('1');
  await h.dialogField(page, 'Тип данных').selectOption('uint16');
  assert.equal(await h.dialogField(page, 'Порядок слов').isVisible(), false);
  // A coil is one bit: no data type, scale or write words of a register.
  await h.dialogField(page, 'Тип регистра').selectOption('coil');
  for (const label of ['Тип данных', 'Множитель', 'Сырое значение при ВКЛ']) assert.equal(await inMain(label), false, label);
  assert.ok(await h.dialogField(page, 'Формат bool в MQTT').isVisible());

  // What is set in the folded part is saved, and an editor opened on it unfolds by itself.
  await h.dialogField(page, 'Название').fill('Реле');
  await h.dialogField(page, 'Ключ (pkey)').fill('relay');
  await (await reveal('MQTT топик (относительно базового)')).fill('hall/relay');
  await save();
  await h.toastSays(page, 'Параметр добавлен');
  const stored = (await params()).find((p) => p.pkey === 'relay');
  assert.equal(stored.regType, 'coil');
  assert.equal(stored.mqttTopic, 'hall/relay');
  await row('Реле').getByRole('button', { name: '✎' }).click();
  await page.locator('#modalTitle', { hasText: 'Параметр: Реле' }).waitFor();
  assert.equal(await folded.evaluate((d) => d.open), true);
  assert.equal(await h.dialogField(page, 'MQTT топик (относительно базового)').inputValue(), 'hall/relay');
  await page.getByRole('button', { name: 'Отмена' }).click();
  await bridge.api('DELETE', `/api/params/${stored.id}`);
  await openDevices();
});

test('editing a parameter keeps its place in the order', async () => {
  const second = await bridge.api('POST', `/api/devices/${dev.id}/params`, { name: 'Ток', pkey: 'current', address: 17, enabled: true, sort: 5 });
  const first = (await params()).find((p) => p.pkey === 'pressure');
  await bridge.api('PUT', `/api/devices/${dev.id}/params/order`, { ids: [second.id, first.id] });
  await openDevices();
  await row('Ток').waitFor(); // the tab switch reloads the list in the background
  const order = () => block().locator('tbody tr td:first-child').allTextContents();
  assert.deepEqual(await order(), ['Ток', 'Давление']);

  await row('Ток').getByRole('button', { name: '✎' }).click();
  await page.locator('#modalTitle', { hasText: 'Параметр: Ток' }).waitFor();
  assert.equal(await h.dialogField(page, 'Адрес регистра').inputValue(), '0x0011');
  await h.dialogField(page, 'Ед. изм.').fill('А');
  await (await reveal('Непрерывный опрос (макс. частота)')).check();
  await save();
  await h.toastSays(page, 'Сохранено');
  assert.deepEqual(await order(), ['Ток', 'Давление']);
  const stored = await params();
  assert.deepEqual(stored.map((p) => p.name), ['Ток', 'Давление']);
  assert.equal(stored[0].unit, 'А');
  assert.equal(stored[0].pollSeconds, -1);

  await row('Ток').getByRole('button', { name: '✎' }).click();
  assert.equal(await page.locator('#modalForm .field', { hasText: 'Непрерывный опрос' }).locator('input').isChecked(), true);
  assert.equal(await h.dialogField(page, 'Период опроса, сек (0=как у устройства)').inputValue(), '0');
  await page.getByRole('button', { name: 'Отмена' }).click();
});

test('a parameter is switched off from the table and deleted', async () => {
  await row('Ток').locator('input[type="checkbox"]').click();
  await h.toastSays(page, 'Параметр выключен (не опрашивается)');
  assert.equal((await params()).find((p) => p.pkey === 'current').enabled, false);
  assert.equal((await params()).find((p) => p.pkey === 'current').unit, 'А', 'the switch sends the whole record');
  await row('Ток').locator('input[type="checkbox"]').click();
  await h.toastSays(page, 'Параметр включён (опрашивается)');

  await row('Давление').getByRole('button', { name: '✕' }).click();
  await page.locator('#modalTitle', { hasText: 'Удалить параметр?' }).waitFor();
  await page.getByRole('button', { name: 'Удалить', exact: true }).click();
  await h.toastSays(page, 'Удалено');
  assert.deepEqual((await params()).map((p) => p.name), ['Ток']);
  assert.equal(await row('Давление').count(), 0);
  assert.deepEqual(br.errors, []);
});

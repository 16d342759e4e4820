// A realistic installation for the tests that look at the whole page and for the pictures in
// docs/: a broker, a Modbus TCP gateway to the slave, devices made from the library, a hand-made
// device with every kind of control and a device with sixty parameters, all with live values.
import * as h from './harness.mjs';

// Library templates whose registers the slave can serve at once, picked by what they are.
const PICKS = [
  { name: 'Датчик в гостиной', prefix: 'living/climate', slaveId: 2, pick: (t) => t.type === 'th_sensor' },
  { name: 'Реле прихожей', prefix: 'hall/relay', slaveId: 3, pick: (t) => t.type === 'relay' },
  { name: 'Кондиционер в спальне', prefix: 'bedroom/ac', slaveId: 4, pick: (t) => t.type === 'ac' },
];

const HANDMADE = {
  pollSeconds: 2,
  name: 'Щит освещения и отопления на втором этаже (левое крыло)', slaveId: 1, mqttPrefix: 'floor2/panel', icon: 'light', type: 'generic',
  params: [
    { name: 'Свет в коридоре', pkey: 'light', regType: 'coil', address: 0, access: 'rw', widget: 'toggle' },
    { name: 'Яркость', pkey: 'dim', regType: 'holding', address: 10, access: 'rw', widget: 'slider', vmin: 0, vmax: 100, vstep: 1, unit: '%' },
    { name: 'Режим', pkey: 'mode', regType: 'holding', address: 11, access: 'rw', widget: 'select',
      enum: [{ v: 0, t: 'Выкл' }, { v: 1, t: 'Эко' }, { v: 2, t: 'Комфорт' }] },
    { name: 'Уставка', pkey: 'setpoint', regType: 'holding', address: 12, access: 'rw', widget: 'number', scale: 0.1, unit: '°C' },
    { name: 'Температура подачи', pkey: 'supply', regType: 'holding', address: 13, scale: 0.1, unit: '°C' },
  ].map((p) => ({ enabled: true, ...p })),
};

// Sixty read-only registers, the size of a large meter's map.
function bigDevice() {
  const params = [];
  for (let i = 0; i < 60; i++) {
    params.push({ name: 'Канал ' + (i + 1), pkey: 'ch' + (i + 1), regType: 'holding', address: 100 + i, unit: 'В', enabled: true });
  }
  return { name: 'Счётчик на вводе', slaveId: 5, mqttPrefix: 'meter', icon: 'meter', type: 'generic', pollSeconds: 30, params };
}

// Builds the installation on a running bridge, slave and broker; returns what it made.
export async function showcase(bridge, slave, broker) {
  // The values first: some templates poll only every half minute.
  for (const [table, addr, value] of [['coil', 0, 1], ['hr', 10, 65], ['hr', 11, 2], ['hr', 12, 215], ['hr', 13, 563],
    ['hr', 0, 456], ['hr', 1, 231], ['ir', 0, 224], ['ir', 1, 448], ['coil', 1, 1], ['coil', 20, 1], ['hr', 3, 2350], ['hr', 5, 2400]]) {
    await slave.set(table, addr, value);
  }
  for (let i = 0; i < 60; i++) await slave.set('hr', 100 + i, 220 + (i % 7));
  await bridge.api('PUT', '/api/mqtt', {
    host: '127.0.0.1', port: broker.port, clientId: 'velmora-demo', baseTopic: 'home', enabled: true,
  });
  const gw = await h.addGateway(bridge, slave, { name: 'Котельная (Modbus TCP)' });
  const lib = await bridge.api('GET', '/api/library');
  const made = [];
  for (const want of PICKS) {
    const tpl = lib.find(want.pick);
    if (!tpl) continue;
    made.push(await bridge.api('POST', '/api/devices/from-template', {
      templateId: tpl.id, gatewayId: gw.id, name: want.name, slaveId: want.slaveId, mqttPrefix: want.prefix,
    }));
  }
  const hand = await h.addDevice(bridge, gw.id, HANDMADE);
  const big = await h.addDevice(bridge, gw.id, bigDevice());
  return { gw, made, hand, big };
}

// Waits until the hand-made device shows a live value on the dashboard.
export async function waitLive(page) {
  await page.locator('#dashGrid .tile', { hasText: 'Температура подачи' }).locator('.tile-val', { hasText: '56.3 °C' }).waitFor({ timeout: 15000 });
}

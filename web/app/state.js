// The single-page interface of the bridge: every screen, the shared dialog, tips, the live status
// stream and the Modbus terminal. It talks only to the JSON API. The script is written in pieces,
// one per screen or shared job (web/app/, listed in order in web/CMakeLists.txt), each a plain
// script fragment; the build joins them end to end into this one file, with nothing else added.
'use strict';

/* ============================== page data ============================== */

let META = { deviceTypes: [], icons: [], regTypes: [], dataTypes: [], orders: [], parities: [], widgets: [], accesses: [] };
let GATEWAYS = [];
let DEVICES = [];
let LIBRARY = [];
let STATUS = { gateways: [], params: [], mqtt: {}, now: '' };
let MQTTCFG = { baseTopic: '' };

const ICONS = {
  thermometer: '🌡️', humidity: '💧', relay: '🔌', button: '🔘', gauge: '📊', meter: '⚡',
  dimmer: '🔆', valve: '🚰', ac: '❄️', fan: '🌀', power: '🔋', light: '💡', water: '💦',
  fire: '🔥', snow: '🌨️', door: '🚪', battery: '🔋', chip: '🧩', bolt: '⚡', pump: '🛢️',
};

const CONN_KINDS = [
  ['tcp', 'TCP (RTU over TCP, через шлюз)'],
  ['tcpnative', 'TCP (Modbus TCP, напрямую к устройству)'],
  ['serial', 'COM-порт (последовательный)'],
];
const REG_TYPES = [['holding', 'Holding (0x03)'], ['input', 'Input (0x04)'], ['coil', 'Coil (0x01/05)'], ['discrete', 'Discrete (0x02)']];
const ACCESSES = [['r', 'только чтение'], ['rw', 'чтение/запись']];
const WIDGETS = [['value', 'значение'], ['toggle', 'тумблер'], ['select', 'список (enum)'], ['slider', 'ползунок'], ['number', 'число']];
const BOOL_STYLES = [
  ['', '1 / 0 (по умолчанию)'], ['truefalse', 'true / false (логический)'], ['TrueFalse', 'True / False (строка)'],
  ['yesno', 'yes / no'], ['enabledisable', 'enable / disable'], ['onoff', 'on / off'],
];
// The server's bounds (it refuses anything past them with a text naming the field and range);
// the forms carry them as input limits so that most slips never leave the page.
const LIMITS = {
  name: 128, text: 128, long: 256, password: 1024, slave: [1, 247], port: [0, 65535], pollMax: 86400,
  timeoutMax: 60000, gapMax: 60000, reconnectMax: 3600000, baud: [300, 1000000], dataBits: [5, 8], stopBits: [1, 2],
  shift: [0, 15], registersPerRead: 125, bitsPerRead: 2000,
};
// A part of an MQTT topic: no wildcards.
const TOPIC_PART = '[^+#]*';
const BIT_TABLES = ['coil', 'discrete'];
const MQTT_STATES = { online: '🟢 на связи', connecting: '🟡 подключение…', offline: '🔴 нет связи', disabled: '⚪ отключено' };
const MQTT_FAILING = '🔴 ошибка подключения';
const VIEWS = ['dashboard', 'devices', 'gateways', 'library', 'mqtt', 'terminal', 'help'];
const CONTROL_SEL = 'input, select, textarea, button, .choice, .switch, .slider, .num-box';

let ACTIVE = '';


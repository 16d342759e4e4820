// The error texts of the bus, the sockets, the browser and the broker as the page shows them,
// and the form field a refusal names. (Where they are shown is tested in the browser.)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPieces } from './testing.mjs';

const { fn } = loadPieces('state', 'utilities', 'errortexts');

test('known texts are shown in Russian with a hint, the rest as they came', () => {
  const cases = [
    // text from the bridge or the browser, shown text, start of the hint ('' = none), translated
    ['request timed out', 'устройство не ответило вовремя', 'Проверьте адрес slave', true],
    ['illegal data address', 'в устройстве нет такого регистра (код 02)', 'Проверьте адрес и количество', true],
    ['illegal function', 'устройство не поддерживает эту функцию (код 01)', 'Проверьте тип регистра', true],
    ['gateway target device failed to respond', 'устройство за шлюзом не ответило (код 0B)', 'Проверьте адрес slave', true],
    ['unknown exception code (7)', 'устройство ответило неизвестным кодом ошибки', 'Сверьтесь', true],
    // The detail after a fault's text is left to the tooltip.
    ['bad crc: got 0x1234, want 0x5678', 'ошибка контрольной суммы (CRC)', 'Помехи', true],
    ['short frame: 3 of 7 bytes', 'ответ устройства обрезан', 'Проверьте скорость', true],
    ['bad unit id: got 3, want 2', 'ответило другое устройство', 'На линии два устройства', true],
    // Russian context around a fault stays.
    ['запись: illegal data value', 'запись: устройство отклонило значение (код 03)', 'Проверьте допустимый', true],
    ['RMW read: request timed out', 'чтение перед записью: устройство не ответило вовремя', 'Проверьте адрес slave', true],
    ['Ошибка загрузки: Failed to fetch', 'Ошибка загрузки: мост не отвечает', 'Проверьте, что служба', true],
    // Opening a connection.
    ['dial tcp 192.168.1.50:502: connection refused', '192.168.1.50:502 отклоняет подключение', 'Проверьте IP-адрес и порт', true],
    ['dial tcp [fe80::1]:502: connect timed out', '[fe80::1]:502 не отвечает на подключение', 'Проверьте, что шлюз включён', true],
    ['dial tcp gw.lan:502: lookup gw.lan: Name or service not known', 'имя gw.lan не найдено', 'Проверьте адрес шлюза', true],
    ['dial tcp 10.0.0.9:502: no route to host', 'нет маршрута до 10.0.0.9:502', 'Проверьте сетевые', true],
    ['не запускается: open /dev/ttyUSB9: no such file or directory', 'не запускается: порт /dev/ttyUSB9 не найден', 'Проверьте имя порта', true],
    ['open /dev/ttyS1: device or resource busy', 'порт /dev/ttyS1 занят', 'Порт открыт', true],
    ['connection reset by peer', 'шлюз сбросил соединение', 'Шлюз перезапустился', true],
    // Browsers name a failed request each in their own words.
    ['NetworkError when attempting to fetch resource.', 'мост не отвечает', 'Проверьте, что служба', true],
    ['Load failed', 'мост не отвечает', 'Проверьте, что служба', true],
    ['HTTP 502', 'мост ответил ошибкой HTTP 502', 'Обновите страницу', true],
    ['HTTP 404', 'HTTP 404', '', false],
    // The broker's reasons are Russian already: only the hint is added.
    ['брокер не разрешил подключение: неверный логин или пароль либо нет прав',
      'брокер не разрешил подключение: неверный логин или пароль либо нет прав', 'Проверьте логин и пароль', false],
    ['127.0.0.1:1884 отклоняет подключение: брокер не запущен или порт указан неверно',
      '127.0.0.1:1884 отклоняет подключение: брокер не запущен или порт указан неверно', 'Проверьте, что брокер запущен', false],
    ['узел mqtt.lan не найден: такого имени нет в DNS', 'узел mqtt.lan не найден: такого имени нет в DNS', 'Проверьте адрес брокера', false],
    // The bridge's own Russian texts, and nothing, pass through.
    ['шлюз не на связи', 'шлюз не на связи', '', false],
    ['адрес slave (slaveId): допустимо от 1 до 247, получено 300', 'адрес slave (slaveId): допустимо от 1 до 247, получено 300', '', false],
    ['', '', '', false],
  ];
  for (const [message, text, hint, known] of cases) {
    const got = fn.explainError(message);
    assert.equal(got.text, text, message);
    assert.ok(hint === '' ? got.hint === '' : got.hint.startsWith(hint), message + ': hint ' + JSON.stringify(got.hint));
    assert.equal(got.known, known, message);
    assert.equal(got.original, message);
  }
  assert.equal(fn.explainError(undefined).text, '');
});

test('the tooltip keeps the original only when the text was translated', () => {
  assert.equal(fn.errorTip(fn.explainError('request timed out')), 'Исходный текст: request timed out');
  assert.equal(fn.errorTip(fn.explainError('шлюз не на связи')), '');
});

test('a refusal names the form field it is about', () => {
  const fields = [
    { name: 'name', key: 'name', label: 'Название' },
    { name: 'slaveId', key: 'slaveId', label: 'Адрес slave' },
    { name: 'enumStr', key: 'enum', label: 'Enum (JSON: [{"v":1,"t":"Нагрев"}])' },
    { name: 'pollSeconds', key: 'pollSeconds', label: 'Период опроса, сек (0=как у устройства)' },
  ];
  const cases = [
    ['enum: неверный JSON', 'Enum: неверный JSON', 'enumStr'],
    ['pollSeconds: неверный JSON', 'Период опроса, сек: неверный JSON', 'pollSeconds'],
    // Named after its Russian name already: only the field is found.
    ['адрес slave (slaveId): допустимо от 1 до 247, получено 300', 'адрес slave (slaveId): допустимо от 1 до 247, получено 300', 'slaveId'],
    // A key of no field of this form, a key only inside a word, and no key at all.
    ['port: неверный JSON', 'port: неверный JSON', ''],
    ['named: x', 'named: x', ''],
    ['неверный JSON', 'неверный JSON', ''],
  ];
  for (const [message, text, name] of cases) assert.deepEqual({ ...fn.nameRefusedField(message, fields) }, { text, name }, message);
});

/* ============================== error texts ============================== */

// The bridge reports bus and socket failures in the fixed English texts its Modbus client
// classifies them by (they are part of its interface and of the traffic log), and the browser
// names a failed request in its own words. The page shows them in Russian with what to check;
// the text as it came stays in the tooltip. A row's pattern is looked for anywhere in the text,
// so the Russian context around it ("запись: …", "Ошибка загрузки: …") stays as it is. Rows
// without a `ru` only add a hint to a text that is Russian already (the broker's reasons).
const ERROR_TEXTS = [
  // The browser: the request never reached the bridge or its answer never came back.
  { re: /Failed to fetch|NetworkError when attempting to fetch resource\.?|Load failed|network error/i,
    ru: 'мост не отвечает', hint: 'Проверьте, что служба моста запущена и компьютер в той же сети' },
  { re: /^HTTP (5\d\d)$/, ru: 'мост ответил ошибкой HTTP $1', hint: 'Обновите страницу; если повторится — посмотрите журнал службы' },

  // Opening the connection of a gateway.
  { re: /dial tcp (\S+): connection refused/, ru: '$1 отклоняет подключение',
    hint: 'Проверьте IP-адрес и порт шлюза и что на нём включён Modbus TCP' },
  { re: /dial tcp (\S+): connect timed out/, ru: '$1 не отвечает на подключение',
    hint: 'Проверьте, что шлюз включён и доступен по сети, и его IP-адрес' },
  { re: /dial tcp \S+: lookup (\S+): .*$/, ru: 'имя $1 не найдено', hint: 'Проверьте адрес шлюза или укажите его IP-адрес' },
  { re: /dial tcp (\S+): (?:no route to host|network is unreachable)/, ru: 'нет маршрута до $1',
    hint: 'Проверьте сетевые настройки и IP-адрес шлюза' },
  { re: /open (\S+): no such file or directory/, ru: 'порт $1 не найден',
    hint: 'Проверьте имя порта (/dev/ttyUSB0…) и что адаптер подключён' },
  { re: /open (\S+): permission denied/, ru: 'нет доступа к порту $1', hint: 'Дайте службе права на порт (группа dialout)' },
  { re: /open (\S+): device or resource busy/, ru: 'порт $1 занят', hint: 'Порт открыт другой программой или другим шлюзом' },

  // A request on an open connection.
  { re: /request timed out/, ru: 'устройство не ответило вовремя',
    hint: 'Проверьте адрес slave, скорость и чётность линии, провода A/B и таймаут шлюза' },
  { re: /illegal function/, ru: 'устройство не поддерживает эту функцию (код 01)',
    hint: 'Проверьте тип регистра: holding, input, coil или discrete' },
  { re: /illegal data address/, ru: 'в устройстве нет такого регистра (код 02)',
    hint: 'Проверьте адрес и количество регистров по карте устройства (нумерация бывает сдвинута на 1)' },
  { re: /illegal data value/, ru: 'устройство отклонило значение (код 03)',
    hint: 'Проверьте допустимый диапазон значения и количество регистров' },
  { re: /server device failure/, ru: 'внутренняя ошибка устройства (код 04)', hint: 'Проверьте само устройство, возможно, его нужно перезапустить' },
  { re: /request acknowledged/, ru: 'устройство ещё выполняет запрос (код 05)', hint: 'Увеличьте таймаут или период опроса' },
  { re: /server device busy/, ru: 'устройство занято (код 06)', hint: 'Увеличьте паузу между запросами или период опроса' },
  { re: /memory parity error/, ru: 'ошибка памяти устройства (код 08)', hint: 'Проверьте само устройство' },
  { re: /gateway path unavailable/, ru: 'шлюз Modbus не нашёл путь к устройству (код 0A)',
    hint: 'Проверьте настройки шлюза Modbus и адрес slave' },
  { re: /gateway target device failed to respond/, ru: 'устройство за шлюзом не ответило (код 0B)',
    hint: 'Проверьте адрес slave, питание устройства и линию за шлюзом' },
  { re: /unknown exception code(?: \((\d+)\))?/, ru: 'устройство ответило неизвестным кодом ошибки',
    hint: 'Сверьтесь с документацией устройства' },
  { re: /bad crc(?::.*)?$/, ru: 'ошибка контрольной суммы (CRC)',
    hint: 'Помехи или неверные скорость и чётность: проверьте настройки порта, экран и терминаторы линии' },
  { re: /short frame(?::.*)?$/, ru: 'ответ устройства обрезан', hint: 'Проверьте скорость и чётность линии и таймаут шлюза' },
  { re: /protocol error(?::.*)?$/, ru: 'ответ не по протоколу Modbus',
    hint: 'Проверьте тип подключения шлюза: Modbus TCP или RTU over TCP' },
  { re: /bad unit id(?::.*)?$/, ru: 'ответило другое устройство', hint: 'На линии два устройства с одним адресом slave' },
  { re: /unknown protocol identifier(?::.*)?$/, ru: 'ответ не в формате Modbus TCP',
    hint: 'Похоже на шлюз RTU over TCP: смените тип подключения' },
  { re: /unexpected parameters(?::.*)?$/, ru: 'недопустимый запрос', hint: 'Проверьте адрес и количество регистров' },
  { re: /connection reset by peer/, ru: 'шлюз сбросил соединение',
    hint: 'Шлюз перезапустился или принимает только одно подключение' },
  { re: /connection closed by peer/, ru: 'шлюз закрыл соединение',
    hint: 'Шлюз перезапустился или принимает только одно подключение' },
  { re: /broken pipe/, ru: 'соединение со шлюзом оборвалось', hint: 'Шлюз перезапустился или пропала сеть' },
  { re: /connection not open/, ru: 'нет соединения со шлюзом', hint: 'Мост переподключается сам; проверьте шлюз' },
  { re: /RMW read: /, ru: 'чтение перед записью: ' },

  // The broker's reasons arrive in Russian; these add what to check.
  { re: /логин или пароль/, hint: 'Проверьте логин и пароль (сохранённый пароль не показывается — введите его заново)' },
  { re: /идентификатор клиента/, hint: 'Задайте другой Client ID: два клиента с одним ID выбивают друг друга' },
  { re: /такого имени нет в DNS|DNS не отвечает/, hint: 'Проверьте адрес брокера или укажите его IP-адрес' },
  { re: /отклоняет подключение: брокер не запущен/, hint: 'Проверьте, что брокер запущен, и порт (1883, с TLS — 8883)' },
  { re: /нет маршрута до него|не отвечает на подключение к порту/, hint: 'Проверьте сеть и адрес брокера; порт может быть закрыт брандмауэром' },
  { re: /ошибка TLS/, hint: 'Проверьте порт TLS (обычно 8883); для самоподписанного сертификата включите «Не проверять сертификат»' },
  { re: /не ответил на подключение MQTT/, hint: 'На этом порту не MQTT, или брокер ждёт TLS' },
];

// What to show for an error text: { text, hint, original, known } (known: something was
// translated, so the original differs from the shown text).
function explainError(message) {
  const original = message === null || message === undefined ? '' : String(message);
  let text = original;
  let hint = '';
  let known = false;
  for (const row of ERROR_TEXTS) {
    const m = text.match(row.re);
    if (!m) continue;
    if (row.ru !== undefined) {
      text = text.slice(0, m.index) + m[0].replace(row.re, row.ru) + text.slice(m.index + m[0].length);
      known = true;
    }
    if (!hint && row.hint) hint = row.hint;
  }
  return { text, hint, original, known };
}

// The tooltip of a shown error: the text as it came, when it was translated.
function errorTip(shown) { return shown.known ? 'Исходный текст: ' + shown.original : ''; }

// An error as one line of plain text for a title attribute: the text, its hint and the original.
function errorTooltip(message) {
  const shown = explainError(message);
  return [shown.text + (shown.hint ? '. ' + shown.hint : ''), errorTip(shown)].filter((x) => x).join('\n');
}

// An error as markup: the Russian text, the hint under it, the original in the tooltip.
function errorHtml(message, prefix) {
  const shown = explainError(message);
  const tip = errorTip(shown);
  return '<span class="err-text"' + (tip ? ' title="' + esc(tip) + '"' : '') + '>' + esc((prefix || '') + shown.text) + '</span>' +
    (shown.hint ? ' <span class="err-hint">' + esc(shown.hint) + '</span>' : '');
}

// Puts markup into an element that the live status rewrites every few seconds, only when it
// changed, so that a tooltip being read or a text being selected there stays.
const SHOWN_HTML = new WeakMap();
function setHtmlIfChanged(el, html) {
  if (SHOWN_HTML.get(el) === html) return;
  SHOWN_HTML.set(el, html);
  el.innerHTML = html;
}

// An error in a status line, in place.
function showError(el, message, prefix) {
  if (el) setHtmlIfChanged(el, message ? errorHtml(message, prefix) : '');
}

// The first words of a field's label, as a refusal names it: "Enum (JSON: …)" is "Enum".
function shortLabel(label) { return String(label || '').replace(/\s*\(.*$/, '').trim(); }

// Which form field a refusal is about. The server names a member by its key, either leading
// ("enum: неверный JSON") or after its Russian name ("адрес slave (slaveId): допустимо …"); a
// leading key becomes the field's label. fields: [{ name, key, label }]. Gives { text, name },
// name '' when no field of the form is named.
function nameRefusedField(message, fields) {
  const text = String(message || '');
  for (const f of fields) {
    if (!f.key) continue;
    if (text.startsWith(f.key + ': ')) return { text: shortLabel(f.label) + text.slice(f.key.length), name: f.name };
    if (text.includes('(' + f.key + ')')) return { text, name: f.name };
  }
  return { text, name: '' };
}

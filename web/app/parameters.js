/* ============================== parameter editor ============================== */

// The editor's fields in their order, each one piece of markup.
function paramFieldList(p) {
  const v = p || {};
  const or = (x, dflt) => (x === undefined || x === null || x === '' ? dflt : x);
  const base = joinTopic(MQTTCFG.baseTopic);
  const section = 'MQTT · базовый топик «' + (base || '(не задан)') + '» добавляется автоматически. Пусто = по умолчанию {префикс устройства}/' + (p ? v.pkey : 'ключ');
  return [
    field('Название', 'name', v.name || '', { placeholder: 'Целевая температура', maxlength: LIMITS.name,
      tip: 'Имя для дашборда и журналов. На топик **не влияет**.' }),
    field('Ключ (pkey)', 'pkey', or(v.pkey, 'value'), { placeholder: 'set_temp', maxlength: LIMITS.text, pattern: TOPIC_PART,
      tip: 'Машинный ключ в конце топика по умолчанию `{префикс}/{pkey}`. Латиница, без пробелов; символы `+` и `#` недопустимы.||Пример: State → …/discrete_321232/State' }),
    field('Тип регистра', 'regType', or(v.regType, 'holding'), { kind: 'select', options: REG_TYPES,
      tip: 'Функция чтения: **holding** — 16 бит, чтение/запись; **input** — 16 бит, только чтение; **coil** — бит, чтение/запись; **discrete** — бит, только чтение.' }),
    field('Адрес регистра', 'address', or(v.address, 0), { kind: 'addr', placeholder: '0x0010 или 16',
      tip: 'Можно в hex (`0x0010`) или десятичном виде (`16`), от **0** до **65535** (0xFFFF). Сверьтесь с картой регистров устройства: нумерация иногда отличается от документации на единицу.' }),
    field('Кол-во регистров', 'quantity', or(v.quantity, 1), { kind: 'number', min: 1, max: LIMITS.registersPerRead,
      tip: 'Сколько регистров читать за раз: **1** для 16-битных типов, **2** для 32-битных (меньше сервер не примет), больше — для длинных строк. Не больше **125** регистров (coil/discrete — **2000**), и адрес + количество — не больше 65536.' }),
    field('Тип данных', 'dataType', or(v.dataType, 'uint16'), { kind: 'select', options: META.dataTypes || [],
      tip: 'uint16/int16 занимают 1 регистр, uint32/int32/float32 — 2, string — сколько указано. int — со знаком, float32 — IEEE-754.' }),
    field('Порядок слов', 'wordOrder', or(v.wordOrder, 'big'), { kind: 'select', options: META.orders || [],
      tip: 'Порядок 16-битных слов у 32-битных типов: **big** — старшее слово первым (обычно), **little** — младшее первым. Поменяйте, если число «скачет» до абсурдных значений.' }),
    field('Порядок байт', 'byteOrder', or(v.byteOrder, 'big'), { kind: 'select', options: META.orders || [],
      tip: 'Порядок байт внутри слова. Вместе с порядком слов даёт ABCD / CDAB / BADC / DCBA.' }),
    field('Битовая маска', 'bitMask', or(v.bitMask, 0), { kind: 'addr', placeholder: '0 = без маски, напр. 0x000F',
      tip: 'Выделить часть 16-битного регистра: сырое = (регистр AND маска) со сдвигом вправо, до множителя. **0** — без маски.||Пример: 0x000F — младшие 4 бита' }),
    field('Сдвиг (бит)', 'bitShift', or(v.bitShift, 0), { kind: 'number', placeholder: '0..15', min: LIMITS.shift[0], max: LIMITS.shift[1],
      tip: 'На сколько бит сдвинуть вправо после маски.||Пример: маска 0x00F0, сдвиг 4 — значение 0–15' }),
    field('Маркер «нет данных»', 'hasInvalidValue', !!v.hasInvalidValue, { kind: 'switch',
      tip: 'Если включено и сырое значение регистра равно маркеру, параметр считается «нет данных»: в MQTT не публикуется, на дашборде — «—».' }),
    field('Значение маркера', 'invalidValue', or(v.invalidValue, 0), { kind: 'addr', placeholder: 'напр. 0x7FFF (int16), 0xFF (u8)',
      tip: 'Сырое значение «нет данных» (до маски и множителя).||Примеры: 0x7FFF для температур int16, 0xFF для u8' }),
    field('Сырое значение при ВКЛ', 'writeOn', or(v.writeOn, 0), { kind: 'addr', placeholder: '0 = по умолчанию (1)',
      tip: 'Сырое 16-битное значение, записываемое для команды ВКЛ (тумблеры, реле). **0** — по умолчанию 1.||Пример: 0x0100 — команда «Открыть»' }),
    field('Сырое значение при ВЫКЛ', 'writeOff', or(v.writeOff, 0), { kind: 'addr', placeholder: '0 = по умолчанию (0)',
      tip: 'Сырое 16-битное значение для команды ВЫКЛ. **0** — по умолчанию 0.||Пример: 0x0200 — команда «Закрыть»' }),
    field('Множитель', 'scale', v.scale === undefined || v.scale === null ? 1 : v.scale, { kind: 'number',
      tip: 'Значение = сырое × множитель + смещение. Дробный множитель делит.||Пример: сырое 2350, ×0.01 → 23.5' }),
    field('Смещение', 'offset', or(v.offset, 0), { kind: 'number',
      tip: 'Прибавляется после множителя.||Пример: ×1, +(−273) переводит кельвины в °C' }),
    field('Ед. изм.', 'unit', v.unit || '', { placeholder: '°C', maxlength: LIMITS.text,
      tip: 'Единица на дашборде (°C, %, кВт…). На значение в MQTT не влияет.' }),
    field('Доступ', 'access', or(v.access, 'r'), { kind: 'select', options: ACCESSES,
      tip: 'Только чтение или чтение/запись: у записываемых появляются командный топик и элемент управления. Запись есть только у holding и coil; для input и discrete доступ всегда «только чтение».' }),
    field('Виджет', 'widget', or(v.widget, 'value'), { kind: 'select', options: WIDGETS,
      tip: 'Как параметр выглядит на дашборде. Элементы управления работают только при доступе «чтение/запись».' }),
    field('Мин (ползунок)', 'vmin', or(v.vmin, 0), { kind: 'number', tip: 'Нижняя граница ползунка, в пересчитанных (после множителя) значениях.' }),
    field('Макс (ползунок)', 'vmax', or(v.vmax, 0), { kind: 'number', tip: 'Верхняя граница ползунка, в пересчитанных значениях.' }),
    field('Шаг (ползунок)', 'vstep', or(v.vstep, 0), { kind: 'number', tip: 'Шаг ползунка.' }),
    field('Период опроса, сек (0=как у устройства)', 'pollSeconds', v.pollSeconds > 0 ? v.pollSeconds : 0, { kind: 'number', min: 0, max: LIMITS.pollMax,
      tip: 'Собственный период параметра в секундах, не больше 86400 (сутки). **0** — период устройства; больше 0 — перекрывает период устройства.' }),
    field('Непрерывный опрос (макс. частота)', 'pollContinuous', v.pollSeconds < 0, { kind: 'switch', full: true,
      tip: 'Опрашивать параметр по кругу только с паузой шлюза между запросами: минимальная задержка, но больше нагрузка на шину. Перекрывает период.' }),
    field('Опрашивать 1 раз при подключении', 'readOnce', !!v.readOnce, { kind: 'switch', full: true,
      tip: 'Прочитать один раз при каждом (пере)подключении и не опрашивать в цикле. Для статичных данных: версия прошивки, серийный номер.' }) +
    '<div class="section-line full" data-name="mqttSection">' + esc(section) + '</div>',
    field('MQTT топик (относительно базового)', 'mqttTopic', v.mqttTopic || '', { full: true, placeholder: 'пусто = {префикс}/{ключ}', maxlength: LIMITS.long, pattern: TOPIC_PART,
      tip: 'Топик публикации относительно базового. Если задан — **заменяет** MQTT-префикс устройства целиком (не дописывается к нему). Пусто = `{префикс}/{pkey}`. Символы `+` и `#` недопустимы.||Пример: v1/server/devices/discrete_321232/State' }),
    field('Командный топик (запись, относит. базового)', 'commandTopic', v.commandTopic || '', { full: true, placeholder: 'пусто = {топик}/set', maxlength: LIMITS.long, pattern: TOPIC_PART,
      tip: 'Топик команд записи для параметров «чтение/запись», относительно базового. Пусто = `{топик}/set`. Символы `+` и `#` недопустимы.' }),
    field('Формат bool в MQTT', 'mqttBoolStyle', v.mqttBoolStyle || '', { kind: 'select', full: true, options: BOOL_STYLES,
      tip: 'Что публиковать для битовых параметров вместо 1/0. Для 16-битных регистров ненулевое значение считается «вкл».' }),
    field('Публиковать с retain', 'mqttRetain', v.mqttRetain !== false, { kind: 'switch', full: true,
      tip: 'Брокер хранит последнее значение и отдаёт его новым подписчикам. Включено по умолчанию; выключите для событийных параметров (кнопки, импульсы).' }),
    field('Enum (JSON: [{"v":1,"t":"Нагрев"}])', 'enumStr', JSON.stringify(Array.isArray(v.enum) ? v.enum : []), { kind: 'textarea', full: true, key: 'enum',
      tip: 'Заменяет числа текстом только на дашборде (в MQTT уходит сырое значение). JSON-список пар значение–текст.||Пример: [{"v":0,"t":"Нет"},{"v":1,"t":"Есть"}]' }),
    field('Включено', 'enabled', p ? !!v.enabled : true, { kind: 'switch', full: true,
      tip: 'Опрашивать параметр. Выключено — не читается и не публикуется.' }),
  ];
}

// The fields in their order, with a folded part that the layout below fills.
function paramFields(p) {
  return paramFieldList(p).join('') +
    '<details class="more full"><summary>Дополнительно</summary><div class="form-grid more-grid"></div></details>';
}

function parseParam(vals) {
  const list = parseEnumText(vals.enumStr);
  const out = Object.assign({}, vals, { enum: list });
  delete out.enumStr;
  if (out.pollContinuous) out.pollSeconds = -1;
  delete out.pollContinuous;
  return out;
}

// The enum field: a JSON list of value–text pairs (an empty field is none). Anything else is
// refused here, naming the field, rather than sent for the server to refuse.
function parseEnumText(text) {
  const refuse = (message) => {
    const err = new Error('Enum: ' + message);
    err.field = 'enumStr';
    return err;
  };
  let list;
  try {
    list = JSON.parse(String(text).trim() === '' ? '[]' : text);
  } catch (e) {
    throw refuse('неверный JSON');
  }
  const pair = (o) => o !== null && typeof o === 'object' && typeof o.v === 'number' && Number.isFinite(o.v) && typeof o.t === 'string';
  if (!Array.isArray(list) || !list.every(pair)) throw refuse('ожидается список вида [{"v":1,"t":"Нагрев"}]');
  return list;
}

// Input registers and discrete inputs cannot be written (a command would go to the holding
// register or coil at the same address), so the editor offers them read-only; the largest
// read follows the register table.
function wireRegType(form) {
  const reg = form.querySelector('[name="regType"]');
  const access = form.querySelector('[name="access"]');
  const quantity = form.querySelector('[name="quantity"]');
  const apply = () => {
    const readOnly = reg.value === 'input' || reg.value === 'discrete';
    const rw = access.querySelector('option[value="rw"]');
    if (rw) {
      rw.disabled = readOnly;
      rw.hidden = readOnly;
    }
    if (readOnly) access.value = 'r';
    quantity.max = BIT_TABLES.includes(reg.value) ? LIMITS.bitsPerRead : LIMITS.registersPerRead;
  };
  reg.addEventListener('change', apply);
  apply();
}

function paramDialog(d, p) {
  const form = openModal(p ? 'Параметр: ' + p.name : 'Новый параметр', paramFields(p), async (vals) => {
    let rec;
    try {
      rec = parseParam(vals);
    } catch (e) {
      formError(form, e);
      return;
    }
    try {
      if (p) {
        rec.sort = p.sort;
        await api('PUT', '/api/params/' + p.id, rec);
      } else {
        await api('POST', '/api/devices/' + d.id + '/params', rec);
      }
      closeModal();
      await refreshAndDraw(p ? 'Сохранено' : 'Параметр добавлен');
    } catch (e) {
      formError(form, e);
    }
  });
  form.classList.add('wide');
  wireRegType(form);
  wireParamLayout(form);
}

function paramChoice(form) {
  const value = (name) => form.querySelector('[name="' + name + '"]').value;
  return { regType: value('regType'), dataType: value('dataType'), widget: value('widget'), access: value('access') };
}

// Puts each field into the main part or under "Дополнительно", keeping the order of the list.
function layoutParamForm(form) {
  const main = paramMainFields(paramChoice(form));
  const folded = form.querySelector('details.more');
  const more = folded.querySelector('.more-grid');
  const pieces = [...form.querySelectorAll('[data-order]')].sort((a, b) => a.dataset.order - b.dataset.order);
  // Moving an element takes the focus from it: the field being typed in or chosen from keeps it.
  const active = document.activeElement;
  for (const el of pieces) {
    if (main.has(el.dataset.name)) form.insertBefore(el, folded); else more.appendChild(el);
  }
  folded.hidden = !more.children.length;
  if (active && form.contains(active) && document.activeElement !== active) active.focus({ preventScroll: true });
}

// Each piece of the list learns its name and place once, before anything is moved.
function numberParamPieces(form) {
  [...form.querySelectorAll('.field, [data-name]')].forEach((el, i) => {
    const control = el.querySelector('[name]');
    if (!el.dataset.name && control) el.dataset.name = control.name;
    if (el.dataset.name) el.dataset.order = i;
  });
}

function wireParamLayout(form) {
  const quantity = form.querySelector('[name="quantity"]');
  const dataType = form.querySelector('[name="dataType"]');
  dataType.addEventListener('change', () => {
    const need = minQuantity(dataType.value);
    if (Number(quantity.value) < need) quantity.value = need;
  });
  for (const name of ['regType', 'dataType', 'widget', 'access']) {
    form.querySelector('[name="' + name + '"]').addEventListener('change', () => layoutParamForm(form));
  }
  numberParamPieces(form);
  layoutParamForm(form);
  let values = {};
  try { values = readForm(form); } catch (e) { values = {}; }
  form.querySelector('details.more').open = paramExtrasSet(values, paramMainFields(paramChoice(form)));
}

async function deleteParam(p) {
  const ok = await confirmDialog('Удалить параметр?', 'Параметр будет удалён вместе с привязкой к MQTT-топику. Действие необратимо.',
    { okText: 'Удалить', danger: true });
  if (!ok) return;
  try {
    await api('DELETE', '/api/params/' + p.id);
    await refreshAndDraw('Удалено');
  } catch (e) {
    toast(errText(e), 'err');
  }
}

async function setParamEnabled(p, on) {
  try {
    await api('PUT', '/api/params/' + p.id, Object.assign({}, p, { enabled: on }));
    await refreshAndDraw(on ? 'Параметр включён (опрашивается)' : 'Параметр выключен (не опрашивается)');
  } catch (e) {
    toast(errText(e), 'err');
    renderDevices();
  }
}


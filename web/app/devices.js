/* ============================== devices ============================== */

function fillGwFilter() {
  const sel = $('devGwFilter');
  const keep = sel.value;
  sel.innerHTML = '<option value="">— все шлюзы —</option>' +
    GATEWAYS.map((g) => '<option value="' + g.id + '">' + esc(g.name) + '</option>').join('');
  sel.value = GATEWAYS.some((g) => String(g.id) === keep) ? keep : '';
}

function paramRowHtml(d, p) {
  const mask = p.bitMask ? ' <span class="chip" title="битовая маска и сдвиг">маска ' + esc(fmtAddr(p.bitMask)) +
    (p.bitShift ? ' ≫' + esc(p.bitShift) : '') + '</span>' : '';
  const access = esc(p.access) + (p.scale !== 1 ? ' ·×' + esc(p.scale) : '') + (p.unit ? ' ' + esc(p.unit) : '');
  const topic = effTopic(d, p);
  const cmdTopic = p.access === 'rw' ? '<div class="dim">⇄ ' + esc(effCmd(d, p)) + '</div>' : '';
  // Each cell names its column, which the narrow layout shows when the rows become cards.
  return '<tr data-pid="' + p.id + '">' +
    '<td class="p-name" title="' + esc(p.name) + '">' + esc(p.name) + '</td><td class="muted" data-label="ключ">' + esc(p.pkey) + '</td>' +
    '<td data-label="регистр"><span title="адрес регистра: hex и dec">' + esc(p.regType) + ' @' + esc(fmtAddr(p.address)) + ' ×' + esc(p.quantity) + '</span>' + mask + '</td>' +
    '<td data-label="тип">' + esc(p.dataType) + '</td><td data-label="доступ">' + access + '</td>' +
    '<td data-label="виджет">' + esc(p.widget) + (p.readOnce ? ' <span class="chip" title="читается один раз при подключении">1×</span>' : '') + '</td>' +
    '<td class="topic" data-label="MQTT"><div title="полный топик (с базовым)">' + esc(topic || '—') + '</div>' + cmdTopic + '</td>' +
    '<td data-label="вкл"><label class="switch small" title="' + (p.enabled ? 'опрашивается' : 'выключен — не опрашивается, не в MQTT') + '">' +
    '<input type="checkbox" data-act="penable" aria-label="Опрашивать: ' + esc(p.name) + '"' + (p.enabled ? ' checked' : '') + '><span class="slider"></span></label></td>' +
    '<td class="row-btns"><button type="button" class="icon-btn" data-act="pedit" title="Изменить">✎</button>' +
    '<button type="button" class="icon-btn danger" data-act="pdel" title="Удалить">✕</button></td></tr>';
}

function devBlockHtml(d) {
  const params = d.params || [];
  const tplBtns = d.templateId
    ? '<button type="button" class="btn" data-act="sync" title="Добавить параметры, появившиеся в шаблоне библиотеки после создания устройства">↻ Обновить из шаблона</button>' +
      '<button type="button" class="btn" data-act="fullsync" title="Перезаписать карту регистров (scale, enum, маски, виджет) для всех параметров из текущего шаблона. Имена, MQTT-топики, период опроса и переключатели «вкл» сохраняются.">⟳ Полное обновление из шаблона</button>'
    : '';
  const rows = params.length ? params.map((p) => paramRowHtml(d, p)).join('') : '<tr><td colspan="9" class="muted">нет параметров — добавьте</td></tr>';
  return '<div class="dev-block" data-did="' + d.id + '" data-id="' + d.id + '">' +
    '<div class="dev-head"><span class="grip" title="Перетащите, чтобы изменить порядок" aria-hidden="true">⠿</span>' +
    '<button type="button" class="dev-toggle" aria-expanded="false"><span class="arrow" aria-hidden="true">▶</span>' +
    '<span class="w-icon" aria-hidden="true">' + iconOf(d.icon) + '</span><b class="dev-name" title="' + esc(d.name) + '">' + esc(d.name) + '</b>' +
    '<span class="muted dev-sub"> · ' + esc(typeName(d.type)) + ' · slave ' + esc(d.slaveId) + ' · ' + params.length + ' парам.</span></button>' +
    '<span class="grow"></span>' + (d.enabled ? '' : '<span class="chip">выкл</span>') +
    '<span class="' + dotClass(devOnline(d)) + '" title="' + esc(devDotTip(d)) + '"></span>' + moreButton('Действия: ' + d.name) + '</div>' +
    '<div class="dev-body"><div class="dev-btns"><button type="button" class="btn" data-act="edit">Изменить устройство</button>' + tplBtns +
    '<button type="button" class="btn primary" data-act="addp">+ Параметр</button>' +
    '<button type="button" class="btn danger" data-act="del">Удалить устройство</button></div>' +
    '<div class="table-wrap"><table class="ptable"><thead><tr><th>Параметр</th><th>ключ</th><th>регистр</th><th>тип</th><th>доступ</th>' +
    '<th>виджет</th><th>MQTT</th><th>вкл</th><th></th></tr></thead><tbody>' + rows + '</tbody></table></div></div></div>';
}

function devDotTip(d) {
  if (LINK.lost) return UNKNOWN_TIP;
  return devOnline(d) ? 'на связи' : errorTooltip(devErr(d));
}

// The live part of each block: its dot.
function applyDevices() {
  for (const b of $('devList').querySelectorAll('.dev-block')) {
    const d = DEVICES.find((x) => x.id === Number(b.dataset.did));
    const dot = b.querySelector('.dev-head .dot');
    if (!d || !dot) continue;
    dot.className = dotClass(devOnline(d));
    dot.title = devDotTip(d);
  }
}

function renderDevices() {
  const list = $('devList');
  const refocus = focusKeeper(list);
  const open = new Set([...list.querySelectorAll('.dev-block.open')].map((b) => b.dataset.did));
  const scroll = window.scrollY;
  const filter = $('devGwFilter').value;
  if (!GATEWAYS.length) {
    list.innerHTML = '<div class="notice">Сначала добавьте шлюз.</div>';
    return;
  }
  const shown = DEVICES.filter((d) => filter === '' || String(d.gatewayId) === filter);
  if (!shown.length) {
    list.innerHTML = '<div class="notice">Устройств нет. «Из библиотеки» или «Своё устройство».</div>';
    return;
  }
  let html = '';
  for (const g of GATEWAYS) {
    const devs = shown.filter((d) => d.gatewayId === g.id);
    if (!devs.length) continue;
    html += '<div class="dev-group">🛰️ ' + esc(g.name) + '</div>' + devs.map(devBlockHtml).join('');
  }
  list.innerHTML = html;
  list.querySelectorAll('.dev-block').forEach((b) => {
    if (open.has(b.dataset.did)) setDevOpen(b, true);
    wireDevBlock(b);
  });
  window.scrollTo(0, scroll);
  makeSortable(list, '.dev-block', saveDevOrder, '.grip');
  refocus();
}

function saveDevOrder() {
  sendOrder('/api/devices/order', [...$('devList').querySelectorAll('.dev-block')].map((b) => Number(b.dataset.did)));
}

function setDevOpen(b, open) {
  b.classList.toggle('open', open);
  b.querySelector('.dev-toggle').setAttribute('aria-expanded', String(open));
}

function wireDevBlock(b) {
  const d = DEVICES.find((x) => x.id === Number(b.dataset.did));
  const head = b.querySelector('.dev-head');
  head.addEventListener('click', (e) => { if (!e.target.closest('.more-btn')) setDevOpen(b, !b.classList.contains('open')); });
  // The group line of the next gateway stops a move, so a device stays under its own gateway.
  const items = () => [{ text: '✏ Переименовать устройство', run: () => renameDevice(d.id) }, ...moveItems(b, '.dev-block', saveDevOrder)];
  head.querySelector('.more-btn').addEventListener('click', (e) => openMenuFrom(e.currentTarget, items()));
  const on = (act, fn) => { const el = b.querySelector('[data-act="' + act + '"]'); if (el) el.onclick = fn; };
  on('edit', () => deviceDialog(d));
  on('del', () => deleteDevice(d));
  on('sync', () => syncDevice(d));
  on('fullsync', () => fullSyncDevice(d));
  on('addp', () => paramDialog(d, null));
  b.querySelectorAll('tr[data-pid]').forEach((tr) => {
    const p = (d.params || []).find((x) => x.id === Number(tr.dataset.pid));
    tr.querySelector('[data-act="pedit"]').onclick = () => paramDialog(d, p);
    tr.querySelector('[data-act="pdel"]').onclick = () => deleteParam(p);
    const sw = tr.querySelector('[data-act="penable"]');
    sw.onchange = () => setParamEnabled(p, sw.checked);
  });
}

function deviceDialog(d) {
  if (!GATEWAYS.length) { toast('Сначала добавьте шлюз', 'err'); return; }
  const v = d || {};
  const fields =
    field('Шлюз', 'gatewayId', d ? v.gatewayId : GATEWAYS[0].id, { kind: 'select', numeric: true, options: GATEWAYS.map((g) => [g.id, g.name]),
      tip: 'Через какой шлюз опрашивается устройство. Все его параметры идут в общую очередь запросов этого шлюза.' }) +
    field('Название', 'name', v.name || '', { placeholder: 'Кондиционер зал', maxlength: LIMITS.name,
      tip: 'Свободное имя для дашборда и журналов. На MQTT-топики **не влияет**.' }) +
    field('Тип', 'type', v.type || 'generic', { kind: 'select', options: (META.deviceTypes || []).map((t) => [t.id, t.name]),
      tip: 'Категория для группировки и иконки на дашборде. На опрос не влияет.' }) +
    field('Иконка', 'icon', v.icon || 'chip', { kind: 'select', options: (META.icons || []).map((k) => [k, iconOf(k) + ' ' + k]),
      tip: 'Только для вида на дашборде.' }) +
    field('Адрес slave', 'slaveId', d ? v.slaveId || 1 : nextFreeSlave(DEVICES, GATEWAYS[0].id), { kind: 'number', min: LIMITS.slave[0], max: LIMITS.slave[1],
      tip: 'Modbus-адрес устройства (unit id), **1–247**. Должен совпадать с адресом, настроенным в самом устройстве.||Пример: 35' }) +
    field('Период опроса по умолч., сек', 'pollSeconds', v.pollSeconds > 0 ? v.pollSeconds : 5, { kind: 'number', min: 0, max: LIMITS.pollMax,
      tip: 'Как часто читать параметры устройства. Параметр может задать свой период. **0** здесь означает 5 с, наибольший период — 86400 с (сутки).||Пример: 1 = раз в секунду' }) +
    field('Непрерывный опрос (макс. частота)', 'pollContinuous', v.pollSeconds < 0, { kind: 'switch', full: true,
      tip: 'Читать параметры по кругу без пауз — только с паузой шлюза между запросами. Перекрывает период. Параметр со своим периодом больше 0 сохраняет его.' }) +
    field('MQTT-префикс', 'mqttPrefix', v.mqttPrefix || '', { full: true, placeholder: 'home/zal/ac', maxlength: LIMITS.long, pattern: TOPIC_PART,
      tip: 'Средняя часть топика `{базовый}/{префикс}/{ключ канала}`. Слэши по краям не важны. Используется только для параметров без собственного топика. Символы `+` и `#` недопустимы.||Пример: v1/server/devices/discrete_321232' }) +
    field('Включено', 'enabled', d ? !!v.enabled : true, { kind: 'switch', full: true,
      tip: 'Опрашивать устройство. Выключено — ничего не читается и не публикуется.' });
  const form = openModal(d ? 'Устройство: ' + d.name : 'Своё устройство', fields, async (vals) => {
    if (vals.pollContinuous) vals.pollSeconds = -1;
    delete vals.pollContinuous;
    try {
      if (d) {
        vals.id = d.id;
        await api('PUT', '/api/devices/' + d.id, vals);
      } else {
        await api('POST', '/api/devices', vals);
      }
      closeModal();
      await refreshAndDraw(d ? 'Сохранено' : 'Создано. Добавьте параметры.');
    } catch (e) {
      formError(form, e);
    }
  });
  if (!d) proposeSlave(form);
}

// A new device's address follows the chosen gateway until the user types one of their own.
function proposeSlave(form) {
  const gw = form.querySelector('[name="gatewayId"]');
  const slave = form.querySelector('[name="slaveId"]');
  let proposed = String(nextFreeSlave(DEVICES, Number(gw.value)));
  slave.value = proposed;
  gw.addEventListener('change', () => {
    if (slave.value !== proposed) return;
    proposed = String(nextFreeSlave(DEVICES, Number(gw.value)));
    slave.value = proposed;
  });
}

async function deleteDevice(d) {
  const ok = await confirmDialog('Удалить устройство?', 'Параметры устройства и сохранённые MQTT-настройки будут удалены. Действие необратимо.',
    { okText: 'Удалить', danger: true });
  if (!ok) return;
  try {
    await api('DELETE', '/api/devices/' + d.id);
    await refreshAndDraw('Удалено');
  } catch (e) {
    toast(errText(e), 'err');
  }
}

async function syncDevice(d) {
  try {
    const r = await api('POST', '/api/devices/' + d.id + '/sync-from-template');
    const added = (r && r.added) || 0;
    await refreshAndDraw(added > 0 ? 'Добавлено ' + added + ' парам. из шаблона' : 'Все параметры из шаблона уже есть');
  } catch (e) {
    toast(errText(e), 'err');
  }
}

async function fullSyncDevice(d) {
  const ok = await confirmDialog('Полное обновление из шаблона?',
    'Перезатрёт карту регистров для всех параметров устройства: адрес, scale, enum, маски, виджет — по текущему шаблону.\n' +
    'Пользовательские настройки (имя, MQTT-топик, переключатель «вкл», период опроса, порядок) сохраняются.',
    { okText: 'Обновить' });
  if (!ok) return;
  try {
    const r = await api('POST', '/api/devices/' + d.id + '/sync-from-template?full=1');
    const parts = [];
    if (r && r.added > 0) parts.push('добавлено ' + r.added);
    if (r && r.updated > 0) parts.push('обновлено ' + r.updated);
    await refreshAndDraw(parts.length ? 'Параметры: ' + parts.join(', ') : 'Шаблон не изменился');
  } catch (e) {
    toast(errText(e), 'err');
  }
}


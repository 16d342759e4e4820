/* ============================== gateways ============================== */

function gwCardHtml(g) {
  const st = gStat(g.id);
  const serial = g.connType === 'serial';
  const sub = serial ? (g.serialDevice || '(порт не задан)') : (g.host || '') + ':' + g.port;
  const kind = serial ? 'COM' : g.connType === 'tcpnative' ? 'Modbus TCP' : 'RTU/TCP';
  const count = DEVICES.filter((d) => d.gatewayId === g.id).length;
  return '<div class="card gw-card" data-gid="' + g.id + '">' +
    '<div class="card-head"><div class="card-text"><div class="card-title">' + cutText('🛰️ ' + g.name) + '</div><div class="muted small card-sub">' + cutText(sub) + '</div></div>' +
    '<span class="' + dotClass(st.online) + '" title="' + esc(gwDotTip(st)) + '"></span></div>' +
    '<div class="chips"><span class="chip">' + kind + '</span>' +
    // Line settings mean nothing to a TCP gateway (an RTU-over-TCP converter keeps its own).
    (serial ? '<span class="chip">' + esc(g.baud) + ' ' + esc(g.parity) + esc(g.dataBits) + '-' + esc(g.stopBits) + '</span>' : '') +
    '<span class="chip">таймаут ' + esc(g.timeoutMs) + 'мс</span><span class="chip">пауза ' + esc(g.gapMs) + 'мс</span>' +
    (g.batchReads ? '<span class="chip" title="соседние регистры читаются одним запросом">по ' + esc(g.batchSpan) + ' рег.</span>' : '') +
    '<span class="chip">' + count + ' устр.</span></div>' +
    (st.error ? '<div class="err-line">' + errorHtml(st.error) + '</div>' : '') +
    '<div class="card-foot"><label class="switch" title="' + (g.enabled ? 'шлюз включён — опрашивается' : 'шлюз выключен') + '">' +
    '<input type="checkbox" data-act="enable" aria-label="Опрашивать шлюз ' + esc(g.name) + '"' + (g.enabled ? ' checked' : '') + '><span class="slider"></span></label>' +
    '<span class="grow"></span><button type="button" class="btn" data-act="edit">Изменить</button>' +
    '<button type="button" class="btn danger" data-act="del">Удалить</button></div></div>';
}

function gwDotTip(st) {
  if (LINK.lost) return UNKNOWN_TIP;
  return st.error ? errorTooltip(st.error) : st.online ? 'на связи' : 'нет связи';
}

// The live part of each card: its dot and its error line.
function applyGateways() {
  for (const card of $('gwList').querySelectorAll('.gw-card')) {
    const st = gStat(Number(card.dataset.gid));
    const dot = card.querySelector('.card-head .dot');
    dot.className = dotClass(st.online);
    dot.title = gwDotTip(st);
    let line = card.querySelector('.err-line');
    if (!st.error) {
      if (line) line.remove();
      continue;
    }
    if (!line) {
      line = document.createElement('div');
      line.className = 'err-line';
      card.querySelector('.card-foot').before(line);
    }
    showError(line, st.error);
  }
  refreshDiag(false);
}

function renderGateways() {
  const list = $('gwList');
  if (!GATEWAYS.length) {
    list.innerHTML = '<div class="notice">Шлюзов нет. «Добавить шлюз».</div>';
    return;
  }
  const refocus = focusKeeper(list);
  list.innerHTML = GATEWAYS.map(gwCardHtml).join('');
  list.querySelectorAll('.gw-card').forEach((card) => {
    const g = GATEWAYS.find((x) => x.id === Number(card.dataset.gid));
    card.querySelector('[data-act="edit"]').onclick = () => gatewayDialog(g);
    card.querySelector('[data-act="del"]').onclick = () => deleteGateway(g);
    const sw = card.querySelector('[data-act="enable"]');
    sw.onchange = () => setGatewayEnabled(g, sw.checked);
  });
  refocus();
  refreshDiag(true);
}

function gatewayDialog(g) {
  const v = g || {};
  const or = (x, dflt) => (x === undefined || x === null || x === 0 || x === '' ? dflt : x);
  const tcp = 'tcp,tcpnative';
  const fields =
    field('Название', 'name', v.name || '', { full: true, placeholder: 'Шлюз котельной', maxlength: LIMITS.name }) +
    field('Тип подключения', 'connType', or(v.connType, 'tcp'), { kind: 'select', options: CONN_KINDS, full: true }) +
    field('IP-адрес', 'host', v.host || '', { placeholder: '192.168.1.50', show: tcp, maxlength: LIMITS.long }) +
    field('TCP-порт', 'port', or(v.port, 502), { kind: 'number', show: tcp, min: LIMITS.port[0], max: LIMITS.port[1] }) +
    field('Устройство COM-порта', 'serialDevice', v.serialDevice || '', { full: true, placeholder: '/dev/ttyUSB0, /dev/ttyS1, /dev/modbus1', show: 'serial', maxlength: LIMITS.long }) +
    field('Скорость (baud)', 'baud', or(v.baud, 9600), { kind: 'number', show: 'serial', min: LIMITS.baud[0], max: LIMITS.baud[1] }) +
    field('Биты данных', 'dataBits', or(v.dataBits, 8), { kind: 'number', show: 'serial', min: LIMITS.dataBits[0], max: LIMITS.dataBits[1] }) +
    field('Чётность', 'parity', or(v.parity, 'N'), { kind: 'select', options: META.parities || [], show: 'serial' }) +
    field('Стоп-биты', 'stopBits', or(v.stopBits, 1), { kind: 'number', show: 'serial', min: LIMITS.stopBits[0], max: LIMITS.stopBits[1] }) +
    field('Таймаут ответа, мс', 'timeoutMs', or(v.timeoutMs, 1000), { kind: 'number', min: 0, max: LIMITS.timeoutMax }) +
    field('Пауза между запросами, мс', 'gapMs', v.gapMs === undefined || v.gapMs === null ? 50 : v.gapMs, { kind: 'number', min: -1, max: LIMITS.gapMax }) +
    field('Переподключение, мс', 'reconnectMs', or(v.reconnectMs, 3000), { kind: 'number', min: 0, max: LIMITS.reconnectMax }) +
    field('Объединять чтения', 'batchReads', !!v.batchReads, { kind: 'switch', full: true,
      tip: 'Соседние регистры одного устройства читаются **одним запросом**: на медленной линии опрос в разы быстрее. ' +
        'Если устройство отказывает в таком запросе, шлюз сам вернётся к чтению по одному до переподключения.' }) +
    field('Максимум регистров в запросе', 'batchSpan', or(v.batchSpan, 64), { kind: 'number', min: 1, max: LIMITS.registersPerRead,
      tip: 'Не больше 125. Для катушек и дискретных входов — в 16 раз больше битов.' }) +
    field('Допустимый пропуск регистров', 'batchHole', v.batchHole || 0, { kind: 'number', min: 0, max: LIMITS.registersPerRead - 1,
      tip: '**0** — объединяются только соседние и перекрывающиеся регистры. Больше — запрос захватывает и неиспользуемые регистры между ними; ' +
        'не все устройства это допускают.' }) +
    field('Включён', 'enabled', g ? !!v.enabled : true, { kind: 'switch', full: true });
  const form = openModal(g ? 'Шлюз: ' + g.name : 'Новый шлюз', fields, async (vals) => {
    try {
      if (g) await api('PUT', '/api/gateways/' + g.id, vals);
      else await api('POST', '/api/gateways', vals);
      closeModal();
      await refreshAndDraw(g ? 'Сохранено' : 'Шлюз добавлен');
    } catch (e) {
      formError(form, e);
    }
  });
  const kindSel = form.querySelector('[name="connType"]');
  const showKind = () => {
    form.querySelectorAll('[data-show]').forEach((f) => { f.hidden = !f.dataset.show.split(',').includes(kindSel.value); });
  };
  kindSel.addEventListener('change', showKind);
  showKind();
}

async function deleteGateway(g) {
  const ok = await confirmDialog('Удалить шлюз?', 'Будут удалены сам шлюз и все его устройства вместе с настройками параметров. Действие необратимо.',
    { okText: 'Удалить', danger: true });
  if (!ok) return;
  try {
    await api('DELETE', '/api/gateways/' + g.id);
    await refreshAndDraw('Удалено');
  } catch (e) {
    toast(errText(e), 'err');
  }
}

async function setGatewayEnabled(g, on) {
  try {
    await api('PUT', '/api/gateways/' + g.id, Object.assign({}, g, { enabled: on }));
    await refreshAndDraw(on ? 'Шлюз включён' : 'Шлюз выключен — опрос остановлен');
  } catch (e) {
    toast(errText(e), 'err');
    renderGateways();
  }
}


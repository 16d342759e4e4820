/* ============================== library ============================== */

function libCardHtml(t, i) {
  const params = t.params || [];
  const preview = params.slice(0, 8).map((p) => '<span title="' + esc(p.regType + ' @ ' + fmtAddr(p.address)) + '">' +
    esc(p.name) + ' [' + esc(fmtAddr(p.address)) + ']</span>').join(' · ') + (params.length > 8 ? ' …' : '');
  return '<div class="card lib-card" data-i="' + i + '">' +
    '<div class="card-title">' + iconOf(t.icon) + ' ' + cutText(t.model) + '</div>' +
    '<div class="muted small card-sub">' + cutText(t.vendor + ' · ' + typeName(t.type)) + '</div>' +
    '<div class="chips"><span class="chip">' + params.length + ' парам.</span><span class="chip">опрос ' + esc(t.pollSeconds) + 'с</span></div>' +
    '<div class="lib-desc">' + esc(t.description || t.name) + '</div>' +
    '<div class="lib-regs muted small">' + preview + '</div>' +
    '<div class="card-foot"><button type="button" class="btn primary" data-act="add">+ Добавить в шлюз</button></div></div>';
}

// What the library's search looks through on a card.
function templateTexts(t) { return [t.model, t.vendor, t.name, t.description, typeName(t.type), t.id]; }

function renderLibrary() {
  const list = $('libList');
  if (!LIBRARY.length) {
    list.innerHTML = '<div class="notice">Библиотека пуста.</div>';
    return;
  }
  const refocus = focusKeeper(list);
  const query = $('libSearch').value;
  const cards = LIBRARY.map((t, i) => (matchesQuery(templateTexts(t), query) ? libCardHtml(t, i) : '')).join('');
  list.innerHTML = cards || '<div class="notice">Ничего не найдено. Измените запрос.</div>';
  list.querySelectorAll('.lib-card').forEach((c) => {
    c.querySelector('[data-act="add"]').onclick = () => fromTemplateDialog(LIBRARY[Number(c.dataset.i)]);
  });
  refocus();
}

function fromTemplateDialog(tpl) {
  if (!GATEWAYS.length) { toast('Сначала добавьте шлюз', 'err'); return; }
  const fields =
    field('Шаблон', '_t', tpl ? tpl.id : '', { kind: 'select', full: true, options: LIBRARY.map((t) => [t.id, t.name]) }) +
    field('Шлюз', 'gatewayId', GATEWAYS[0].id, { kind: 'select', numeric: true, options: GATEWAYS.map((g) => [g.id, g.name]) }) +
    field('Адрес slave', 'slaveId', 1, { kind: 'number', min: LIMITS.slave[0], max: LIMITS.slave[1] }) +
    field('Название устройства', 'name', tpl ? tpl.name : '', { full: true, maxlength: LIMITS.name }) +
    field('MQTT-префикс', 'mqttPrefix', '', { full: true, placeholder: 'home/zal/ac (топики создадутся автоматически)', maxlength: LIMITS.long, pattern: TOPIC_PART });
  const form = openModal('Добавить из библиотеки', fields, async (v) => {
    try {
      await api('POST', '/api/devices/from-template', {
        templateId: v._t, gatewayId: Number(v.gatewayId), name: v.name, slaveId: Number(v.slaveId), mqttPrefix: v.mqttPrefix,
      });
      closeModal();
      await reloadAll();
      renderDevices();
      toast('Устройство создано из шаблона', 'ok');
      activateTab('devices');
    } catch (e) {
      formError(form, e);
    }
  });
  proposeSlave(form);
  const sel = form.querySelector('[name="_t"]');
  sel.addEventListener('change', () => {
    const t = LIBRARY.find((x) => x.id === sel.value);
    form.querySelector('[name="name"]').value = t ? t.name : '';
  });
}


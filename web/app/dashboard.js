/* ============================== dashboard ============================== */

// want: what a switch or choice shows while its command is on its way (busy) and, once written,
// until the device's next reading (settle: until when at most, and the bridge's time when the
// write was done); notes: the timers that clear the tiles' outcome lines.
const DASH = { seen: new Set(), upd: {}, lock: {}, dragging: {}, led: {}, busy: {}, want: {}, settle: {}, notes: {} };

function layoutOn() {
  try { return localStorage.getItem('editLayout') === '1'; } catch (e) { return false; }
}

function shownText(st) {
  if (!st.online && String(st.error || '').toLowerCase().includes('нет данных')) return '—';
  if (!st.text) return '—';
  return st.text;
}

function switchOn(st) { return st.boolValue === true || Number(st.value) > 0; }

function sliderBounds(p) {
  return { min: p.vmin || 0, max: p.vmax || 100, step: p.vstep || 1 };
}

function sliderText(p, v) {
  const step = p.vstep || 1;
  const digits = step >= 1 ? 0 : step >= 0.1 ? 1 : 2;
  const t = String(Number(Number(v).toFixed(digits)));
  return p.unit ? t + ' ' + p.unit : t;
}

function tileHtml(p) {
  const st = pStat(p.id);
  const text = shownText(st);
  const name = '<div class="tile-head"><div class="tile-name" title="' + esc(p.name) + '">' + esc(p.name) + '</div>' +
    moreButton('Действия: ' + p.name) + '</div>';
  let body;
  let wide = false;
  const hasEnum = Array.isArray(p.enum) && p.enum.length > 0;
  if (p.access !== 'rw') {
    body = '<div class="tile-val" data-role="text">' + esc(text) + '</div>';
  } else if (p.widget === 'toggle') {
    body = '<label class="switch"><input type="checkbox" data-role="toggle" aria-label="' + esc(p.name) + '"' + (switchOn(st) ? ' checked' : '') +
      '><span class="slider"></span></label>';
  } else if (p.widget === 'select' && hasEnum) {
    wide = true;
    body = '<div class="choices">' + p.enum.map((o) => '<button type="button" class="choice' + (st.value === o.v ? ' on' : '') +
      '" data-v="' + esc(o.v) + '">' + esc(o.t) + '</button>').join('') + '</div>';
  } else if (p.widget === 'slider') {
    wide = true;
    const b = sliderBounds(p);
    const start = st.value || b.min;
    body = '<div class="slider-row"><input type="range" data-role="slider" aria-label="' + esc(p.name) + '" min="' + esc(b.min) + '" max="' + esc(b.max) +
      '" step="' + esc(b.step) + '" value="' + esc(start) + '"><span class="slider-val" data-role="text">' + esc(text) + '</span></div>';
  } else {
    body = '<div class="num-cur" title="Текущее значение"><span class="muted">сейчас</span> <span data-role="text">' + esc(text) + '</span></div>' +
      '<div class="num-row"><input type="number" step="any" class="num-box" placeholder="знач." aria-label="' + esc(p.name) + '" data-role="num">' +
      '<button type="button" class="btn small" data-role="send" title="Записать">⇄</button></div>';
  }
  return '<div class="tile' + (wide ? ' wide' : '') + '" data-pid="' + p.id + '" data-id="' + p.id + '">' + name + '<div class="tile-body">' + body + '</div>' +
    '<div class="tile-foot"><span class="tile-note" data-role="note"></span><span class="tile-age" data-role="age"></span></div></div>';
}

function widgetHtml(d) {
  const tpl = d.templateId ? LIBRARY.find((t) => t.id === d.templateId) : null;
  const base = joinTopic(MQTTCFG.baseTopic, d.mqttPrefix);
  const params = (d.params || []).filter((p) => p.enabled);
  const folded = params.length > 0 && foldedDevices().has(d.id);
  return '<div class="widget' + (folded ? ' folded' : '') + '" data-did="' + d.id + '" data-id="' + d.id + '">' +
    '<div class="w-head">' +
    '<span class="grip" title="Перетащите, чтобы изменить порядок">⠿</span>' +
    '<span class="w-icon">' + iconOf(d.icon) + '</span>' +
    '<div class="w-text">' +
    '<div class="w-title">' + cutText(d.name) + '</div>' +
    '<div class="w-sub muted">' + cutText(typeName(d.type) + ' · ' + gwName(d.gatewayId) + ' · slave ' + d.slaveId) + '</div>' +
    '<div class="w-meta muted">' + cutText('📡 ' + (base || '(топик не задан)')) + '</div>' +
    (tpl ? '<div class="w-meta muted">' + cutText('🧩 ' + (tpl.name || tpl.model)) + '</div>' : '') +
    '</div>' +
    (params.length ? foldButtonHtml(folded) : '') + moreButton('Действия: ' + d.name) +
    '<div class="w-leds"><span class="dot off" title="Связь со шлюзом"></span><span class="led" title="Идёт опрос устройства"></span></div>' +
    '</div>' +
    '<div class="w-err" hidden></div>' +
    '<div class="w-folded muted small"' + (folded ? '' : ' hidden') + '>свёрнуто: ' + params.length + ' парам.</div>' +
    '<div class="tiles"' + (folded ? ' hidden' : '') + '>' + (params.length ? params.map(tileHtml).join('') : '<div class="muted empty-tiles">нет параметров</div>') + '</div>' +
    '</div>';
}

/* ---------- folding and filtering, for installations with many devices and parameters ---------- */

// Folded widgets, by device id, kept in this browser.
function foldedDevices() {
  try {
    const list = JSON.parse(localStorage.getItem('dashFolded') || '[]');
    return new Set(Array.isArray(list) ? list : []);
  } catch (e) {
    return new Set();
  }
}

function setFolded(did, folded) {
  const set = foldedDevices();
  if (folded) set.add(did); else set.delete(did);
  try { localStorage.setItem('dashFolded', JSON.stringify([...set])); } catch (e) { /* storage may be off */ }
}

function foldButtonHtml(folded) {
  return '<button type="button" class="icon-btn w-fold" aria-expanded="' + !folded + '" title="' + (folded ? 'Развернуть' : 'Свернуть') +
    '" aria-label="' + (folded ? 'Развернуть' : 'Свернуть') + ' параметры">' + (folded ? '▸' : '▾') + '</button>';
}

function toggleFold(w) {
  const did = Number(w.dataset.did);
  const folded = !w.classList.contains('folded');
  setFolded(did, folded);
  w.classList.toggle('folded', folded);
  w.querySelector('.tiles').hidden = folded;
  w.querySelector('.w-folded').hidden = !folded;
  const btn = w.querySelector('.w-fold');
  const word = folded ? 'Развернуть' : 'Свернуть';
  btn.textContent = folded ? '▸' : '▾';
  btn.title = word;
  btn.setAttribute('aria-label', word + ' параметры');
  btn.setAttribute('aria-expanded', String(!folded));
}

// Shows the widgets whose device name matches the filter whole, and of the others those with
// matching parameter names, with only those tiles.
function filterDashboard() {
  const query = $('dashFilter').value;
  let shown = 0;
  for (const w of $('dashGrid').querySelectorAll('.widget')) {
    const d = DEVICES.find((x) => x.id === Number(w.dataset.did));
    if (!d) continue;
    const whole = matchesQuery([d.name], query);
    let tilesShown = 0;
    w.querySelectorAll('.tile').forEach((t) => {
      const found = findParam(Number(t.dataset.pid));
      const show = whole || (found && matchesQuery([found.p.name], query));
      t.hidden = !show;
      if (show) tilesShown++;
    });
    w.hidden = !whole && tilesShown === 0;
    if (!w.hidden) shown++;
  }
  $('dashNone').hidden = shown > 0 || !$('dashGrid').querySelector('.widget');
}

function renderDashboard() {
  const grid = $('dashGrid');
  const devices = DEVICES.filter((d) => d.enabled);
  $('dashEmpty').hidden = devices.length > 0;
  grid.classList.toggle('layout', layoutOn());
  const refocus = focusKeeper(grid);
  grid.innerHTML = devices.map(widgetHtml).join('');
  for (const d of devices) {
    for (const p of d.params || []) {
      const st = pStat(p.id);
      if (st.updatedAt !== undefined) { DASH.seen.add(p.id); DASH.upd[p.id] = st.updatedAt; }
    }
  }
  grid.querySelectorAll('.widget').forEach((w) => wireWidget(w));
  if (layoutOn()) {
    makeSortable(grid, '.widget', saveDashOrder);
    grid.querySelectorAll('.widget .tiles').forEach((tiles) => makeSortable(tiles, '.tile', saveTileOrder));
  }
  applyDash();
  filterDashboard();
  sizeWidgets();
  refocus();
}

function saveDashOrder() {
  sendOrder('/api/devices/order', [...$('dashGrid').querySelectorAll('.widget')].map((w) => Number(w.dataset.did)));
}

function saveTileOrder(tiles) {
  const did = tiles.closest('.widget').dataset.did;
  sendOrder('/api/devices/' + did + '/params/order', [...tiles.querySelectorAll('.tile')].map((t) => Number(t.dataset.pid)));
}

function findParam(pid) {
  for (const d of DEVICES) for (const p of d.params || []) if (p.id === pid) return { d, p };
  return null;
}

// A right click on the head, or its "⋯" button, opens the device's menu.
function wireWidget(w) {
  const did = Number(w.dataset.did);
  const items = () => [{ text: '✏ Переименовать устройство', run: () => renameDevice(did) }, ...moveItems(w, '.widget', saveDashOrder)];
  const head = w.querySelector('.w-head');
  head.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    openCtxMenu(e.clientX, e.clientY, items(), head.querySelector('.more-btn'));
  });
  head.querySelector('.more-btn').addEventListener('click', (e) => openMenuFrom(e.currentTarget, items()));
  w.querySelectorAll('.tile').forEach((tile) => wireTile(tile));
  const fold = w.querySelector('.w-fold');
  if (fold) fold.addEventListener('click', () => toggleFold(w));
}

function wireTile(tile) {
  const pid = Number(tile.dataset.pid);
  const found = findParam(pid);
  if (!found) return;
  const p = found.p;
  const tiles = tile.parentElement;
  const charted = p.dataType !== 'string';
  const chartItem = charted ? [{ text: '📈 График', run: () => openChart(pid) }] : [];
  const items = () => [...chartItem, { text: '✏ Переименовать параметр', run: () => renameParam(pid) }, ...moveItems(tile, '.tile', () => saveTileOrder(tiles))];
  // A click on the tile outside its controls opens the chart (not while tiles are being dragged).
  if (charted) {
    tile.classList.add('charted');
    tile.addEventListener('click', (e) => {
      if (layoutOn() || e.target.closest('input, button, select, label, a')) return;
      openChart(pid);
    });
  }
  tile.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    e.stopPropagation();
    openCtxMenu(e.clientX, e.clientY, items(), tile.querySelector('.more-btn'));
  });
  tile.querySelector('.more-btn').addEventListener('click', (e) => openMenuFrom(e.currentTarget, items()));
  const toggle = tile.querySelector('[data-role="toggle"]');
  if (toggle) toggle.addEventListener('change', () => tileCommand(tile, p, toggle.checked ? '1' : '0', toggle.checked));
  tile.querySelectorAll('.choice').forEach((b) => b.addEventListener('click', () => tileCommand(tile, p, b.dataset.v, Number(b.dataset.v))));
  const send = tile.querySelector('[data-role="send"]');
  if (send) send.addEventListener('click', () => tileCommand(tile, p, tile.querySelector('[data-role="num"]').value));
  const range = tile.querySelector('[data-role="slider"]');
  if (range) {
    const text = tile.querySelector('[data-role="text"]');
    range.addEventListener('pointerdown', () => { DASH.dragging[pid] = true; });
    range.addEventListener('input', () => { DASH.dragging[pid] = true; text.textContent = sliderText(p, range.value); });
    range.addEventListener('change', () => {
      DASH.dragging[pid] = false;
      text.textContent = sliderText(p, range.value);
      DASH.lock[pid] = Date.now() + 3000;
      tileCommand(tile, p, String(range.value));
    });
    range.addEventListener('pointerup', () => { DASH.dragging[pid] = false; });
  }
}

// Sends a command; null once the device acknowledged the write (the answer waits for it), else
// the error with the reason.
async function cmd(paramId, payload) {
  try {
    await api('POST', '/api/params/' + paramId + '/command', { payload: String(payload) });
    toast('Команда выполнена', 'ok');
    return null;
  } catch (e) {
    toast(errText(e), 'err');
    return e;
  }
}

// A command from a tile, its outcome shown on the tile. A switch or a choice shows what was
// sent while the command is on its way and, once written, until the device's next reading
// confirms it (the write is not read back); a failed one shows the device's state at once.
async function tileCommand(tile, p, payload, want) {
  const pid = p.id;
  const token = {};
  DASH.busy[pid] = token;
  delete DASH.settle[pid];
  if (want !== undefined) DASH.want[pid] = want;
  tileNote(tile, pid, 'busy', 'запись…');
  const failed = await cmd(pid, payload);
  if (DASH.busy[pid] !== token) return;  // a later command from the same tile owns it now
  delete DASH.busy[pid];
  if (failed) {
    delete DASH.want[pid];
    DASH.lock[pid] = 0;
    tileNote(tile, pid, 'err', '✕ ' + errText(failed), 12000);
  } else {
    if (want !== undefined) DASH.settle[pid] = { until: Date.now() + settleMs(p), doneAt: bridgeNow() };
    tileNote(tile, pid, 'ok', '✓ выполнено', 4000);
  }
  const found = findParam(pid);
  if (found) applyTile(tile, found.p, true);
}

// The longest wait for the reading that follows a write: two poll periods and a little.
function settleMs(p) {
  const found = findParam(p.id);
  const devSec = found ? found.d.pollSeconds : 0;
  const sec = p.pollSeconds > 0 ? p.pollSeconds : devSec > 0 ? devSec : devSec < 0 ? 0.5 : 5;
  return Math.min(60000, 2000 * sec + 3000);
}

function tileNote(tile, pid, kind, text, keepMs) {
  const note = tile.querySelector('[data-role="note"]');
  if (!note) return;
  clearTimeout(DASH.notes[pid]);
  note.className = 'tile-note ' + kind;
  note.textContent = text;
  note.title = kind === 'err' ? text : '';
  if (keepMs) DASH.notes[pid] = setTimeout(() => { note.className = 'tile-note'; note.textContent = ''; note.title = ''; }, keepMs);
}

// What a switch or choice shows instead of the status, or undefined: what was sent, while its
// command is on its way and after it was written until the status shows it or a reading taken
// after the write came in (the status time has whole seconds, hence the second of margin), or
// the wait for that runs out.
function sentValue(pid, st, shows) {
  if (!(pid in DASH.want)) return undefined;
  const want = DASH.want[pid];
  if (DASH.busy[pid]) return want;
  const settle = DASH.settle[pid];
  const readAt = Date.parse(st.valueAt || '');
  if (settle && Date.now() < settle.until && !shows(want) && !(readAt > settle.doneAt + 1000)) return want;
  delete DASH.settle[pid];
  delete DASH.want[pid];
  return undefined;
}

// A switch with the focus from the keyboard keeps its state against status updates; one that
// was clicked keeps the focus too, but not its state.
function keyboardFocused(el) { return document.activeElement === el && el.matches(':focus-visible'); }

function sliderLocked(pid) { return !!DASH.dragging[pid] || (DASH.lock[pid] || 0) > Date.now(); }

function applyDash() {
  const grid = $('dashGrid');
  for (const w of grid.querySelectorAll('.widget')) {
    const d = DEVICES.find((x) => x.id === Number(w.dataset.did));
    if (!d) continue;
    const online = devOnline(d);
    w.classList.toggle('offline', !online && !LINK.lost);
    w.classList.toggle('unknown', LINK.lost);
    const dot = w.querySelector('.dot');
    dot.className = dotClass(online);
    dot.title = LINK.lost ? UNKNOWN_TIP : 'Связь со шлюзом';
    const err = w.querySelector('.w-err');
    const line = LINK.lost ? UNKNOWN_TIP : online ? '' : devErr(d);
    err.hidden = !line;
    showError(err, line, '⚠ ');
    let updated = false;
    for (const p of d.params || []) {
      const tile = w.querySelector('.tile[data-pid="' + p.id + '"]');
      if (tile) applyTile(tile, p);
      const st = pStat(p.id);
      if (st.updatedAt !== undefined && st.updatedAt !== DASH.upd[p.id]) {
        DASH.upd[p.id] = st.updatedAt;
        updated = true;
      }
    }
    if (updated) blinkLed(d.id, w.querySelector('.led'));
  }
}

// `settled`: the tile's own command just ended, so its controls show the outcome whatever has
// the focus.
function applyTile(tile, p, settled) {
  const st = pStat(p.id);
  const text = shownText(st);
  const locked = sliderLocked(p.id);
  const textEl = tile.querySelector('[data-role="text"]');
  if (textEl && textEl.textContent !== text && !locked) {
    textEl.textContent = text;
    if (DASH.seen.has(p.id)) {
      tile.classList.remove('glow');
      void tile.offsetWidth;
      tile.classList.add('glow');
    }
  }
  if (st.updatedAt !== undefined) DASH.seen.add(p.id);
  const range = tile.querySelector('[data-role="slider"]');
  if (range && !locked && typeof st.value === 'number' && Math.abs(Number(range.value) - st.value) > 1e-9) range.value = st.value;
  const choices = tile.querySelectorAll('.choice');
  if (choices.length) {
    const sent = sentValue(p.id, st, (v) => st.value === v);
    const v = sent === undefined ? st.value : sent;
    choices.forEach((b) => b.classList.toggle('on', Number(b.dataset.v) === v));
  }
  const toggle = tile.querySelector('[data-role="toggle"]');
  if (toggle) {
    const sent = sentValue(p.id, st, (v) => switchOn(st) === v);
    if (sent !== undefined) toggle.checked = sent;
    else if (settled || !keyboardFocused(toggle)) toggle.checked = switchOn(st);
  }
  // A value that is not fresh says how old it is: always while the bridge is away, else once
  // the parameter stopped being read.
  const stale = (LINK.lost || !st.online) && text !== '—';
  tile.classList.toggle('stale', !st.online && text !== '—');
  const age = tile.querySelector('[data-role="age"]');
  const ageShown = stale ? ageText(valueAge(st)) : '';
  if (age && age.textContent !== ageShown) age.textContent = ageShown;
}

function blinkLed(did, led) {
  if (!led) return;
  clearTimeout(DASH.led[did]);
  led.classList.add('lit');
  DASH.led[did] = setTimeout(() => led.classList.remove('lit'), 280);
}

// Each widget is as wide as its head needs, so short devices do not waste a row.
function sizeWidgets() {
  const narrow = window.innerWidth <= 720;
  for (const w of $('dashGrid').querySelectorAll('.widget')) {
    if (narrow) { w.style.width = ''; continue; }
    const width = (sel) => { const el = w.querySelector(sel); return el ? el.getBoundingClientRect().width : 0; };
    let text = 0;
    w.querySelectorAll('.w-text span').forEach((s) => { text = Math.max(text, s.getBoundingClientRect().width); });
    const grip = layoutOn() ? width('.grip') : 0;
    const more = width('.w-head > .more-btn');
    const total = 42 + grip + 12 + width('.w-icon') + 12 + Math.ceil(text) + 28 + width('.dot') + (more ? more + 12 : 0);
    w.style.width = Math.round(Math.max(300, Math.min(640, total))) + 'px';
  }
}

let resizeTimer = 0;
function onResize() {
  clearTimeout(resizeTimer);
  resizeTimer = setTimeout(() => { if (ACTIVE === 'dashboard') sizeWidgets(); }, 150);
}

function renameDevice(did) {
  const d = DEVICES.find((x) => x.id === did);
  if (!d) return;
  renameDialog('Переименовать устройство', d.name, { full: true, placeholder: 'Например: Реле прихожей' }, async (name) => {
    await api('PUT', '/api/devices/' + did + '/rename', { name });
    d.name = name;
    const w = $('dashGrid').querySelector('.widget[data-did="' + did + '"]');
    if (w) {
      const title = w.querySelector('.w-title span');
      title.textContent = name;
      title.title = name;
      w.querySelector('.w-head .more-btn').setAttribute('aria-label', 'Действия: ' + name);
    }
    const b = $('devList').querySelector('.dev-block[data-did="' + did + '"]');
    if (b) {
      const shown = b.querySelector('.dev-name');
      shown.textContent = name;
      shown.title = name;
      b.querySelector('.dev-head .more-btn').setAttribute('aria-label', 'Действия: ' + name);
    }
    sizeWidgets();
  });
}

function renameParam(pid) {
  const found = findParam(pid);
  if (!found) return;
  renameDialog('Переименовать параметр', found.p.name, { placeholder: 'Например: Свет в коридоре' }, async (name) => {
    await api('PUT', '/api/params/' + pid + '/rename', { name });
    found.p.name = name;
    const t = $('dashGrid').querySelector('.tile[data-pid="' + pid + '"] .tile-name');
    if (t) {
      t.textContent = name;
      t.title = name;
      t.closest('.tile').querySelector('.more-btn').setAttribute('aria-label', 'Действия: ' + name);
    }
  });
}

function renameDialog(title, current, opts, save) {
  const form = openModal(title, field('Название', 'name', current, Object.assign({ maxlength: LIMITS.name }, opts)), async (v) => {
    const name = String(v.name).trim();
    if (name === '' || name === current) { closeModal(); return; }
    try {
      await save(name);
      closeModal();
      toast('Переименовано', 'ok');
    } catch (e) {
      formError(form, e);
    }
  });
  setTimeout(() => { const i = form.querySelector('[name="name"]'); if (i) { i.focus(); i.select(); } }, 30);
}

function setupLayoutSwitch() {
  const sw = $('layoutSwitch');
  sw.checked = layoutOn();
  sw.addEventListener('change', () => {
    try { localStorage.setItem('editLayout', sw.checked ? '1' : '0'); } catch (e) { /* storage may be off */ }
    renderDashboard();
    toast(sw.checked ? 'Перетаскивание включено' : 'Перетаскивание выключено', 'ok');
  });
}


// The single-page interface of the bridge: every screen, the shared dialog, tips, the live status
// stream and the Modbus terminal. Plain script, no build step; it talks only to the JSON API.
'use strict';

/* ============================== page data ============================== */

let META = { deviceTypes: [], icons: [], regTypes: [], dataTypes: [], orders: [], parities: [], widgets: [], accesses: [] };
let GATEWAYS = [];
let DEVICES = [];
let LIBRARY = [];
let STATUS = { gateways: [], params: [], mqtt: {} };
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
const VIEWS = ['dashboard', 'devices', 'gateways', 'library', 'mqtt', 'terminal', 'help'];
const CONTROL_SEL = 'input, select, textarea, button, .choice, .switch, .slider, .num-box';

let ACTIVE = '';

/* ============================== small helpers ============================== */

const $ = (id) => document.getElementById(id);

function esc(v) {
  if (v === null || v === undefined) return '';
  return String(v).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

function iconOf(key) { return ICONS[key] || '🧩'; }

function typeName(type) {
  const t = (META.deviceTypes || []).find((x) => x.id === type);
  return t ? t.name : type;
}

function hex4(n) { return '0x' + Number(n).toString(16).toUpperCase().padStart(4, '0'); }

function isAddrNumber(n) { return typeof n === 'number' && Number.isInteger(n) && n >= 0; }

function fmtAddr(n) {
  if (!isAddrNumber(n)) return String(n ?? '');
  return hex4(n) + ' (' + n + ')';
}

// What a register-address field shows for a stored value.
function fmtAddrField(n) { return isAddrNumber(n) ? hex4(n) : String(n ?? ''); }

function parseAddr(text) {
  const raw = text === null || text === undefined ? '' : String(text);
  const s = raw.trim().replace(/_/g, '');
  if (s === '') return 0;
  if (/^0[xX][0-9a-fA-F]+$/.test(s)) return parseInt(s.slice(2), 16);
  if (/^[0-9]+$/.test(s)) return parseInt(s, 10);
  throw new Error('Адрес: ожидается «123» или «0x007B», получено «' + raw + '»');
}

let toastTimer = 0;
function toast(message, kind) {
  const el = $('toast');
  el.textContent = message;
  el.className = 'toast show' + (kind === 'ok' ? ' ok' : kind === 'err' ? ' err' : '');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { el.className = 'toast'; }, 2600);
}

async function api(method, url, body) {
  const opts = { method, headers: {} };
  if (body !== undefined) {
    opts.headers['Content-Type'] = 'application/json';
    opts.body = JSON.stringify(body);
  }
  const res = await fetch(url, opts);
  const text = await res.text();
  let data = null;
  if (text !== '') {
    try { data = JSON.parse(text); } catch (e) { data = null; }
  }
  if (!res.ok) {
    const msg = data && typeof data === 'object' && data.error ? data.error : 'HTTP ' + res.status;
    throw new Error(msg);
  }
  return data;
}

function errText(e) { return e && e.message ? e.message : String(e); }

/* ============================== topics ============================== */

function cleanPart(p) {
  return (p === null || p === undefined ? '' : String(p)).trim().replace(/^\/+|\/+$/g, '');
}

function joinTopic(...parts) { return parts.map(cleanPart).filter((p) => p !== '').join('/'); }

function effRel(device, param) {
  const own = cleanPart(param.mqttTopic);
  return own !== '' ? own : joinTopic(device.mqttPrefix, param.pkey);
}

function effTopic(device, param) { return joinTopic(MQTTCFG.baseTopic, effRel(device, param)); }

function effCmd(device, param) {
  if (param.access !== 'rw') return '';
  const own = cleanPart(param.commandTopic);
  return joinTopic(MQTTCFG.baseTopic, own !== '' ? own : joinTopic(effRel(device, param), 'set'));
}

/* ============================== live status helpers ============================== */

// Lookups by id, rebuilt with every status object (the lists carry no order).
let STAT_P = new Map();
let STAT_G = new Map();

function pStat(id) { return STAT_P.get(id) || {}; }
function gStat(id) { return STAT_G.get(id) || {}; }

function devOnline(d) {
  if (!gStat(d.gatewayId).online) return false;
  return (d.params || []).some((p) => pStat(p.id).online);
}

function devErr(d) {
  const g = gStat(d.gatewayId);
  if (!g.online) return g.error || 'нет связи со шлюзом';
  for (const p of d.params || []) {
    const s = pStat(p.id);
    if (!s.online && s.error) return s.error;
  }
  return 'нет ответа от устройства';
}

function gwName(id) {
  const g = GATEWAYS.find((x) => x.id === id);
  return g ? g.name : '?';
}

/* ============================== tips ============================== */

// Tip texts use a tiny markup: **bold**, `code`, and "||" before the example part.
function tipHtml(src) {
  const [main, example] = String(src).split('||');
  const fmt = (s) => esc(s.trim()).replace(/\*\*(.+?)\*\*/g, '<b>$1</b>').replace(/`(.+?)`/g, '<code>$1</code>');
  let html = '<div>' + fmt(main) + '</div>';
  if (example) html += '<div class="tip-ex">' + fmt(example) + '</div>';
  return html;
}

function tipIcon(text) {
  return '<span class="tip-i" tabindex="0" role="button" aria-label="Подробнее" data-tip="' + esc(text) + '">!</span>';
}

const TIP = { pinned: null, shownFor: null };

function showTip(icon) {
  const box = $('tipBox');
  box.innerHTML = tipHtml(icon.getAttribute('data-tip') || '');
  box.hidden = false;
  TIP.shownFor = icon;
  placeTip(icon, box);
}

function placeTip(icon, box) {
  const r = icon.getBoundingClientRect();
  box.style.left = '0px';
  box.style.top = '0px';
  const w = box.offsetWidth;
  const h = box.offsetHeight;
  const vw = document.documentElement.clientWidth;
  const vh = window.innerHeight;
  let left = r.left + r.width / 2 - w / 2;
  left = Math.max(8, Math.min(left, vw - w - 8));
  let top = r.bottom + 9;
  if (top + h > vh - 8) top = r.top - 9 - h;
  top = Math.max(8, Math.min(top, vh - h - 8));
  box.style.left = Math.round(left) + 'px';
  box.style.top = Math.round(top) + 'px';
}

function hideTip() {
  $('tipBox').hidden = true;
  TIP.pinned = null;
  TIP.shownFor = null;
}

function setupTips() {
  document.addEventListener('mouseover', (e) => {
    const icon = e.target.closest && e.target.closest('.tip-i');
    if (icon && !TIP.pinned) showTip(icon);
  });
  document.addEventListener('mouseout', (e) => {
    const icon = e.target.closest && e.target.closest('.tip-i');
    if (icon && !TIP.pinned && !icon.contains(e.relatedTarget)) hideTip();
  });
  document.addEventListener('click', (e) => {
    const icon = e.target.closest && e.target.closest('.tip-i');
    if (icon) {
      e.preventDefault();
      e.stopPropagation();
      togglePin(icon);
      return;
    }
    if (TIP.pinned && !e.target.closest('#tipBox')) hideTip();
  }, true);
  document.addEventListener('keydown', (e) => {
    const icon = e.target.closest && e.target.closest('.tip-i');
    if (icon && (e.key === 'Enter' || e.key === ' ')) {
      e.preventDefault();
      e.stopPropagation();
      togglePin(icon);
    } else if (e.key === 'Escape' && !$('tipBox').hidden) {
      hideTip();
      e.stopPropagation();
    }
  }, true);
  document.addEventListener('focusin', (e) => {
    if (e.target.classList && e.target.classList.contains('tip-i') && !TIP.pinned) showTip(e.target);
  });
  document.addEventListener('focusout', (e) => {
    if (e.target.classList && e.target.classList.contains('tip-i') && !TIP.pinned) hideTip();
  });
  window.addEventListener('resize', () => { if (TIP.shownFor) placeTip(TIP.shownFor, $('tipBox')); });
}

function togglePin(icon) {
  if (TIP.pinned === icon) { hideTip(); return; }
  showTip(icon);
  TIP.pinned = icon;
}

/* ============================== form fields ============================== */

let fieldSeq = 0;

// One labelled control. opts: kind (select|switch|textarea|addr|number|password|text), options,
// numeric, full, cls, placeholder, tip, show (connection kinds the field belongs to), and the
// input limits min, max (numbers), maxlength and pattern (texts).
function field(label, name, value, opts = {}) {
  const id = 'f' + (++fieldSeq);
  const kind = opts.kind || 'text';
  const cls = ['field'];
  if (opts.full) cls.push('full');
  if (opts.cls) cls.push(opts.cls);
  const show = opts.show ? ' data-show="' + esc(opts.show) + '"' : '';
  const attrs = (opts.placeholder ? ' placeholder="' + esc(opts.placeholder) + '"' : '') + limitAttrs(opts);
  const head = '<div class="field-head"><label for="' + id + '">' + esc(label) + '</label>' +
    (opts.tip ? tipIcon(opts.tip) : '') + '</div>';
  let control;
  if (kind === 'select') {
    const items = (opts.options || []).map((o) => (Array.isArray(o) ? o : [o, o]));
    // A stored value outside the offered list stays selectable, so saving never rewrites it.
    if (value !== undefined && value !== null && !items.some(([v]) => String(v) === String(value))) items.push([value, String(value)]);
    control = '<select id="' + id + '" name="' + esc(name) + '" data-kind="' + (opts.numeric ? 'numsel' : 'select') + '">' +
      items.map(([v, t]) => '<option value="' + esc(v) + '"' + (String(v) === String(value) ? ' selected' : '') + '>' + esc(t) + '</option>').join('') +
      '</select>';
  } else if (kind === 'switch') {
    control = '<label class="switch"><input type="checkbox" id="' + id + '" name="' + esc(name) + '" data-kind="switch"' +
      (value ? ' checked' : '') + '><span class="slider"></span></label>';
  } else if (kind === 'textarea') {
    control = '<textarea id="' + id + '" name="' + esc(name) + '" rows="3" data-kind="text"' + attrs + '>' + esc(value) + '</textarea>';
  } else if (kind === 'addr') {
    control = '<input type="text" id="' + id + '" name="' + esc(name) + '" data-kind="addr" value="' + esc(fmtAddrField(value)) + '"' + attrs + '>';
  } else if (kind === 'number') {
    control = '<input type="number" step="any" id="' + id + '" name="' + esc(name) + '" data-kind="number" value="' + esc(value) + '"' + attrs + '>';
  } else {
    const type = kind === 'password' ? 'password' : 'text';
    control = '<input type="' + type + '" id="' + id + '" name="' + esc(name) + '" data-kind="text" value="' + esc(value) + '"' + attrs +
      (type === 'password' ? ' autocomplete="new-password"' : '') + '>';
  }
  return '<div class="' + cls.join(' ') + '"' + show + '>' + head + control + '</div>';
}

function limitAttrs(opts) {
  let out = '';
  for (const key of ['min', 'max', 'maxlength', 'pattern']) {
    if (opts[key] !== undefined && opts[key] !== null) out += ' ' + key + '="' + esc(opts[key]) + '"';
  }
  return out;
}

function readForm(form) {
  const out = {};
  for (const el of form.querySelectorAll('[name]')) {
    const kind = el.getAttribute('data-kind');
    const name = el.getAttribute('name');
    if (kind === 'switch') out[name] = el.checked;
    else if (kind === 'addr') out[name] = parseAddr(el.value);
    else if (kind === 'number' || kind === 'numsel') out[name] = el.value === '' ? 0 : Number(el.value);
    else out[name] = el.value;
  }
  return out;
}

/* ============================== dialogs ============================== */

const MODAL = { onClose: null, onKey: null };

// Where a form keeps the text of its last refused save (a server answer such as
// "адрес slave (slaveId): допустимо от 1 до 247, получено 300"), so it outlasts the toast.
const FORM_ERROR = '<div class="err-line full form-error" role="alert" hidden></div>';

function formError(form, e) {
  const text = errText(e);
  toast(text, 'err');
  const line = form && form.querySelector('.form-error');
  if (line) {
    line.textContent = text;
    line.hidden = false;
  }
}

function clearFormError(form) {
  const line = form && form.querySelector('.form-error');
  if (line) {
    line.textContent = '';
    line.hidden = true;
  }
}

function showModal(title) {
  $('modalTitle').textContent = title;
  $('modal').hidden = false;
}

function openModal(title, fields, onSubmit) {
  closeModal();
  const form = $('modalForm');
  form.className = 'form-grid';
  form.innerHTML = fields + FORM_ERROR +
    '<div class="form-actions full"><button type="button" class="btn" data-act="cancel">Отмена</button>' +
    '<button type="submit" class="btn primary">Сохранить</button></div>';
  form.querySelector('[data-act="cancel"]').onclick = closeModal;
  let busy = false;
  form.onsubmit = async (e) => {
    e.preventDefault();
    if (busy) return;
    clearFormError(form);
    let values;
    try {
      values = readForm(form);
    } catch (err) {
      formError(form, err);
      return;
    }
    busy = true;
    try { await onSubmit(values, form); } finally { busy = false; }
  };
  showModal(title);
  return form;
}

function closeModal() {
  const onClose = MODAL.onClose;
  MODAL.onClose = null;
  if (MODAL.onKey) document.removeEventListener('keydown', MODAL.onKey, true);
  MODAL.onKey = null;
  $('modal').hidden = true;
  const form = $('modalForm');
  form.innerHTML = '';
  form.onsubmit = null;
  form.className = 'form-grid';
  if (onClose) onClose();
}

function confirmDialog(title, message, options = {}) {
  return new Promise((resolve) => {
    closeModal();
    const form = $('modalForm');
    const paras = String(message).split('\n').filter((s) => s !== '');
    form.className = 'confirm-body';
    form.innerHTML = paras.map((p, i) => '<p class="' + (i === 0 ? 'lead' : 'muted') + '">' + esc(p) + '</p>').join('') +
      '<div class="form-actions"><button type="button" class="btn" data-act="no">' + esc(options.cancelText || 'Отмена') + '</button>' +
      '<button type="button" class="btn ' + (options.danger ? 'danger' : 'primary') + '" data-act="yes">' +
      esc(options.okText || 'Подтвердить') + '</button></div>';
    let done = false;
    const finish = (answer) => {
      if (done) return;
      done = true;
      MODAL.onClose = null;
      closeModal();
      resolve(answer);
    };
    MODAL.onClose = () => { if (!done) { done = true; resolve(false); } };
    form.onsubmit = (e) => e.preventDefault();
    form.querySelector('[data-act="no"]').onclick = () => finish(false);
    form.querySelector('[data-act="yes"]').onclick = () => finish(true);
    MODAL.onKey = (e) => {
      if (e.key === 'Escape') { e.preventDefault(); finish(false); }
      else if (e.key === 'Enter') { e.preventDefault(); finish(true); }
    };
    document.addEventListener('keydown', MODAL.onKey, true);
    showModal(title);
    setTimeout(() => { const b = form.querySelector('[data-act="yes"]'); if (b) b.focus(); }, 30);
  });
}

function showAbout() {
  openModal('О программе', '', () => {});
  const form = $('modalForm');
  form.className = 'about';
  form.innerHTML = '<div class="about-logo">⚡</div><div class="about-name">VELMORA</div>' +
    '<div class="muted">QRV-Device</div>' +
    '<div class="about-note">Нет вашего устройства в библиотеке? Пришлите описание его регистров в любом формате ' +
    '(текст, PDF, DOC и т. п.) — мы добавим шаблон. Не забудьте оставить адрес для ответа.</div>' +
    '<div class="form-actions center"><button type="button" class="btn primary" data-act="close">Закрыть</button></div>';
  form.onsubmit = (e) => e.preventDefault();
  form.querySelector('[data-act="close"]').onclick = closeModal;
}

/* ============================== context menu ============================== */

function openCtxMenu(x, y, items) {
  const menu = $('ctxMenu');
  menu.innerHTML = items.map((it, i) => '<button type="button" data-i="' + i + '">' + esc(it.text) + '</button>').join('');
  menu.hidden = false;
  menu.style.left = '0px';
  menu.style.top = '0px';
  const w = menu.offsetWidth;
  const h = menu.offsetHeight;
  const vw = document.documentElement.clientWidth;
  const vh = window.innerHeight;
  menu.style.left = Math.max(6, Math.min(x, vw - w - 6)) + 'px';
  menu.style.top = Math.max(6, Math.min(y, vh - h - 6)) + 'px';
  menu.querySelectorAll('button').forEach((b) => {
    b.onclick = () => { closeCtxMenu(); items[Number(b.dataset.i)].run(); };
  });
}

function closeCtxMenu() { $('ctxMenu').hidden = true; }

function setupCtxMenu() {
  document.addEventListener('mousedown', (e) => { if (!e.target.closest('#ctxMenu')) closeCtxMenu(); });
  window.addEventListener('scroll', closeCtxMenu, true);
  window.addEventListener('resize', closeCtxMenu);
  document.addEventListener('keydown', (e) => { if (e.key === 'Escape') closeCtxMenu(); });
}

/* ============================== drag ordering ============================== */

// Reordering by drag and drop inside one container. itemSel names the movable children; onDrop
// gets the container after the drop. A drag never starts on a control. Containers that outlive a
// redraw are wired once; their items are wired on every drawing.
const DRAG = { el: null, container: null, downOn: null };

function makeSortable(container, itemSel, onDrop) {
  container._sort = { itemSel, onDrop };
  if (!container._sortWired) wireSortContainer(container);
  container.querySelectorAll(itemSel).forEach((item) => {
    if (item.parentElement !== container) return;
    item.draggable = true;
    item.addEventListener('dragstart', (e) => {
      if (e.target !== item) return;
      const origin = DRAG.downOn;
      const ctl = origin && origin.closest && origin.closest(CONTROL_SEL);
      if (ctl && item.contains(ctl)) { e.preventDefault(); return; }
      e.stopPropagation();
      DRAG.el = item;
      DRAG.container = container;
      e.dataTransfer.effectAllowed = 'move';
      try { e.dataTransfer.setData('text/plain', item.dataset.id || ''); } catch (err) { /* some browsers refuse */ }
      setTimeout(() => item.classList.add('dragging'), 0);
    });
    item.addEventListener('dragend', (e) => {
      if (DRAG.el !== item) return;
      e.stopPropagation();
      item.classList.remove('dragging');
      DRAG.el = null;
      DRAG.container = null;
      container._sort.onDrop(container);
    });
  });
}

function wireSortContainer(container) {
  container._sortWired = true;
  container.addEventListener('pointerdown', (e) => { DRAG.downOn = e.target; }, true);
  container.addEventListener('dragover', (e) => {
    if (!DRAG.el || DRAG.container !== container) return;
    e.preventDefault();
    e.stopPropagation();
    e.dataTransfer.dropEffect = 'move';
    const others = [...container.querySelectorAll(container._sort.itemSel)].filter((x) => x !== DRAG.el && x.parentElement === container);
    const before = others.find((x) => { const r = x.getBoundingClientRect(); return r.top + r.height / 2 > e.clientY; });
    if (before) {
      if (DRAG.el.nextElementSibling !== before) container.insertBefore(DRAG.el, before);
    } else if (container.lastElementChild !== DRAG.el) {
      container.appendChild(DRAG.el);
    }
  });
  container.addEventListener('drop', (e) => {
    if (DRAG.el && DRAG.container === container) { e.preventDefault(); e.stopPropagation(); }
  });
}

async function sendOrder(url, ids) {
  try {
    await api('PUT', url, { ids });
  } catch (e) {
    toast('Не удалось сохранить порядок: ' + errText(e), 'err');
  }
}

/* ============================== tabs and loading ============================== */

async function reloadAll() {
  const [gws, devs] = await Promise.all([
    api('GET', '/api/gateways'),
    api('GET', '/api/devices'),
    api('GET', '/api/mqtt').then((m) => { if (m && m.config) MQTTCFG = m.config; }).catch(() => {}),
  ]);
  GATEWAYS = gws || [];
  DEVICES = devs || [];
  fillGwFilter();
}

async function loadLibrary() { LIBRARY = (await api('GET', '/api/library')) || []; }

async function activateTab(name) {
  if (!VIEWS.includes(name)) name = 'dashboard';
  ACTIVE = name;
  document.querySelectorAll('#tabs .tab[data-tab]').forEach((b) => b.classList.toggle('active', b.dataset.tab === name));
  document.querySelectorAll('main .view').forEach((v) => v.classList.toggle('active', v.id === 'view-' + name));
  try { localStorage.setItem('activeTab', name); } catch (e) { /* storage may be off */ }
  if (name === 'terminal') openTerminal(); else termClose();
  try {
    if (name === 'library') {
      await loadLibrary();
      renderLibrary();
    } else if (name === 'mqtt') {
      await loadMQTT();
    } else if (name !== 'terminal') {
      await reloadAll();
      if (ACTIVE !== name) return;
      if (name === 'gateways') renderGateways();
      else if (name === 'devices') renderDevices();
      else if (name === 'dashboard') renderDashboard();
    }
  } catch (e) {
    toast('Ошибка загрузки: ' + errText(e), 'err');
  }
}

function drawActiveConfigView() {
  if (ACTIVE === 'gateways') renderGateways();
  else if (ACTIVE === 'devices') renderDevices();
  else renderDashboard();
}

/* ============================== status stream ============================== */

let statusStream = null;

function openStatusStream() {
  statusStream = new EventSource('/api/stream');
  statusStream.onmessage = (ev) => {
    let s;
    try { s = JSON.parse(ev.data); } catch (e) { return; }
    if (!s || typeof s !== 'object') return;
    applyStatus(s);
  };
}

function applyStatus(s) {
  STATUS = { gateways: s.gateways || [], params: s.params || [], mqtt: s.mqtt || {} };
  STAT_P = new Map(STATUS.params.map((p) => [p.paramId, p]));
  STAT_G = new Map(STATUS.gateways.map((g) => [g.gatewayId, g]));
  showMqttState(STATUS.mqtt.state, STATUS.mqtt.error);
  if (ACTIVE === 'dashboard') applyDash();
  else if (ACTIVE === 'gateways') renderGateways();
}

function showMqttState(state, error) {
  const pill = $('mqttPill');
  const shown = state ? (MQTT_STATES[state] || String(state)) : '';
  const short = !state ? '—' : MQTT_STATES[state] ? shown.slice(shown.indexOf(' ') + 1) : shown;
  pill.className = 'pill ' + (state === 'online' ? 'st-online' : state === 'connecting' ? 'st-connecting' : state === 'offline' ? 'st-offline' : 'st-other');
  pill.querySelector('.pill-text').textContent = 'MQTT: ' + short;
  $('mqttState').textContent = state ? shown + (error ? ' — ' + error : '') : '—';
}

/* ============================== version, backup, restore ============================== */

async function loadVersion() {
  try {
    const v = await api('GET', '/api/version');
    $('verLine').textContent = 'v' + v.version + (v.buildTime ? ' · билд ' + v.buildTime : '');
  } catch (e) {
    $('verLine').textContent = '';
  }
}

async function doBackup() {
  try {
    const res = await fetch('/api/export');
    if (!res.ok) throw new Error('HTTP ' + res.status);
    const blob = await res.blob();
    const stamp = new Date().toISOString().slice(0, 19).replace(/[T:]/g, '-');
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = 'velmora-backup-' + stamp + '.json';
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 10000);
    toast('Резервная копия сохранена', 'ok');
  } catch (e) {
    toast('Экспорт: ' + errText(e), 'err');
  }
}

async function doRestore(input) {
  const file = input.files && input.files[0];
  if (!file) return;
  try {
    const ok = await confirmDialog('Восстановить из файла?',
      'Восстановление ПОЛНОСТЬЮ заменит текущие шлюзы, устройства и настройки брокера данными из файла.\nТекущая конфигурация будет потеряна.',
      { okText: 'Восстановить', danger: true });
    if (!ok) return;
    try {
      let bundle;
      try { bundle = JSON.parse(await file.text()); } catch (e) { bundle = null; }
      if (!bundle || typeof bundle !== 'object' || Array.isArray(bundle) || !Array.isArray(bundle.gateways)) {
        throw new Error('это не файл резервной копии');
      }
      const answer = await api('POST', '/api/import', bundle);
      await loadLibrary();
      await reloadAll();
      await loadMQTT();
      drawActiveConfigView();
      toast('Восстановлено: шлюзов ' + ((answer && answer.gateways) || 0) + ', брокер обновлён', 'ok');
    } catch (e) {
      toast('Восстановление: ' + errText(e), 'err');
    }
  } finally {
    input.value = '';
  }
}

/* ============================== dashboard ============================== */

const DASH = { seen: new Set(), upd: {}, lock: {}, dragging: {}, led: {} };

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
  const name = '<div class="tile-name">' + esc(p.name) + '</div>';
  let body;
  let wide = false;
  const hasEnum = Array.isArray(p.enum) && p.enum.length > 0;
  if (p.access !== 'rw') {
    body = '<div class="tile-val" data-role="text">' + esc(text) + '</div>';
  } else if (p.widget === 'toggle') {
    body = '<label class="switch"><input type="checkbox" data-role="toggle"' + (switchOn(st) ? ' checked' : '') + '><span class="slider"></span></label>';
  } else if (p.widget === 'select' && hasEnum) {
    wide = true;
    body = '<div class="choices">' + p.enum.map((o) => '<button type="button" class="choice' + (st.value === o.v ? ' on' : '') +
      '" data-v="' + esc(o.v) + '">' + esc(o.t) + '</button>').join('') + '</div>';
  } else if (p.widget === 'slider') {
    wide = true;
    const b = sliderBounds(p);
    const start = st.value || b.min;
    body = '<div class="slider-row"><input type="range" data-role="slider" min="' + esc(b.min) + '" max="' + esc(b.max) +
      '" step="' + esc(b.step) + '" value="' + esc(start) + '"><span class="slider-val" data-role="text">' + esc(text) + '</span></div>';
  } else {
    body = '<div class="num-row"><input type="number" step="any" class="num-box" placeholder="знач." data-role="num">' +
      '<button type="button" class="btn small" data-role="send">⇄</button></div>';
  }
  return '<div class="tile' + (wide ? ' wide' : '') + '" data-pid="' + p.id + '" data-id="' + p.id + '">' + name + '<div class="tile-body">' + body + '</div></div>';
}

function widgetHtml(d) {
  const tpl = d.templateId ? LIBRARY.find((t) => t.id === d.templateId) : null;
  const base = joinTopic(MQTTCFG.baseTopic, d.mqttPrefix);
  const params = (d.params || []).filter((p) => p.enabled);
  return '<div class="widget" data-did="' + d.id + '" data-id="' + d.id + '">' +
    '<div class="w-head">' +
    '<span class="grip" title="Перетащите, чтобы изменить порядок">⠿</span>' +
    '<span class="w-icon">' + iconOf(d.icon) + '</span>' +
    '<div class="w-text">' +
    '<div class="w-title"><span>' + esc(d.name) + '</span></div>' +
    '<div class="w-sub muted"><span>' + esc(typeName(d.type)) + ' · ' + esc(gwName(d.gatewayId)) + ' · slave ' + esc(d.slaveId) + '</span></div>' +
    '<div class="w-meta muted"><span>📡 ' + esc(base || '(топик не задан)') + '</span></div>' +
    (tpl ? '<div class="w-meta muted"><span>🧩 ' + esc(tpl.name || tpl.model) + '</span></div>' : '') +
    '</div>' +
    '<div class="w-leds"><span class="dot off" title="Связь со шлюзом"></span><span class="led" title="Идёт опрос устройства"></span></div>' +
    '</div>' +
    '<div class="w-err" hidden></div>' +
    '<div class="tiles">' + (params.length ? params.map(tileHtml).join('') : '<div class="muted empty-tiles">нет параметров</div>') + '</div>' +
    '</div>';
}

function renderDashboard() {
  const grid = $('dashGrid');
  const devices = DEVICES.filter((d) => d.enabled);
  $('dashEmpty').hidden = devices.length > 0;
  grid.classList.toggle('layout', layoutOn());
  grid.innerHTML = devices.map(widgetHtml).join('');
  for (const d of devices) {
    for (const p of d.params || []) {
      const st = pStat(p.id);
      if (st.updatedAt !== undefined) { DASH.seen.add(p.id); DASH.upd[p.id] = st.updatedAt; }
    }
  }
  grid.querySelectorAll('.widget').forEach((w) => wireWidget(w));
  if (layoutOn()) {
    makeSortable(grid, '.widget', () => sendOrder('/api/devices/order', [...grid.querySelectorAll('.widget')].map((w) => Number(w.dataset.did))));
    grid.querySelectorAll('.widget .tiles').forEach((tiles) => {
      const did = tiles.closest('.widget').dataset.did;
      makeSortable(tiles, '.tile', () => sendOrder('/api/devices/' + did + '/params/order', [...tiles.querySelectorAll('.tile')].map((t) => Number(t.dataset.pid))));
    });
  }
  applyDash();
  sizeWidgets();
}

function findParam(pid) {
  for (const d of DEVICES) for (const p of d.params || []) if (p.id === pid) return { d, p };
  return null;
}

function wireWidget(w) {
  const did = Number(w.dataset.did);
  w.querySelector('.w-head').addEventListener('contextmenu', (e) => {
    e.preventDefault();
    openCtxMenu(e.clientX, e.clientY, [{ text: '✏ Переименовать устройство', run: () => renameDevice(did) }]);
  });
  w.querySelectorAll('.tile').forEach((tile) => wireTile(tile));
}

function wireTile(tile) {
  const pid = Number(tile.dataset.pid);
  const found = findParam(pid);
  if (!found) return;
  const p = found.p;
  tile.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    e.stopPropagation();
    openCtxMenu(e.clientX, e.clientY, [{ text: '✏ Переименовать параметр', run: () => renameParam(pid) }]);
  });
  const toggle = tile.querySelector('[data-role="toggle"]');
  if (toggle) toggle.addEventListener('change', () => cmd(pid, toggle.checked ? '1' : '0'));
  tile.querySelectorAll('.choice').forEach((b) => b.addEventListener('click', () => cmd(pid, b.dataset.v)));
  const send = tile.querySelector('[data-role="send"]');
  if (send) send.addEventListener('click', () => cmd(pid, tile.querySelector('[data-role="num"]').value));
  const range = tile.querySelector('[data-role="slider"]');
  if (range) {
    const text = tile.querySelector('[data-role="text"]');
    range.addEventListener('pointerdown', () => { DASH.dragging[pid] = true; });
    range.addEventListener('input', () => { DASH.dragging[pid] = true; text.textContent = sliderText(p, range.value); });
    range.addEventListener('change', () => {
      DASH.dragging[pid] = false;
      text.textContent = sliderText(p, range.value);
      DASH.lock[pid] = Date.now() + 3000;
      cmd(pid, String(range.value));
    });
    range.addEventListener('pointerup', () => { DASH.dragging[pid] = false; });
  }
}

async function cmd(paramId, payload) {
  try {
    await api('POST', '/api/params/' + paramId + '/command', { payload: String(payload) });
    toast('Команда выполнена', 'ok');  // the answer comes once the device acknowledged the write
  } catch (e) {
    toast(errText(e), 'err');
  }
}

function sliderLocked(pid) { return !!DASH.dragging[pid] || (DASH.lock[pid] || 0) > Date.now(); }

function applyDash() {
  const grid = $('dashGrid');
  for (const w of grid.querySelectorAll('.widget')) {
    const d = DEVICES.find((x) => x.id === Number(w.dataset.did));
    if (!d) continue;
    const online = devOnline(d);
    w.classList.toggle('offline', !online);
    const dot = w.querySelector('.dot');
    dot.className = 'dot ' + (online ? 'on' : 'off');
    const err = w.querySelector('.w-err');
    err.hidden = online;
    err.textContent = online ? '' : '⚠ ' + devErr(d);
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

function applyTile(tile, p) {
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
  tile.querySelectorAll('.choice').forEach((b) => b.classList.toggle('on', Number(b.dataset.v) === st.value));
  const toggle = tile.querySelector('[data-role="toggle"]');
  if (toggle && document.activeElement !== toggle) toggle.checked = switchOn(st);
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
    const total = 42 + grip + 12 + width('.w-icon') + 12 + Math.ceil(text) + 28 + width('.dot');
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
    const w = $('dashGrid').querySelector('.widget[data-did="' + did + '"] .w-title span');
    if (w) w.textContent = name;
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
    if (t) t.textContent = name;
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

/* ============================== gateways ============================== */

function gwCardHtml(g) {
  const st = gStat(g.id);
  const serial = g.connType === 'serial';
  const sub = serial ? (g.serialDevice || '(порт не задан)') : (g.host || '') + ':' + g.port;
  const kind = serial ? 'COM' : g.connType === 'tcpnative' ? 'Modbus TCP' : 'RTU/TCP';
  const count = DEVICES.filter((d) => d.gatewayId === g.id).length;
  const dotTip = st.error || (st.online ? 'на связи' : 'нет связи');
  return '<div class="card gw-card" data-gid="' + g.id + '">' +
    '<div class="card-head"><div><div class="card-title">🛰️ ' + esc(g.name) + '</div><div class="muted small">' + esc(sub) + '</div></div>' +
    '<span class="dot ' + (st.online ? 'on' : 'off') + '" title="' + esc(dotTip) + '"></span></div>' +
    '<div class="chips"><span class="chip">' + kind + '</span>' +
    '<span class="chip">' + esc(g.baud) + ' ' + esc(g.parity) + esc(g.dataBits) + '-' + esc(g.stopBits) + '</span>' +
    '<span class="chip">таймаут ' + esc(g.timeoutMs) + 'мс</span><span class="chip">пауза ' + esc(g.gapMs) + 'мс</span>' +
    '<span class="chip">' + count + ' устр.</span></div>' +
    (st.error ? '<div class="err-line">' + esc(st.error) + '</div>' : '') +
    '<div class="card-foot"><label class="switch" title="' + (g.enabled ? 'шлюз включён — опрашивается' : 'шлюз выключен') + '">' +
    '<input type="checkbox" data-act="enable"' + (g.enabled ? ' checked' : '') + '><span class="slider"></span></label>' +
    '<span class="grow"></span><button type="button" class="btn" data-act="edit">Изменить</button>' +
    '<button type="button" class="btn danger" data-act="del">Удалить</button></div></div>';
}

function renderGateways() {
  const list = $('gwList');
  if (!GATEWAYS.length) {
    list.innerHTML = '<div class="notice">Шлюзов нет. «Добавить шлюз».</div>';
    return;
  }
  list.innerHTML = GATEWAYS.map(gwCardHtml).join('');
  list.querySelectorAll('.gw-card').forEach((card) => {
    const g = GATEWAYS.find((x) => x.id === Number(card.dataset.gid));
    card.querySelector('[data-act="edit"]').onclick = () => gatewayDialog(g);
    card.querySelector('[data-act="del"]').onclick = () => deleteGateway(g);
    const sw = card.querySelector('[data-act="enable"]');
    sw.onchange = () => setGatewayEnabled(g, sw.checked);
  });
}

async function refreshAndDraw(message) {
  await reloadAll();
  drawActiveConfigView();
  if (message) toast(message, 'ok');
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
  return '<tr data-pid="' + p.id + '">' +
    '<td>' + esc(p.name) + '</td><td class="muted">' + esc(p.pkey) + '</td>' +
    '<td><span title="адрес регистра: hex и dec">' + esc(p.regType) + ' @' + esc(fmtAddr(p.address)) + ' ×' + esc(p.quantity) + '</span>' + mask + '</td>' +
    '<td>' + esc(p.dataType) + '</td><td>' + access + '</td>' +
    '<td>' + esc(p.widget) + (p.readOnce ? ' <span class="chip" title="читается один раз при подключении">1×</span>' : '') + '</td>' +
    '<td class="topic"><div title="полный топик (с базовым)">' + esc(topic || '—') + '</div>' + cmdTopic + '</td>' +
    '<td><label class="switch small" title="' + (p.enabled ? 'опрашивается' : 'выключен — не опрашивается, не в MQTT') + '">' +
    '<input type="checkbox" data-act="penable"' + (p.enabled ? ' checked' : '') + '><span class="slider"></span></label></td>' +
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
    '<div class="dev-head"><span class="grip" title="Перетащите, чтобы изменить порядок">⠿</span><span class="arrow">▶</span>' +
    '<span class="w-icon">' + iconOf(d.icon) + '</span><b>' + esc(d.name) + '</b>' +
    '<span class="muted"> · ' + esc(typeName(d.type)) + ' · slave ' + esc(d.slaveId) + ' · ' + params.length + ' парам.</span>' +
    '<span class="grow"></span>' + (d.enabled ? '' : '<span class="chip">выкл</span>') +
    '<span class="dot ' + (devOnline(d) ? 'on' : 'off') + '"></span></div>' +
    '<div class="dev-body"><div class="dev-btns"><button type="button" class="btn" data-act="edit">Изменить устройство</button>' + tplBtns +
    '<button type="button" class="btn primary" data-act="addp">+ Параметр</button>' +
    '<button type="button" class="btn danger" data-act="del">Удалить устройство</button></div>' +
    '<div class="table-wrap"><table class="ptable"><thead><tr><th>Параметр</th><th>ключ</th><th>регистр</th><th>тип</th><th>доступ</th>' +
    '<th>виджет</th><th>MQTT</th><th>вкл</th><th></th></tr></thead><tbody>' + rows + '</tbody></table></div></div></div>';
}

function renderDevices() {
  const list = $('devList');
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
    if (open.has(b.dataset.did)) b.classList.add('open');
    wireDevBlock(b);
  });
  window.scrollTo(0, scroll);
  makeSortable(list, '.dev-block', () => sendOrder('/api/devices/order', [...list.querySelectorAll('.dev-block')].map((b) => Number(b.dataset.did))));
}

function wireDevBlock(b) {
  const d = DEVICES.find((x) => x.id === Number(b.dataset.did));
  b.querySelector('.dev-head').addEventListener('click', () => b.classList.toggle('open'));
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
    field('Адрес slave', 'slaveId', v.slaveId || 1, { kind: 'number', min: LIMITS.slave[0], max: LIMITS.slave[1],
      tip: 'Modbus-адрес устройства (unit id), **1–247**. Должен совпадать с адресом, настроенным в самом устройстве.||Пример: 35' }) +
    field('Период опроса по умолч., сек', 'pollSeconds', v.pollSeconds > 0 ? v.pollSeconds : 5, { kind: 'number', min: 0, max: LIMITS.pollMax,
      tip: 'Как часто читать параметры устройства. Параметр может задать свой период. **0** здесь означает 5 с, наибольший период — 86400 с (сутки).||Пример: 1 = раз в секунду' }) +
    field('Непрерывный опрос (макс. частота)', 'pollContinuous', v.pollSeconds < 0, { kind: 'switch', full: true,
      tip: 'Читать параметры по кругу без пауз — только с паузой шлюза между запросами. Перекрывает период. Параметр со своим периодом больше 0 сохраняет его.' }) +
    field('MQTT-префикс', 'mqttPrefix', v.mqttPrefix || '', { full: true, placeholder: 'home/zal/ac', maxlength: LIMITS.long, pattern: TOPIC_PART,
      tip: 'Средняя часть топика `{базовый}/{префикс}/{ключ канала}`. Слэши по краям не важны. Используется только для параметров без собственного топика. Символы `+` и `#` недопустимы.||Пример: v1/server/devices/discrete_321232' }) +
    field('Включено', 'enabled', d ? !!v.enabled : true, { kind: 'switch', full: true,
      tip: 'Опрашивать устройство. Выключено — ничего не читается и не публикуется.' });
  openModal(d ? 'Устройство: ' + d.name : 'Своё устройство', fields, async (vals, form) => {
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

/* ============================== parameter editor ============================== */

function paramFields(p) {
  const v = p || {};
  const or = (x, dflt) => (x === undefined || x === null || x === '' ? dflt : x);
  const base = joinTopic(MQTTCFG.baseTopic);
  const section = 'MQTT · базовый топик «' + (base || '(не задан)') + '» добавляется автоматически. Пусто = по умолчанию {префикс устройства}/' + (p ? v.pkey : 'ключ');
  return field('Название', 'name', v.name || '', { placeholder: 'Целевая температура', maxlength: LIMITS.name,
      tip: 'Имя для дашборда и журналов. На топик **не влияет**.' }) +
    field('Ключ (pkey)', 'pkey', or(v.pkey, 'value'), { placeholder: 'set_temp', maxlength: LIMITS.text, pattern: TOPIC_PART,
      tip: 'Машинный ключ в конце топика по умолчанию `{префикс}/{pkey}`. Латиница, без пробелов; символы `+` и `#` недопустимы.||Пример: State → …/discrete_321232/State' }) +
    field('Тип регистра', 'regType', or(v.regType, 'holding'), { kind: 'select', options: REG_TYPES,
      tip: 'Функция чтения: **holding** — 16 бит, чтение/запись; **input** — 16 бит, только чтение; **coil** — бит, чтение/запись; **discrete** — бит, только чтение.' }) +
    field('Адрес регистра', 'address', or(v.address, 0), { kind: 'addr', placeholder: '0x0010 или 16',
      tip: 'Можно в hex (`0x0010`) или десятичном виде (`16`), от **0** до **65535** (0xFFFF). Сверьтесь с картой регистров устройства: нумерация иногда отличается от документации на единицу.' }) +
    field('Кол-во регистров', 'quantity', or(v.quantity, 1), { kind: 'number', min: 1, max: LIMITS.registersPerRead,
      tip: 'Сколько регистров читать за раз: **1** для 16-битных типов, **2** для 32-битных (меньше сервер не примет), больше — для длинных строк. Не больше **125** регистров (coil/discrete — **2000**), и адрес + количество — не больше 65536.' }) +
    field('Тип данных', 'dataType', or(v.dataType, 'uint16'), { kind: 'select', options: META.dataTypes || [],
      tip: 'uint16/int16 занимают 1 регистр, uint32/int32/float32 — 2, string — сколько указано. int — со знаком, float32 — IEEE-754.' }) +
    field('Порядок слов', 'wordOrder', or(v.wordOrder, 'big'), { kind: 'select', options: META.orders || [],
      tip: 'Порядок 16-битных слов у 32-битных типов: **big** — старшее слово первым (обычно), **little** — младшее первым. Поменяйте, если число «скачет» до абсурдных значений.' }) +
    field('Порядок байт', 'byteOrder', or(v.byteOrder, 'big'), { kind: 'select', options: META.orders || [],
      tip: 'Порядок байт внутри слова. Вместе с порядком слов даёт ABCD / CDAB / BADC / DCBA.' }) +
    field('Битовая маска', 'bitMask', or(v.bitMask, 0), { kind: 'addr', placeholder: '0 = без маски, напр. 0x000F',
      tip: 'Выделить часть 16-битного регистра: сырое = (регистр AND маска) со сдвигом вправо, до множителя. **0** — без маски.||Пример: 0x000F — младшие 4 бита' }) +
    field('Сдвиг (бит)', 'bitShift', or(v.bitShift, 0), { kind: 'number', placeholder: '0..15', min: LIMITS.shift[0], max: LIMITS.shift[1],
      tip: 'На сколько бит сдвинуть вправо после маски.||Пример: маска 0x00F0, сдвиг 4 — значение 0–15' }) +
    field('Маркер «нет данных»', 'hasInvalidValue', !!v.hasInvalidValue, { kind: 'switch',
      tip: 'Если включено и сырое значение регистра равно маркеру, параметр считается «нет данных»: в MQTT не публикуется, на дашборде — «—».' }) +
    field('Значение маркера', 'invalidValue', or(v.invalidValue, 0), { kind: 'addr', placeholder: 'напр. 0x7FFF (int16), 0xFF (u8)',
      tip: 'Сырое значение «нет данных» (до маски и множителя).||Примеры: 0x7FFF для температур int16, 0xFF для u8' }) +
    field('Сырое значение при ВКЛ', 'writeOn', or(v.writeOn, 0), { kind: 'addr', placeholder: '0 = по умолчанию (1)',
      tip: 'Сырое 16-битное значение, записываемое для команды ВКЛ (тумблеры, реле). **0** — по умолчанию 1.||Пример: 0x0100 — команда «Открыть»' }) +
    field('Сырое значение при ВЫКЛ', 'writeOff', or(v.writeOff, 0), { kind: 'addr', placeholder: '0 = по умолчанию (0)',
      tip: 'Сырое 16-битное значение для команды ВЫКЛ. **0** — по умолчанию 0.||Пример: 0x0200 — команда «Закрыть»' }) +
    field('Множитель', 'scale', v.scale === undefined || v.scale === null ? 1 : v.scale, { kind: 'number',
      tip: 'Значение = сырое × множитель + смещение. Дробный множитель делит.||Пример: сырое 2350, ×0.01 → 23.5' }) +
    field('Смещение', 'offset', or(v.offset, 0), { kind: 'number',
      tip: 'Прибавляется после множителя.||Пример: ×1, +(−273) переводит кельвины в °C' }) +
    field('Ед. изм.', 'unit', v.unit || '', { placeholder: '°C', maxlength: LIMITS.text,
      tip: 'Единица на дашборде (°C, %, кВт…). На значение в MQTT не влияет.' }) +
    field('Доступ', 'access', or(v.access, 'r'), { kind: 'select', options: ACCESSES,
      tip: 'Только чтение или чтение/запись: у записываемых появляются командный топик и элемент управления. Запись есть только у holding и coil; для input и discrete доступ всегда «только чтение».' }) +
    field('Виджет', 'widget', or(v.widget, 'value'), { kind: 'select', options: WIDGETS,
      tip: 'Как параметр выглядит на дашборде. Элементы управления работают только при доступе «чтение/запись».' }) +
    field('Мин (ползунок)', 'vmin', or(v.vmin, 0), { kind: 'number', tip: 'Нижняя граница ползунка, в пересчитанных (после множителя) значениях.' }) +
    field('Макс (ползунок)', 'vmax', or(v.vmax, 0), { kind: 'number', tip: 'Верхняя граница ползунка, в пересчитанных значениях.' }) +
    field('Шаг (ползунок)', 'vstep', or(v.vstep, 0), { kind: 'number', tip: 'Шаг ползунка.' }) +
    field('Период опроса, сек (0=как у устройства)', 'pollSeconds', v.pollSeconds > 0 ? v.pollSeconds : 0, { kind: 'number', min: 0, max: LIMITS.pollMax,
      tip: 'Собственный период параметра в секундах, не больше 86400 (сутки). **0** — период устройства; больше 0 — перекрывает период устройства.' }) +
    field('Непрерывный опрос (макс. частота)', 'pollContinuous', v.pollSeconds < 0, { kind: 'switch', full: true,
      tip: 'Опрашивать параметр по кругу только с паузой шлюза между запросами: минимальная задержка, но больше нагрузка на шину. Перекрывает период.' }) +
    field('Опрашивать 1 раз при подключении', 'readOnce', !!v.readOnce, { kind: 'switch', full: true,
      tip: 'Прочитать один раз при каждом (пере)подключении и не опрашивать в цикле. Для статичных данных: версия прошивки, серийный номер.' }) +
    '<div class="section-line full">' + esc(section) + '</div>' +
    field('MQTT топик (относительно базового)', 'mqttTopic', v.mqttTopic || '', { full: true, placeholder: 'пусто = {префикс}/{ключ}', maxlength: LIMITS.long, pattern: TOPIC_PART,
      tip: 'Топик публикации относительно базового. Если задан — **заменяет** MQTT-префикс устройства целиком (не дописывается к нему). Пусто = `{префикс}/{pkey}`. Символы `+` и `#` недопустимы.||Пример: v1/server/devices/discrete_321232/State' }) +
    field('Командный топик (запись, относит. базового)', 'commandTopic', v.commandTopic || '', { full: true, placeholder: 'пусто = {топик}/set', maxlength: LIMITS.long, pattern: TOPIC_PART,
      tip: 'Топик команд записи для параметров «чтение/запись», относительно базового. Пусто = `{топик}/set`. Символы `+` и `#` недопустимы.' }) +
    field('Формат bool в MQTT', 'mqttBoolStyle', v.mqttBoolStyle || '', { kind: 'select', full: true, options: BOOL_STYLES,
      tip: 'Что публиковать для битовых параметров вместо 1/0. Для 16-битных регистров ненулевое значение считается «вкл».' }) +
    field('Публиковать с retain', 'mqttRetain', v.mqttRetain !== false, { kind: 'switch', full: true,
      tip: 'Брокер хранит последнее значение и отдаёт его новым подписчикам. Включено по умолчанию; выключите для событийных параметров (кнопки, импульсы).' }) +
    field('Enum (JSON: [{"v":1,"t":"Нагрев"}])', 'enumStr', JSON.stringify(Array.isArray(v.enum) ? v.enum : []), { kind: 'textarea', full: true,
      tip: 'Заменяет числа текстом только на дашборде (в MQTT уходит сырое значение). JSON-список пар значение–текст.||Пример: [{"v":0,"t":"Нет"},{"v":1,"t":"Есть"}]' }) +
    field('Включено', 'enabled', p ? !!v.enabled : true, { kind: 'switch', full: true,
      tip: 'Опрашивать параметр. Выключено — не читается и не публикуется.' });
}

function parseParam(vals) {
  let list;
  try {
    list = JSON.parse(vals.enumStr.trim() === '' ? '[]' : vals.enumStr);
  } catch (e) {
    throw new Error('Enum: неверный JSON');
  }
  const out = Object.assign({}, vals, { enum: list });
  delete out.enumStr;
  if (out.pollContinuous) out.pollSeconds = -1;
  delete out.pollContinuous;
  return out;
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

/* ============================== library ============================== */

function libCardHtml(t, i) {
  const params = t.params || [];
  const preview = params.slice(0, 8).map((p) => '<span title="' + esc(p.regType + ' @ ' + fmtAddr(p.address)) + '">' +
    esc(p.name) + ' [' + esc(fmtAddr(p.address)) + ']</span>').join(' · ') + (params.length > 8 ? ' …' : '');
  return '<div class="card lib-card" data-i="' + i + '">' +
    '<div class="card-title">' + iconOf(t.icon) + ' ' + esc(t.model) + '</div>' +
    '<div class="muted small">' + esc(t.vendor) + ' · ' + esc(typeName(t.type)) + '</div>' +
    '<div class="chips"><span class="chip">' + params.length + ' парам.</span><span class="chip">опрос ' + esc(t.pollSeconds) + 'с</span></div>' +
    '<div class="lib-desc">' + esc(t.description || t.name) + '</div>' +
    '<div class="lib-regs muted small">' + preview + '</div>' +
    '<div class="card-foot"><button type="button" class="btn primary" data-act="add">+ Добавить в шлюз</button></div></div>';
}

function renderLibrary() {
  const list = $('libList');
  if (!LIBRARY.length) {
    list.innerHTML = '<div class="notice">Библиотека пуста.</div>';
    return;
  }
  list.innerHTML = LIBRARY.map(libCardHtml).join('');
  list.querySelectorAll('.lib-card').forEach((c) => {
    c.querySelector('[data-act="add"]').onclick = () => fromTemplateDialog(LIBRARY[Number(c.dataset.i)]);
  });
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
  const sel = form.querySelector('[name="_t"]');
  sel.addEventListener('change', () => {
    const t = LIBRARY.find((x) => x.id === sel.value);
    form.querySelector('[name="name"]').value = t ? t.name : '';
  });
}

/* ============================== broker settings ============================== */

function buildMqttForm() {
  $('mqttForm').innerHTML =
    field('Адрес брокера', 'host', '', { placeholder: '192.168.1.10', maxlength: LIMITS.long,
      tip: 'IP-адрес или имя хоста брокера.||Пример: 127.0.0.1 — брокер на этом же устройстве' }) +
    field('Порт', 'port', 1883, { kind: 'number', min: LIMITS.port[0], max: LIMITS.port[1], tip: '**1883** — обычный MQTT, **8883** — MQTT поверх TLS.' }) +
    field('Client ID', 'clientId', '', { placeholder: 'velmora-bridge', maxlength: LIMITS.text,
      tip: 'Идентификатор клиента на брокере. Должен быть уникальным: два клиента с одним ID выбивают друг друга.' }) +
    field('Базовый топик', 'baseTopic', '', { placeholder: 'home/', maxlength: LIMITS.long, pattern: TOPIC_PART,
      tip: 'Общий префикс в начале всех топиков: `{базовый}/{префикс устройства}/{ключ канала}`. Слэши по краям не важны; пусто — без префикса; символы `+` и `#` недопустимы.||Пример: QRV000334' }) +
    field('Логин', 'username', '', { placeholder: '(если требуется)', maxlength: LIMITS.long, tip: 'Имя пользователя, если брокер требует авторизацию. Пусто — без логина.' }) +
    field('Пароль', 'password', '', { kind: 'password', placeholder: '(если требуется)', maxlength: LIMITS.password,
      tip: 'Пароль, если брокер требует авторизацию. Сохранённый пароль не показывается; пустое поле оставляет прежний.' }) +
    field('SSL/TLS', 'useTls', false, { kind: 'switch', tip: 'Шифровать соединение (TLS), обычно с портом 8883.' }) +
    field('Не проверять сертификат', 'tlsInsecure', false, { kind: 'switch',
      tip: 'Не проверять сертификат брокера. Удобно для самоподписанных, но снижает защиту. Только при включённом TLS.' }) +
    field('Включить MQTT', 'enabled', false, { kind: 'switch',
      tip: 'Главный переключатель публикации. Выключено — опрос Modbus продолжается, но в брокер ничего не уходит.' }) +
    FORM_ERROR;
  $('mqttForm').onsubmit = (e) => { e.preventDefault(); saveMQTT(); };
  $('mqttSaveBtn').onclick = saveMQTT;
}

async function loadMQTT() {
  const m = await api('GET', '/api/mqtt');
  const cfg = (m && m.config) || {};
  MQTTCFG = cfg;
  const f = $('mqttForm');
  const set = (name, val) => { const el = f.querySelector('[name="' + name + '"]'); if (el) el.value = val ?? ''; };
  const check = (name, val) => { const el = f.querySelector('[name="' + name + '"]'); if (el) el.checked = !!val; };
  set('host', cfg.host);
  set('port', cfg.port || 1883);
  set('clientId', cfg.clientId);
  set('baseTopic', cfg.baseTopic);
  set('username', cfg.username);
  set('password', '');
  check('useTls', cfg.useTls);
  check('tlsInsecure', cfg.tlsInsecure);
  check('enabled', cfg.enabled);
  showMqttState(m && m.state, m && m.error);
}

async function saveMQTT() {
  const form = $('mqttForm');
  clearFormError(form);
  let v;
  try { v = readForm(form); } catch (e) { formError(form, e); return; }
  const body = {
    host: v.host, port: v.port || 1883, useTls: v.useTls, tlsInsecure: v.tlsInsecure, username: v.username,
    clientId: v.clientId, baseTopic: v.baseTopic, enabled: v.enabled,
  };
  if (v.password !== '') body.password = v.password;
  try {
    await api('PUT', '/api/mqtt', body);
    toast('Сохранено, переподключение…', 'ok');
  } catch (e) {
    formError(form, e);
  }
}

/* ============================== Modbus terminal ============================== */

const TERM = {
  stream: null, paused: false, autoscroll: true, hex: false, filter: { gw: 0, dev: 0 }, maxLines: 1000, entries: [],
  // Ids taken in from the stream, kept a little beyond the buffer so a reconnection that repeats
  // its backlog cannot show a transaction twice even after the buffer has rolled over.
  seen: new Set(), seenOrder: [],
};
const TERM_SCREEN_LINES = 2000;
const TERM_SEEN_KEEP = 4000;

const FN_READ = { coil: 1, discrete: 2, holding: 3, input: 4 };

function crc16(bytes) {
  let crc = 0xffff;
  for (const b of bytes) {
    crc ^= b;
    for (let i = 0; i < 8; i++) crc = crc & 1 ? (crc >>> 1) ^ 0xa001 : crc >>> 1;
  }
  return crc;
}

function rtuFrame(e, dir) {
  const u16 = (n) => [(n >> 8) & 0xff, n & 0xff];
  const vals = e.values || [];
  const q = e.quantity || 0;
  const slave = (e.slaveId || 0) & 0xff;
  let body;
  if (e.op === 'write') {
    if (e.regType === 'coil') body = [slave, 5, ...u16(e.address), ...u16(vals[0] ? 0xff00 : 0)];
    else if (q <= 1) body = [slave, 6, ...u16(e.address), ...u16(vals.length ? vals[0] & 0xffff : 0)];
    else if (dir === 'req') {
      body = [slave, 16, ...u16(e.address), ...u16(q), (q * 2) & 0xff];
      for (let i = 0; i < q; i++) body.push(...u16((vals[i] || 0) & 0xffff));
    } else body = [slave, 16, ...u16(e.address), ...u16(q)];
  } else {
    const fn = FN_READ[e.regType] || 3;
    if (dir === 'req') body = [slave, fn, ...u16(e.address), ...u16(q)];
    else if (!e.ok) return '';
    else if (fn === 1 || fn === 2) {
      const n = Math.ceil(q / 8);
      const data = new Array(n).fill(0);
      vals.forEach((v, i) => { if (v && i < n * 8) data[i >> 3] |= 1 << (i & 7); });
      body = [slave, fn, n & 0xff, ...data];
    } else {
      body = [slave, fn, (q * 2) & 0xff];
      for (let i = 0; i < q; i++) body.push(...u16((vals[i] || 0) & 0xffff));
    }
  }
  const crc = crc16(body);
  body.push(crc & 0xff, (crc >> 8) & 0xff);
  return body.map((b) => b.toString(16).toUpperCase().padStart(2, '0')).join(' ');
}

function termValues(vals) {
  if (!vals || !vals.length) return '';
  if (vals.length > 8) return '[…' + vals.length + ' знач.]';
  return '[' + vals.map((v) => hex4(v & 0xffff)).join(',') + ']';
}

function termLines(e) {
  const head = '<span class="t-time">' + esc(String(e.ts || '').slice(11, 23)) + '</span> <span class="t-gw">gw=' + esc(e.gatewayId) + '</span> slave=' + esc(e.slaveId);
  const hexReq = TERM.hex ? ' <span class="t-hex">[' + rtuFrame(e, 'req') + ']</span>' : '';
  const req = head + '  →' + hexReq + ' ' + (e.op === 'write' ? 'WRITE' : 'READ') + ' <b>' + esc(e.regType) + '</b> addr=' + esc(fmtAddr(e.address)) +
    ' qty=' + esc(e.quantity) + (e.paramName ? ' (<span class="t-param">' + esc(e.paramName) + '</span>)' : '');
  const dur = '<span class="t-dur">(' + esc(e.durMs) + ' ms)</span>';
  let ans;
  if (e.ok) {
    const frame = TERM.hex ? rtuFrame(e, 'ans') : '';
    const values = termValues(e.values);
    ans = head + '  ←' + (frame ? ' <span class="t-hex">[' + frame + ']</span>' : '') + ' OK ' + values + ' ' + dur;
  } else {
    ans = head + '  ← ERR <span class="t-err">' + esc(e.err || '?') + '</span> ' + dur;
  }
  return '<div class="t-line t-req" data-id="' + esc(e.id) + '">' + req + '</div>' +
    '<div class="t-line ' + (e.ok ? 't-ok' : 't-fail') + '" data-id="' + esc(e.id) + '">' + ans + '</div>';
}

function termRemember(id) {
  if (TERM.seen.has(id)) return;
  TERM.seen.add(id);
  TERM.seenOrder.push(id);
  while (TERM.seenOrder.length > TERM_SEEN_KEEP) TERM.seen.delete(TERM.seenOrder.shift());
}

function termForget() { TERM.seen.clear(); TERM.seenOrder = []; }

function termTake(e, fromStream) {
  if (!e || typeof e !== 'object') return;
  if (fromStream && (TERM.seen.has(e.id) || TERM.entries.some((x) => x.id === e.id))) return;
  termRemember(e.id);
  TERM.entries.push(e);
  if (TERM.entries.length > TERM.maxLines) TERM.entries.splice(0, TERM.entries.length - TERM.maxLines);
  const log = $('termLog');
  log.insertAdjacentHTML('beforeend', termLines(e));
  while (log.childElementCount > TERM_SCREEN_LINES) log.firstElementChild.remove();
  if (TERM.autoscroll) log.scrollTop = log.scrollHeight;
}

function renderTermAll() {
  const log = $('termLog');
  log.innerHTML = TERM.entries.map(termLines).join('');
  if (TERM.autoscroll) log.scrollTop = log.scrollHeight;
}

function termClearScreen() {
  TERM.entries = [];
  $('termLog').innerHTML = '';
}

function termQuery() {
  let q = '';
  if (TERM.filter.gw) q += '&gateway=' + TERM.filter.gw;
  if (TERM.filter.dev) q += '&device=' + TERM.filter.dev;
  return q;
}

function termClose() {
  if (TERM.stream) { TERM.stream.close(); TERM.stream = null; }
}

function termReopen() {
  termClose();
  let url = '/api/modbus/stream?_=' + Date.now();
  if (TERM.entries.length) url += '&since=' + Math.max(...TERM.entries.map((e) => e.id));
  url += termQuery();
  const es = new EventSource(url);
  es.onmessage = (ev) => {
    if (TERM.stream !== es || TERM.paused) return;
    let e;
    try { e = JSON.parse(ev.data); } catch (err) { return; }
    termTake(e, true);
  };
  TERM.stream = es;
}

function fillTermFilter() {
  const sel = $('termFilter');
  const keep = sel.value;
  const opts = [['all:0', 'Все шлюзы']]
    .concat(GATEWAYS.map((g) => ['gw:' + g.id, 'Шлюз: ' + g.name]))
    .concat(DEVICES.map((d) => ['dev:' + d.id, 'Устройство: ' + gwName(d.gatewayId) + '/' + d.name]));
  sel.innerHTML = opts.map(([v, t]) => '<option value="' + esc(v) + '">' + esc(t) + '</option>').join('');
  sel.value = opts.some(([v]) => v === keep) ? keep : 'all:0';
  if (sel.value !== keep) setTermFilter(sel.value);
}

function setTermFilter(value) {
  const [kind, id] = String(value).split(':');
  TERM.filter = { gw: kind === 'gw' ? Number(id) : 0, dev: kind === 'dev' ? Number(id) : 0 };
}

async function openTerminal() {
  try { await reloadAll(); } catch (e) { /* the terminal works without fresh names */ }
  if (ACTIVE !== 'terminal') return;
  fillTermFilter();
  if (!TERM.entries.length) {
    try {
      const list = await api('GET', '/api/modbus/log?limit=200' + termQuery());
      if (ACTIVE !== 'terminal') return;
      for (const e of list || []) termTake(e, false);
    } catch (e) { /* an empty screen is fine */ }
  }
  if (ACTIVE === 'terminal') termReopen();
}

function setupTerminal() {
  $('termFilter').addEventListener('change', () => {
    setTermFilter($('termFilter').value);
    termClearScreen();
    termForget();
    if (ACTIVE === 'terminal') termReopen();
  });
  $('termPauseBtn').addEventListener('click', () => {
    TERM.paused = !TERM.paused;
    $('termPauseBtn').textContent = TERM.paused ? '▶ Возобновить' : '⏸ Пауза';
  });
  $('termClearBtn').addEventListener('click', termClearScreen);
  $('termHex').addEventListener('change', () => { TERM.hex = $('termHex').checked; renderTermAll(); });
  $('termAuto').addEventListener('change', () => { TERM.autoscroll = $('termAuto').checked; });
}

/* ============================== start-up ============================== */

function wireShell() {
  setupTips();
  setupCtxMenu();
  document.querySelectorAll('#tabs .tab[data-tab]').forEach((b) => b.addEventListener('click', () => activateTab(b.dataset.tab)));
  $('aboutBtn').addEventListener('click', showAbout);
  $('modalClose').addEventListener('click', closeModal);
  $('backupBtn').addEventListener('click', doBackup);
  $('restoreBtn').addEventListener('click', () => $('restoreFile').click());
  $('restoreFile').addEventListener('change', () => doRestore($('restoreFile')));
  $('devGwFilter').addEventListener('change', renderDevices);
  $('addGatewayBtn').addEventListener('click', () => gatewayDialog(null));
  $('addDeviceBtn').addEventListener('click', () => deviceDialog(null));
  $('addFromLibBtn').addEventListener('click', () => fromTemplateDialog(LIBRARY[0]));
  window.addEventListener('resize', onResize);
  buildMqttForm();
}

async function start() {
  wireShell();
  loadVersion();
  try {
    META = Object.assign(META, await api('GET', '/api/meta'));
    await loadLibrary();
    await reloadAll();
    await loadMQTT();
    openStatusStream();
    setupTerminal();
    setupLayoutSwitch();
    let tab = null;
    try { tab = localStorage.getItem('activeTab'); } catch (e) { tab = null; }
    await activateTab(tab || 'dashboard');
  } catch (e) {
    toast('Ошибка загрузки: ' + errText(e), 'err');
  }
}

document.addEventListener('DOMContentLoaded', start);

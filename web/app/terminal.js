/* ============================== Modbus terminal ============================== */

const TERM = {
  stream: null, paused: false, autoscroll: true, hex: false, filter: { gw: 0, dev: 0 }, maxLines: 1000, entries: [],
  // The entries in the buffer by id and time: a backlog sent again is recognised by them, and an
  // entry of a restarted bridge, which counts its ids from 1 again, is not taken for an old one.
  keys: new Set(),
  // The newest entry the stream brought from the bridge as it runs now. The stream goes on from
  // it, through "Очистить" and a pause too; it is forgotten when the bridge starts a new log.
  last: null,
  retry: 0,
  scrollSoon: false,
};
const TERM_SCREEN_LINES = 2000;
const TERM_RETRY_MS = 2000;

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

// Once a frame at most: reading the height lays out the whole screen, which a backlog of
// hundreds of entries would otherwise do once per entry.
function termScroll() {
  if (!TERM.autoscroll || TERM.scrollSoon) return;
  TERM.scrollSoon = true;
  requestAnimationFrame(() => {
    TERM.scrollSoon = false;
    const log = $('termLog');
    log.scrollTop = log.scrollHeight;
  });
}

function termKey(e) { return e.id + '@' + e.ts; }

// Ids rise with time within one log; a lower id with a later time comes from a new one.
function termNewerLog(e, last) { return !!last && e.id < last.id && String(e.ts) > String(last.ts); }

function termNote(e) {
  if (!TERM.last || e.id > TERM.last.id || termNewerLog(e, TERM.last)) TERM.last = e;
}

// Takes an entry from the stream or the opening snapshot; false when it was not taken.
function termTake(e, fromStream) {
  if (!e || typeof e !== 'object') return false;
  if (fromStream && TERM.keys.has(termKey(e))) return false;
  if (termNewerLog(e, TERM.last)) termStartOver();
  termNote(e);
  if (TERM.paused && fromStream) return false;
  TERM.entries.push(e);
  TERM.keys.add(termKey(e));
  if (TERM.entries.length > TERM.maxLines) {
    for (const old of TERM.entries.splice(0, TERM.entries.length - TERM.maxLines)) TERM.keys.delete(termKey(old));
  }
  const log = $('termLog');
  log.insertAdjacentHTML('beforeend', termLines(e));
  while (log.childElementCount > TERM_SCREEN_LINES) log.firstElementChild.remove();
  termScroll();
  return true;
}

// The bridge began a new traffic log (it was restarted): the screen keeps the old lines and says
// where the new log begins.
function termStartOver() {
  TERM.last = null;
  const log = $('termLog');
  log.insertAdjacentHTML('beforeend', '<div class="t-sep">— мост перезапущен: журнал обмена начат заново —</div>');
  termScroll();
}

function renderTermAll() {
  const log = $('termLog');
  log.innerHTML = TERM.entries.map(termLines).join('');
  termScroll();
}

function termClearScreen() {
  TERM.entries = [];
  TERM.keys.clear();
  $('termLog').innerHTML = '';
}

function termQuery() {
  let q = '';
  if (TERM.filter.gw) q += '&gateway=' + TERM.filter.gw;
  if (TERM.filter.dev) q += '&device=' + TERM.filter.dev;
  return q;
}

function termClose() {
  clearTimeout(TERM.retry);
  if (TERM.stream) { TERM.stream.close(); TERM.stream = null; }
}

// The browser would reconnect a broken stream by itself, but with the address it was opened
// with, whose "since" a restarted bridge has not reached yet: the terminal reconnects itself.
function termReopen() {
  termClose();
  let url = '/api/modbus/stream?_=' + Date.now();
  if (TERM.last) url += '&since=' + TERM.last.id;
  url += termQuery();
  const es = new EventSource(url);
  es.onmessage = (ev) => {
    if (TERM.stream !== es) return;
    let e;
    try { e = JSON.parse(ev.data); } catch (err) { return; }
    termTake(e, true);
  };
  es.onerror = () => {
    if (TERM.stream !== es) return;
    termClose();
    TERM.retry = setTimeout(termResume, TERM_RETRY_MS);
  };
  TERM.stream = es;
}

// Opens the stream after a break, first asking whether the log still holds the newest entry
// taken, with its time: a bridge restarted meanwhile has counted its ids from 1 again.
async function termResume() {
  if (ACTIVE !== 'terminal') return;
  const last = TERM.last;
  if (last) {
    let same;
    try { same = await termSameLog(last); } catch (e) {
      TERM.retry = setTimeout(termResume, TERM_RETRY_MS);  // still away
      return;
    }
    if (ACTIVE !== 'terminal') return;
    if (!same && TERM.last === last) termStartOver();
  }
  termReopen();
}

async function termSameLog(last) {
  const of = last.deviceId ? '&device=' + last.deviceId : '&gateway=' + last.gatewayId;
  const list = (await api('GET', '/api/modbus/log?limit=500&since=' + (last.id - 1) + of)) || [];
  if (list.length && list[0].id === last.id) return list[0].ts === last.ts;
  if (list.length) return true;  // more than the limit since, or the entry rolled out of the log
  const newest = (await api('GET', '/api/modbus/log?limit=1')) || [];
  return newest.length > 0 && newest[0].id >= last.id;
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
  if (!TERM.entries.length && !TERM.last) {
    try {
      const list = await api('GET', '/api/modbus/log?limit=200' + termQuery());
      if (ACTIVE !== 'terminal') return;
      for (const e of list || []) termTake(e, false);
    } catch (e) { /* an empty screen is fine */ }
    if (ACTIVE === 'terminal') termReopen();
    return;
  }
  termResume();
}

function setupTerminal() {
  $('termFilter').addEventListener('change', () => {
    setTermFilter($('termFilter').value);
    termClearScreen();
    TERM.last = null;
    if (ACTIVE === 'terminal') termReopen();
  });
  $('termPauseBtn').addEventListener('click', () => {
    TERM.paused = !TERM.paused;
    $('termPauseBtn').textContent = TERM.paused ? '▶ Возобновить' : '⏸ Пауза';
  });
  $('termClearBtn').addEventListener('click', termClearScreen);
  $('termHex').addEventListener('change', () => { TERM.hex = $('termHex').checked; renderTermAll(); });
  $('termAuto').addEventListener('change', () => { TERM.autoscroll = $('termAuto').checked; });
  $('termSaveBtn').addEventListener('click', termSave);
}

/* ---------- saving what the terminal holds, for a device maker ---------- */

const TERM_FILE_HEAD = ['Время', 'Направление', 'Шлюз', 'Устройство', 'Параметр', 'Slave', 'Функция', 'Адрес', 'Кол-во',
  'Значения', 'Кадр RTU (hex)', 'Длительность, мс', 'Ошибка'];

// One CSV field for a spreadsheet with ";" as the separator. A text that a spreadsheet would take
// for a formula (a name beginning with "=") is kept as text.
function csvField(v) {
  let t = String(v ?? '');
  if (/^[=+\-@]/.test(t) && !/^[+-]?\d+(\.\d+)?$/.test(t)) t = "'" + t;
  return /[;"\r\n]/.test(t) ? '"' + t.replace(/"/g, '""') + '"' : t;
}

// Bits as 0 and 1, registers as 16-bit hex words, all of them.
function termFileValues(e) {
  const vals = e.values || [];
  const bits = e.regType === 'coil' || e.regType === 'discrete';
  return vals.map((v) => (bits ? (v ? '1' : '0') : hex4(v & 0xffff))).join(' ');
}

// Two rows per transaction, the request and its answer, as the screen shows them.
function termFileRows(e) {
  const fn = rtuFunction(e);
  const common = [e.gatewayId ? gwName(e.gatewayId) + ' (id ' + e.gatewayId + ')' : '', e.deviceName || '', e.paramName || '',
    e.slaveId, String(fn).padStart(2, '0') + ' ' + RTU_FUNCTION_NAMES[fn], fmtAddr(e.address), e.quantity];
  const write = e.op === 'write';
  return [
    [e.ts, '→ запрос', ...common, write ? termFileValues(e) : '', rtuFrame(e, 'req'), '', ''],
    [e.ts, '← ответ', ...common, !write && e.ok ? termFileValues(e) : '', e.ok ? rtuFrame(e, 'ans') : '', e.durMs, e.ok ? '' : e.err || '?'],
  ];
}

function termFileText(entries) {
  const rows = [TERM_FILE_HEAD, ...entries.flatMap(termFileRows)];
  // The byte order mark makes spreadsheets read the file as UTF-8.
  return '\ufeff' + rows.map((r) => r.map(csvField).join(';')).join('\r\n') + '\r\n';
}

function termSave() {
  if (!TERM.entries.length) {
    toast('В терминале пока нечего сохранять', 'err');
    return;
  }
  const d = new Date();
  const two = (n) => String(n).padStart(2, '0');
  const stamp = d.getFullYear() + two(d.getMonth() + 1) + two(d.getDate()) + '-' + two(d.getHours()) + two(d.getMinutes()) + two(d.getSeconds());
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob([termFileText(TERM.entries)], { type: 'text/csv;charset=utf-8' }));
  a.download = 'modbus-terminal-' + stamp + '.csv';
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10000);
  toast('Сохранено строк: ' + TERM.entries.length * 2, 'ok');
}


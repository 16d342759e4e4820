/* ============================== Modbus terminal ============================== */

const TERM = {
  stream: null, paused: false, autoscroll: true, hex: false, filter: { gw: 0, dev: 0 }, maxLines: 1000, entries: [],
  // Ids taken in from the stream, kept a little beyond the buffer so a reconnection that repeats
  // its backlog cannot show a transaction twice even after the buffer has rolled over.
  seen: new Set(), seenOrder: [],
};
const TERM_SCREEN_LINES = 2000;
const TERM_SEEN_KEEP = 4000;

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


/* ============================== live status ============================== */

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

// Every event of the stream is the whole status and replaces the one before.
let statusStream = null;

// A broken stream or a silent one is handled in link.js, which opens a new one.
function openStatusStream() {
  const es = new EventSource('/api/stream');
  statusStream = es;
  es.onmessage = (ev) => {
    if (statusStream !== es) return;
    let s;
    try { s = JSON.parse(ev.data); } catch (e) { return; }
    if (!s || typeof s !== 'object') return;
    linkHeard();
    applyStatus(s);
  };
  es.onerror = () => { if (statusStream === es) linkBroken(); };
}

// The gateways and devices views are updated where they stand, not drawn again, so that the
// focus, a text selection and a click in progress survive every event.
function applyStatus(s) {
  STATUS = { gateways: s.gateways || [], params: s.params || [], mqtt: s.mqtt || {}, now: s.now || '' };
  STAT_P = new Map(STATUS.params.map((p) => [p.paramId, p]));
  STAT_G = new Map(STATUS.gateways.map((g) => [g.gatewayId, g]));
  showMqttState(STATUS.mqtt.state, STATUS.mqtt.error);
  showLiveState();
}

function showMqttState(state, error) {
  const pill = $('mqttPill');
  // A first connection whose attempts keep failing has a reason, not a connection on its way.
  const failing = state === 'connecting' && !!error;
  const shown = failing ? MQTT_FAILING : state ? (MQTT_STATES[state] || String(state)) : '';
  const short = !state ? '—' : failing || MQTT_STATES[state] ? shown.slice(shown.indexOf(' ') + 1) : shown;
  pill.className = 'pill ' + (state === 'online' ? 'st-online' : failing || state === 'offline' ? 'st-offline' : state === 'connecting' ? 'st-connecting' : 'st-other');
  pill.querySelector('.pill-text').textContent = 'MQTT: ' + short;
  pill.title = error ? errorTooltip(error) : '';
  setHtmlIfChanged($('mqttState'), state ? esc(shown) + (error ? ' — ' + errorHtml(error) : '') : '—');
}


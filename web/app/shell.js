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


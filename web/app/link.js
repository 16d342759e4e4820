/* ============================== link to the bridge ============================== */

// The status stream sends an event every 1.5 s; a page that hears nothing for four of
// them, or sees the stream fail, no longer knows anything it shows. It says so, greys out the
// live state, and reconnects by itself: the browser's own retries keep to the one address and
// give up for good after an answer that is not an event stream (a proxy's error page).
const LINK = { lost: false, heard: 0, receivedAt: 0, watch: 0, retry: 0, recovering: false };
const LINK_SILENCE_MS = 6000;
const LINK_RETRY_MS = 2000;
const UNKNOWN_TIP = 'состояние неизвестно: нет связи с мостом';

// "5 мин назад" for an age in milliseconds; empty when there is no age to tell.
function ageText(ms) {
  if (!Number.isFinite(ms)) return '';
  const s = Math.max(0, Math.floor(ms / 1000));
  if (s < 60) return s + ' с назад';
  if (s < 3600) return Math.floor(s / 60) + ' мин назад';
  if (s < 86400) return Math.floor(s / 3600) + ' ч назад';
  return Math.floor(s / 86400) + ' дн. назад';
}

// The bridge's time: its time when the status was taken (`now`) plus what the page's clock says
// has passed since the status arrived. Without the bridge's time the page's own clock has to do.
function bridgeTime(now, receivedAt, localNow) {
  const then = Date.parse(now || '');
  return Number.isFinite(then) ? then + (localNow - receivedAt) : localNow;
}

// How old a value read at `valueAt` is, by the bridge's clock.
function ageMs(valueAt, now, receivedAt, localNow) {
  const at = Date.parse(valueAt || '');
  return Number.isFinite(at) ? bridgeTime(now, receivedAt, localNow) - at : NaN;
}

function bridgeNow() { return bridgeTime(STATUS.now, LINK.receivedAt, Date.now()); }

function valueAge(st) { return ageMs(st.valueAt, STATUS.now, LINK.receivedAt, Date.now()); }

// The look of a status dot: green, red, or grey while the page cannot know.
function dotClass(online) { return 'dot ' + (LINK.lost ? 'unknown' : online ? 'on' : 'off'); }

function startLinkWatch() {
  LINK.heard = Date.now();
  clearInterval(LINK.watch);
  LINK.watch = setInterval(linkCheck, 1000);
}

function linkCheck() {
  if (Date.now() - LINK.heard > LINK_SILENCE_MS) linkBroken();
  else if (LINK.lost) showLiveState();  // the ages of what is shown keep growing
}

// Called for every status event, before it is applied.
function linkHeard() {
  LINK.heard = Date.now();
  LINK.receivedAt = LINK.heard;
  if (LINK.lost && !LINK.recovering) linkRecover();
}

function linkBroken() {
  if (statusStream) statusStream.close();
  statusStream = null;
  LINK.heard = Date.now();
  clearTimeout(LINK.retry);
  LINK.retry = setTimeout(openStatusStream, LINK_RETRY_MS);
  checkSession();
  if (LINK.lost) return;
  LINK.lost = true;
  document.body.classList.add('link-lost');
  $('linkNotice').hidden = false;
  showMqttUnknown();
  showLiveState();
}

function showMqttUnknown() {
  const pill = $('mqttPill');
  pill.className = 'pill st-unknown';
  pill.title = 'Нет связи с мостом: состояние брокера неизвестно';
  pill.querySelector('.pill-text').textContent = 'MQTT: неизвестно';
  $('mqttState').textContent = '❔ неизвестно — нет связи с мостом';
}

// While the bridge was away its configuration may have changed (a restore, another browser, an
// update): what the page holds is loaded again and the view drawn anew if any of it differs.
// Until that load succeeds the notice stays; the next event tries again.
async function linkRecover() {
  LINK.recovering = true;
  const before = JSON.stringify([META, GATEWAYS, DEVICES, MQTTCFG]);
  try {
    META = Object.assign(META, await api('GET', '/api/meta'));
    await reloadAll();
  } catch (e) {
    LINK.recovering = false;
    return;
  }
  LINK.recovering = false;
  LINK.lost = false;
  document.body.classList.remove('link-lost');
  $('linkNotice').hidden = true;
  $('mqttPill').removeAttribute('title');
  loadVersion();
  if (JSON.stringify([META, GATEWAYS, DEVICES, MQTTCFG]) !== before && ['dashboard', 'devices', 'gateways'].includes(ACTIVE)) {
    drawActiveConfigView();
  }
  if (ACTIVE === 'terminal') fillTermFilter();
  applyStatus(STATUS);
}

// The live parts of the active view, updated where they stand.
function showLiveState() {
  if (ACTIVE === 'dashboard') applyDash();
  else if (ACTIVE === 'gateways') applyGateways();
  else if (ACTIVE === 'devices') applyDevices();
}

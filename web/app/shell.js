/* ============================== tabs, loading, version ============================== */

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
  // On a phone the tab bar scrolls sideways: bring the active tab into it.
  document.querySelector('#tabs .tab.active').scrollIntoView({ block: 'nearest', inline: 'nearest' });
  document.querySelectorAll('main .view').forEach((v) => v.classList.toggle('active', v.id === 'view-' + name));
  try { localStorage.setItem('activeTab', name); } catch (e) { /* storage may be off */ }
  if (name === 'terminal') openTerminal(); else termClose();
  // Busy until the view is drawn from fresh data: assistive technology waits for it, and so
  // does anything that acts on the view's content.
  const view = $('view-' + name);
  view.setAttribute('aria-busy', 'true');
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
    if (ACTIVE === name) showLiveState();  // what is still on screen from before, as it is now
  } finally {
    view.removeAttribute('aria-busy');
  }
}

async function refreshAndDraw(message) {
  await reloadAll();
  drawActiveConfigView();
  if (message) toast(message, 'ok');
}

function drawActiveConfigView() {
  if (ACTIVE === 'gateways') renderGateways();
  else if (ACTIVE === 'devices') renderDevices();
  else renderDashboard();
}

async function loadVersion() {
  try {
    const v = await api('GET', '/api/version');
    $('verLine').textContent = 'v' + v.version + (v.buildTime ? ' · билд ' + v.buildTime : '');
  } catch (e) {
    $('verLine').textContent = '';
  }
}


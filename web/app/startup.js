/* ============================== start-up ============================== */

function wireShell() {
  setupTips();
  setupCtxMenu();
  setupKeys();
  document.querySelectorAll('#tabs .tab[data-tab]').forEach((b) => b.addEventListener('click', () => activateTab(b.dataset.tab)));
  $('aboutBtn').addEventListener('click', showAbout);
  $('modalClose').addEventListener('click', closeModal);
  $('backupBtn').addEventListener('click', doBackup);
  $('restoreBtn').addEventListener('click', () => $('restoreFile').click());
  $('restoreFile').addEventListener('change', () => doRestore($('restoreFile')));
  $('devGwFilter').addEventListener('change', renderDevices);
  $('libSearch').addEventListener('input', renderLibrary);
  $('dashFilter').addEventListener('input', filterDashboard);
  $('addGatewayBtn').addEventListener('click', () => gatewayDialog(null));
  $('addDeviceBtn').addEventListener('click', () => deviceDialog(null));
  $('addFromLibBtn').addEventListener('click', () => fromTemplateDialog(LIBRARY[0]));
  window.addEventListener('resize', onResize);
  buildMqttForm();
  wireAccess();
}

async function start() {
  wireShell();
  loadVersion();
  try {
    META = Object.assign(META, await api('GET', '/api/meta'));
    await loadLibrary();
    await reloadAll();
    await loadMQTT();
    await loadAccess();
    openStatusStream();
    startLinkWatch();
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

/* ============================== backup and restore ============================== */

async function doBackup() {
  try {
    const res = await fetch('/api/export');
    if (res.status === 401) sessionEnded();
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


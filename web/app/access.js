/* ============================== access: password and API tokens ============================== */

// What GET /api/auth says: whether a password is set, and the API tokens (their texts are
// shown once, when made, and never again).
let ACCESS = { enabled: false, tls: false, idleSeconds: 0, tokens: [] };

// An answer 401 means the session is over (logout in another tab, idle time, a new password):
// loading the page again shows the login form at this same address, and after the login the
// user is back where they were.
function sessionEnded() { location.reload(); }

// A broken status stream may be an ended session: the browser does not say why a stream failed.
async function checkSession() {
  try {
    const res = await fetch('/api/auth', { cache: 'no-store' });
    if (res.status === 401) sessionEnded();
  } catch (e) { /* no link: link.js handles it */ }
}

async function loadAccess() {
  ACCESS = await api('GET', '/api/auth');
  drawAccess();
}

function drawAccess() {
  const on = !!ACCESS.enabled;
  $('accessState').textContent = on
    ? 'Пароль задан: страница и API доступны только после входа или с API-токеном.'
    : 'Пароль не задан: страница и API открыты всем, кто может подключиться к мосту.';
  $('pwCurrentField').hidden = !on;
  $('pwSaveBtn').textContent = on ? 'Сменить пароль' : 'Задать пароль';
  $('pwClearBtn').hidden = !on;
  $('logoutBtn').hidden = !on;
  const list = $('tokenList');
  list.innerHTML = '';
  for (const t of ACCESS.tokens || []) {
    const li = document.createElement('li');
    li.className = 'token-row';
    const text = document.createElement('span');
    text.textContent = t.name + ' — создан ' + (t.createdAt || '').replace('T', ' ').slice(0, 16);
    const del = document.createElement('button');
    del.type = 'button';
    del.className = 'btn danger';
    del.textContent = 'Отозвать';
    del.setAttribute('aria-label', 'Отозвать токен ' + t.name);
    del.addEventListener('click', () => revokeToken(t));
    li.append(text, del);
    list.append(li);
  }
  $('tokenEmpty').hidden = (ACCESS.tokens || []).length > 0;
}

async function savePassword() {
  const fresh = $('pwNew').value;
  if (!fresh) { toast('Введите новый пароль', 'err'); return; }
  if (fresh !== $('pwRepeat').value) { toast('Пароли не совпадают', 'err'); return; }
  try {
    await api('PUT', '/api/auth/password', { current: $('pwCurrent').value, password: fresh });
    ['pwCurrent', 'pwNew', 'pwRepeat'].forEach((id) => { $(id).value = ''; });
    toast(ACCESS.enabled ? 'Пароль изменён' : 'Пароль задан', 'ok');
    await loadAccess();
  } catch (e) {
    toast('Пароль: ' + errText(e), 'err');
  }
}

async function clearPassword() {
  const ok = await confirmDialog('Снять пароль?', 'Страница и API станут доступны без входа всем, кто может подключиться к мосту.',
    { okText: 'Снять пароль', danger: true });
  if (!ok) return;
  try {
    await api('DELETE', '/api/auth/password', { current: $('pwCurrent').value });
    $('pwCurrent').value = '';
    toast('Пароль снят', 'ok');
    await loadAccess();
  } catch (e) {
    toast('Пароль: ' + errText(e), 'err');
  }
}

async function logout() {
  try { await api('POST', '/api/logout'); } catch (e) { /* the reload shows what is true */ }
  location.reload();
}

async function createToken() {
  const name = $('tokenName').value.trim();
  if (!name) { toast('Введите имя токена', 'err'); return; }
  try {
    const t = await api('POST', '/api/auth/tokens', { name });
    $('tokenName').value = '';
    $('tokenValue').value = t.token;
    $('tokenShown').hidden = false;
    $('tokenValue').select();
    await loadAccess();
  } catch (e) {
    toast('Токен: ' + errText(e), 'err');
  }
}

async function revokeToken(t) {
  const ok = await confirmDialog('Отозвать токен?', 'Токен «' + t.name + '» перестанет работать сразу, его открытые потоки закроются.',
    { okText: 'Отозвать', danger: true });
  if (!ok) return;
  try {
    await api('DELETE', '/api/auth/tokens/' + t.id);
    toast('Токен отозван', 'ok');
    await loadAccess();
  } catch (e) {
    toast('Токен: ' + errText(e), 'err');
  }
}

function wireAccess() {
  $('pwSaveBtn').addEventListener('click', savePassword);
  $('pwClearBtn').addEventListener('click', clearPassword);
  $('logoutBtn').addEventListener('click', logout);
  $('tokenAddBtn').addEventListener('click', createToken);
  $('passwordForm').addEventListener('submit', (e) => { e.preventDefault(); savePassword(); });
}

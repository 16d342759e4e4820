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
  // Failures may carry a bus or network text: shown in Russian, the original in the tooltip of
  // the text, which keeps the box up while the pointer rests on it.
  if (kind === 'err') el.innerHTML = errorHtml(message); else el.textContent = message;
  el.className = 'toast show' + (kind === 'ok' ? ' ok' : kind === 'err' ? ' err' : '');
  const hide = (ms) => {
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => { el.className = 'toast'; }, ms);
  };
  el.onmouseover = () => clearTimeout(toastTimer);
  el.onmouseout = () => hide(1200);
  hide(2600);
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
  // A session that ended (only with a password set) brings the login form, at this address.
  if (res.status === 401 && url !== '/api/login') sessionEnded();
  if (!res.ok) {
    const msg = data && typeof data === 'object' && data.error ? data.error : 'HTTP ' + res.status;
    throw new Error(msg);
  }
  return data;
}

function errText(e) { return e && e.message ? e.message : String(e); }


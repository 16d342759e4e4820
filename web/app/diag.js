/* ============================== bus diagnostics ============================== */

// The diagnostics panel under the gateway cards: per gateway the counters since the last reset,
// round-trip and lag figures, the line's busy share, an hour of error rate and round trip drawn
// as SVG, and one row per device. Fetched when the view is drawn and then at most every 5 s
// while status events keep coming.
let DIAG_AT = 0;
let DIAG_BUSY = false;
let DIAG_AGAIN = false;  // a forced refresh asked while one was on its way
const DIAG_EVERY_MS = 5000;

// A share that rounds to nothing is still told apart from none: a few errors among thousands of
// requests read "<0.1%", not "0%".
function diagPct(part, all) {
  if (!(all > 0)) return '—';
  const pct = (100 * part / all).toFixed(1).replace('.0', '');
  return (pct === '0' && part > 0 ? '<0.1' : pct) + '%';
}

function diagMs(w) { return w.samples ? w.median + ' / ' + w.p95 + ' / ' + w.max + ' мс' : '—'; }

function diagExceptions(c) {
  const codes = Object.entries(c.exceptionsByCode || {});
  if (!codes.length) return String(c.exceptions);
  return c.exceptions + ' (' + codes.map(([code, n]) => (code === 'other' ? 'прочие' : 'код ' + code) + ': ' + n).join(', ') + ')';
}

// An hour of minutes, oldest first: the error rate as red bars and the mean round trip as an
// accent line with a dot per minute (a lone minute still shows), each on its own scale, the
// scale's top written at the left (round trip) and right (errors).
function diagChartSvg(hour, name) {
  const W = 360, H = 96, L = 34, R = 34, T = 8, B = 18;
  const w = W - L - R, h = H - T - B;
  const step = w / hour.length;
  const x = (i) => L + step * (i + 0.5);
  const y = (v, scale) => T + h - (h * v) / scale;
  const top = Math.max(1, ...hour.map((m) => (m[2] === null ? 0 : m[2])));
  let bars = '';
  let path = '';
  let dots = '';
  let pen = false;
  hour.forEach((m, i) => {
    if (m[0] > 0 && m[1] > 0) {
      const rate = (100 * m[1]) / m[0];
      bars += '<rect class="err" x="' + (L + step * i + 0.5).toFixed(1) + '" y="' + y(rate, 100).toFixed(1) +
        '" width="' + Math.max(step - 1, 1).toFixed(1) + '" height="' + ((h * rate) / 100).toFixed(1) + '"/>';
    }
    if (m[2] === null) { pen = false; return; }
    path += (pen ? 'L' : 'M') + x(i).toFixed(1) + ' ' + y(m[2], top).toFixed(1);
    dots += '<circle class="rtt" cx="' + x(i).toFixed(1) + '" cy="' + y(m[2], top).toFixed(1) + '" r="1.6"/>';
    pen = true;
  });
  const label = 'Ошибки и время ответа за час: ' + name;
  return '<svg class="diag-chart" viewBox="0 0 ' + W + ' ' + H + '" role="img" aria-label="' + esc(label) + '">' +
    '<line class="axis" x1="' + L + '" y1="' + (T + h) + '" x2="' + (L + w) + '" y2="' + (T + h) + '"/>' +
    '<line class="axis" x1="' + L + '" y1="' + T + '" x2="' + L + '" y2="' + (T + h) + '"/>' +
    '<line class="axis" x1="' + (L + w) + '" y1="' + T + '" x2="' + (L + w) + '" y2="' + (T + h) + '"/>' +
    '<text class="tick rtt" x="' + (L - 3) + '" y="' + (T + 8) + '" text-anchor="end">' + Math.round(top) + ' мс</text>' +
    '<text class="tick err" x="' + (L + w + 3) + '" y="' + (T + 8) + '">100%</text>' +
    '<text class="tick" x="' + L + '" y="' + (H - 4) + '">−60 мин</text>' +
    '<text class="tick" x="' + (L + w) + '" y="' + (H - 4) + '" text-anchor="end">сейчас</text>' +
    bars + (path ? '<path class="rtt" d="' + path + '"/>' : '') + dots +
    '</svg>';
}

function diagRowsHtml(c) {
  const cmd = c.commands;
  return [
    ['Запросы', c.requests],
    ['Ошибки', (c.requests - c.answers) + ' (' + diagPct(c.requests - c.answers, c.requests) + ')'],
    ['Тайм-ауты', c.timeouts],
    ['CRC', c.crcErrors],
    ['Кадр', c.framingErrors],
    ['Исключения', diagExceptions(c)],
    ['Прочие', c.otherErrors],
    ['Команды', 'записано ' + cmd.written + ', ошибок ' + cmd.failed + ', отклонено ' + cmd.refused + ', устарело ' + cmd.expired + ', сброшено ' + cmd.dropped],
  ].map(([k, v]) => '<tr><th scope="row">' + k + '</th><td>' + esc(v) + '</td></tr>').join('');
}

function diagGatewayHtml(g, devices) {
  const c = g.sinceReset;
  const head = '<div class="diag-head"><b>' + cutText('🛰️ ' + g.name) + '</b>' +
    '<span class="chip" title="ошибок с последнего сброса">ошибки ' + esc(diagPct(c.requests - c.answers, c.requests)) + '</span>' +
    '<span class="chip" title="время ответа: медиана / p95 / максимум">RTT ' + diagMs(g.rttMs) + '</span>' +
    (g.lagMs.samples ? '<span class="chip" title="опоздание опроса против расписания, p95">задержка p95 ' + g.lagMs.p95 + ' мс</span>' : '') +
    (g.lineShared ? '<span class="chip" title="доля времени, когда линия занята запросами (5 мин)">линия занята ' + esc(diagPct(g.busyShare, 1)) + '</span>' : '') +
    '<span class="chip" title="переподключений с последнего сброса">переподкл. ' + c.reconnects + '</span>' +
    '<span class="grow"></span><button type="button" class="btn" data-act="diag-reset" data-gid="' + g.gatewayId + '">Сбросить</button></div>';
  const devRows = devices.map((d) => {
    const dc = d.sinceReset;
    return '<tr data-did="' + d.deviceId + '"><td>' + cutText(d.name) + '</td><td>' + dc.requests + '</td><td>' +
      esc(diagPct(dc.requests - dc.answers, dc.requests)) + '</td><td>' + dc.timeouts + '</td><td>' + dc.crcErrors + '</td><td>' +
      esc(diagExceptions(dc)) + '</td><td>' + diagMs(d.rttMs) + '</td></tr>';
  }).join('');
  return '<div class="diag-gw" data-gid="' + g.gatewayId + '">' + head +
    '<div class="diag-body"><table class="diag-table">' + diagRowsHtml(c) + '</table>' + diagChartSvg(g.hour, g.name) + '</div>' +
    // On a narrow screen the device table scrolls sideways: the region takes the keyboard focus
    // so it can be scrolled without a pointer.
    (devRows ? '<div class="diag-scroll" tabindex="0" role="region" aria-label="' + esc('Устройства шлюза ' + g.name) + '">' +
      '<table class="diag-devices"><thead><tr><th>Устройство</th><th>запросы</th><th>ошибки</th><th>тайм-ауты</th>' +
      '<th>CRC</th><th>исключения</th><th>RTT мед / p95 / макс</th></tr></thead><tbody>' + devRows + '</tbody></table></div>' : '') +
    '</div>';
}

function drawDiag(d) {
  const panel = $('diagPanel');
  if (!panel) return;
  const known = new Set(GATEWAYS.map((g) => g.id));
  const gws = (d.gateways || []).filter((g) => known.has(g.gatewayId));
  if (!gws.length) {
    panel.innerHTML = '';
    return;
  }
  panel.innerHTML = '<h3>Диагностика шины <span class="muted small">с последнего сброса</span></h3>' +
    gws.map((g) => diagGatewayHtml(g, (d.devices || []).filter((x) => x.gatewayId === g.gatewayId))).join('');
  panel.querySelectorAll('[data-act="diag-reset"]').forEach((b) => {
    b.onclick = () => resetDiag(Number(b.dataset.gid));
  });
}

// A forced refresh (after a reset) while another is on its way runs once that one has ended:
// the answer on its way may predate the reset.
async function refreshDiag(force) {
  if (DIAG_BUSY) {
    DIAG_AGAIN = DIAG_AGAIN || force;
    return;
  }
  if (!force && Date.now() - DIAG_AT < DIAG_EVERY_MS) return;
  DIAG_BUSY = true;
  DIAG_AT = Date.now();
  try {
    const d = await api('GET', '/api/diag');
    if (ACTIVE === 'gateways') drawDiag(d);
  } catch (e) {
    /* the link indicator already tells when the bridge is away */
  } finally {
    DIAG_BUSY = false;
  }
  if (DIAG_AGAIN) {
    DIAG_AGAIN = false;
    await refreshDiag(true);
  }
}

async function resetDiag(gid) {
  try {
    await api('POST', '/api/diag/reset?gateway=' + gid);
    toast('Счётчики сброшены', 'ok');
    await refreshDiag(true);
  } catch (e) {
    toast(errText(e), 'err');
  }
}

/* ============================== value charts ============================== */

// A parameter's history, drawn by the page from GET /api/params/{id}/history: the last hour as a
// line through every read, the last day as the per-minute mean inside its min–max band. Bits
// (coils, inputs) are drawn as steps; failed reads (null) break the line.
const CHART = { pid: 0, span: 'hour', data: null, timer: 0, shown: [] };
const CHART_SIZE = { w: 640, h: 260, l: 56, r: 14, t: 12, b: 26 };
const CHART_SPANS = { hour: 3600, day: 86400 };
const CHART_REFRESH_MS = 5000;

// The points of one view: t (unix seconds), v (null in a gap) and, for the day, lo and hi.
function chartPoints(data, span) {
  if (!data) return [];
  if (span === 'day') return (data.day || []).map((m) => ({ t: m[0], v: m[2], lo: m[1], hi: m[3] }));
  return (data.hour || []).map((p) => ({ t: p[0], v: p[1] }));
}

function chartScale(d0, d1, r0, r1) {
  const k = d1 === d0 ? 0 : (r1 - r0) / (d1 - d0);
  return (x) => r0 + (x - d0) * k;
}

// Value axis bounds with a little room, and round ticks inside them.
function chartValueAxis(points, bits) {
  if (bits) return { lo: -0.15, hi: 1.15, ticks: [0, 1] };
  let lo = Infinity;
  let hi = -Infinity;
  for (const p of points) {
    for (const v of [p.v, p.lo, p.hi]) {
      if (typeof v === 'number') { lo = Math.min(lo, v); hi = Math.max(hi, v); }
    }
  }
  if (lo === Infinity) { lo = 0; hi = 1; }
  if (hi - lo < 1e-9) { const pad = Math.abs(lo) > 1 ? Math.abs(lo) * 0.05 : 1; lo -= pad; hi += pad; }
  const raw = (hi - lo) / 4;
  const mag = Math.pow(10, Math.floor(Math.log10(raw)));
  const step = [1, 2, 2.5, 5, 10].map((m) => m * mag).find((s) => s >= raw);
  const ticks = [];
  for (let v = Math.ceil(lo / step) * step; v <= hi + step * 1e-9; v += step) ticks.push(Number(v.toPrecision(12)));
  const pad = (hi - lo) * 0.06;
  return { lo: lo - pad, hi: hi + pad, ticks };
}

// Time ticks on whole local ten minutes (hour) or three hours (day).
function chartTimeTicks(from, to, span) {
  const step = span === 'day' ? 10800 : 600;
  const out = [];
  const zone = (t) => new Date(t * 1000).getTimezoneOffset() * 60;
  for (let t = Math.ceil((from - zone(from)) / step) * step + zone(from); t <= to; t += step) out.push(t);
  return out;
}

function chartClock(t, seconds) {
  const d = new Date(t * 1000);
  const two = (n) => String(n).padStart(2, '0');
  return two(d.getHours()) + ':' + two(d.getMinutes()) + (seconds ? ':' + two(d.getSeconds()) : '');
}

// The line as SVG path data, a new "M" after each gap; steps hold a value until the next point.
function chartLine(points, x, y, steps) {
  let d = '';
  let open = false;
  for (const p of points) {
    if (typeof p.v !== 'number') { open = false; continue; }
    const px = x(p.t).toFixed(1);
    const py = y(p.v).toFixed(1);
    if (!open) d += 'M' + px + ' ' + py;
    else if (steps) d += 'H' + px + 'V' + py;
    else d += 'L' + px + ' ' + py;
    open = true;
  }
  return d;
}

// The min–max band of the day as closed shapes, one for each stretch without a gap. A minute
// alone (the first after a start or a gap) spans its own 60 seconds, or it would have no width.
function chartBand(points, x, y) {
  let d = '';
  let run = [];
  const flush = () => {
    if (run.length === 1) run.push(Object.assign({}, run[0], { t: run[0].t + 60 }));
    if (run.length) {
      d += 'M' + run.map((p) => x(p.t).toFixed(1) + ' ' + y(p.hi).toFixed(1)).join('L') +
        'L' + run.slice().reverse().map((p) => x(p.t).toFixed(1) + ' ' + y(p.lo).toFixed(1)).join('L') + 'Z';
    }
    run = [];
  };
  for (const p of points) {
    if (typeof p.lo === 'number' && typeof p.hi === 'number') run.push(p); else flush();
  }
  flush();
  return d;
}

function chartValueText(v, p, bits) {
  if (typeof v !== 'number') return 'нет данных';
  if (bits) return v >= 0.5 ? 'вкл (1)' : 'выкл (0)';
  const t = String(Number(v.toPrecision(6)));
  return p && p.unit ? t + ' ' + p.unit : t;
}

function chartSvg(data, span, p) {
  const S = CHART_SIZE;
  const bits = !!data.bool;
  const to = data.now;
  const from = to - CHART_SPANS[span];
  const points = chartPoints(data, span);
  const axis = chartValueAxis(points.filter((q) => q.t >= from), bits);
  const x = chartScale(from, to, S.l, S.w - S.r);
  const y = chartScale(axis.lo, axis.hi, S.h - S.b, S.t);
  let g = '<defs><clipPath id="chartClip"><rect x="' + S.l + '" y="' + S.t + '" width="' + (S.w - S.l - S.r) + '" height="' + (S.h - S.t - S.b) + '"/></clipPath></defs>';
  for (const v of axis.ticks) {
    const py = y(v).toFixed(1);
    g += '<line class="chart-grid" x1="' + S.l + '" x2="' + (S.w - S.r) + '" y1="' + py + '" y2="' + py + '"/>' +
      '<text class="chart-tick" x="' + (S.l - 6) + '" y="' + py + '" text-anchor="end" dominant-baseline="middle">' + esc(bits ? String(v) : String(Number(v.toPrecision(6)))) + '</text>';
  }
  for (const t of chartTimeTicks(from, to, span)) {
    const px = x(t).toFixed(1);
    g += '<line class="chart-grid" x1="' + px + '" x2="' + px + '" y1="' + S.t + '" y2="' + (S.h - S.b) + '"/>' +
      '<text class="chart-tick" x="' + px + '" y="' + (S.h - 8) + '" text-anchor="middle">' + chartClock(t) + '</text>';
  }
  g += '<line class="chart-axis" x1="' + S.l + '" x2="' + S.l + '" y1="' + S.t + '" y2="' + (S.h - S.b) + '"/>' +
    '<line class="chart-axis" x1="' + S.l + '" x2="' + (S.w - S.r) + '" y1="' + (S.h - S.b) + '" y2="' + (S.h - S.b) + '"/>';
  g += '<g clip-path="url(#chartClip)">';
  if (span === 'day' && !bits) g += '<path class="chart-band" d="' + chartBand(points, x, y) + '"/>';
  g += '<path class="chart-line' + (bits ? ' steps' : '') + '" d="' + chartLine(points, x, y, bits) + '"/></g>';
  if (!points.some((q) => typeof q.v === 'number' && q.t >= from)) {
    g += '<text class="chart-empty" x="' + ((S.l + S.w - S.r) / 2) + '" y="' + ((S.t + S.h - S.b) / 2) + '" text-anchor="middle">Нет данных за этот период</text>';
  }
  g += '<line class="chart-cursor" hidden y1="' + S.t + '" y2="' + (S.h - S.b) + '"/><circle class="chart-dot" r="4" hidden/>';
  CHART.shown = points;
  CHART.x = x;
  CHART.y = y;
  CHART.from = from;
  CHART.to = to;
  return '<svg class="chart" viewBox="0 0 ' + S.w + ' ' + S.h + '" role="img" aria-label="' + esc('График: ' + (p ? p.name : '')) + '">' + g + '</svg>';
}

// The point nearest in time.
function chartNearest(points, t) {
  let best = null;
  for (const p of points) if (!best || Math.abs(p.t - t) < Math.abs(best.t - t)) best = p;
  return best;
}

function chartReadout(q, span, p, bits) {
  if (!q) return '';
  const when = chartClock(q.t, span === 'hour');
  if (span === 'day' && typeof q.v === 'number' && !bits) {
    return when + ' · среднее ' + chartValueText(q.v, p) + ' (мин ' + chartValueText(q.lo, null) + ', макс ' + chartValueText(q.hi, null) + ')';
  }
  return when + ' · ' + chartValueText(q.v, p, bits);
}

function chartPointer(e) {
  const svg = e.currentTarget;
  const box = svg.getBoundingClientRect();
  const sx = ((e.clientX - box.left) / box.width) * CHART_SIZE.w;
  const t = CHART.from + ((sx - CHART_SIZE.l) / (CHART_SIZE.w - CHART_SIZE.l - CHART_SIZE.r)) * (CHART.to - CHART.from);
  const q = chartNearest(CHART.shown.filter((r) => r.t >= CHART.from - 1), t);
  const found = findParam(CHART.pid);
  const cursor = svg.querySelector('.chart-cursor');
  const dot = svg.querySelector('.chart-dot');
  if (!q) return;
  const px = CHART.x(q.t).toFixed(1);
  cursor.setAttribute('x1', px);
  cursor.setAttribute('x2', px);
  cursor.removeAttribute('hidden');
  if (typeof q.v === 'number') {
    dot.setAttribute('cx', px);
    dot.setAttribute('cy', CHART.y(q.v).toFixed(1));
    dot.removeAttribute('hidden');
  } else dot.setAttribute('hidden', '');
  $('chartReadout').textContent = chartReadout(q, CHART.span, found && found.p, CHART.data && CHART.data.bool);
}

function drawChart() {
  const box = $('chartBox');
  if (!box || !CHART.data) return;
  const found = findParam(CHART.pid);
  box.innerHTML = chartSvg(CHART.data, CHART.span, found && found.p);
  const svg = box.querySelector('svg');
  svg.addEventListener('pointermove', chartPointer);
  svg.addEventListener('pointerleave', () => {
    svg.querySelector('.chart-cursor').setAttribute('hidden', '');
    svg.querySelector('.chart-dot').setAttribute('hidden', '');
  });
}

async function loadChart() {
  const pid = CHART.pid;
  try {
    const data = await api('GET', '/api/params/' + pid + '/history');
    if (CHART.pid !== pid) return;
    CHART.data = data;
    drawChart();
  } catch (e) {
    if (CHART.pid === pid && $('chartBox')) $('chartBox').innerHTML = '<div class="err-line">' + esc(errText(e)) + '</div>';
  }
}

function setChartSpan(span) {
  CHART.span = span;
  document.querySelectorAll('#modalForm [data-span]').forEach((b) => {
    const on = b.dataset.span === span;
    b.classList.toggle('on', on);
    b.setAttribute('aria-pressed', String(on));
  });
  $('chartReadout').textContent = 'Наведите указатель на график';
  drawChart();
}

// Opens the chart of a parameter in the dialog; it follows new reads while it is open.
function openChart(pid) {
  const found = findParam(pid);
  if (!found) return;
  openModal('График: ' + found.p.name, '', () => {});
  const form = $('modalForm');
  form.className = 'chart-form wide';
  form.innerHTML = '<div class="chart-spans" role="group" aria-label="Период">' +
    '<button type="button" class="btn small" data-span="hour">1 час</button>' +
    '<button type="button" class="btn small" data-span="day">24 часа (мин/сред/макс по минутам)</button></div>' +
    '<div id="chartBox" class="chart-box"><div class="muted">Загрузка…</div></div>' +
    '<div id="chartReadout" class="chart-readout muted" aria-live="polite"></div>' +
    '<div class="form-actions center"><button type="button" class="btn primary" data-act="close">Закрыть</button></div>';
  form.onsubmit = (e) => e.preventDefault();
  form.querySelector('[data-act="close"]').onclick = closeModal;
  form.querySelectorAll('[data-span]').forEach((b) => b.addEventListener('click', () => setChartSpan(b.dataset.span)));
  CHART.pid = pid;
  CHART.data = null;
  setChartSpan('hour');
  clearInterval(CHART.timer);
  CHART.timer = setInterval(loadChart, CHART_REFRESH_MS);
  MODAL.onClose = () => { clearInterval(CHART.timer); CHART.pid = 0; CHART.data = null; };
  loadChart();
  focusDialog();
}

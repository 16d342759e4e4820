/* ============================== form fields ============================== */

let fieldSeq = 0;

// One labelled control. opts: kind (select|switch|textarea|addr|number|password|text), options,
// numeric, full, cls, placeholder, tip, show (connection kinds the field belongs to), and the
// input limits min, max (numbers), maxlength and pattern (texts).
function field(label, name, value, opts = {}) {
  const id = 'f' + (++fieldSeq);
  const kind = opts.kind || 'text';
  const cls = ['field'];
  if (opts.full) cls.push('full');
  if (opts.cls) cls.push(opts.cls);
  const show = opts.show ? ' data-show="' + esc(opts.show) + '"' : '';
  // key: the member the server names the field by, when it differs from the form's own name.
  const attrs = (opts.placeholder ? ' placeholder="' + esc(opts.placeholder) + '"' : '') + limitAttrs(opts) +
    (opts.key ? ' data-key="' + esc(opts.key) + '"' : '');
  const head = '<div class="field-head"><label for="' + id + '">' + esc(label) + '</label>' +
    (opts.tip ? tipIcon(opts.tip) : '') + '</div>';
  let control;
  if (kind === 'select') {
    const items = (opts.options || []).map((o) => (Array.isArray(o) ? o : [o, o]));
    // A stored value outside the offered list stays selectable, so saving never rewrites it.
    if (value !== undefined && value !== null && !items.some(([v]) => String(v) === String(value))) items.push([value, String(value)]);
    control = '<select id="' + id + '" name="' + esc(name) + '" data-kind="' + (opts.numeric ? 'numsel' : 'select') + '">' +
      items.map(([v, t]) => '<option value="' + esc(v) + '"' + (String(v) === String(value) ? ' selected' : '') + '>' + esc(t) + '</option>').join('') +
      '</select>';
  } else if (kind === 'switch') {
    control = '<label class="switch"><input type="checkbox" id="' + id + '" name="' + esc(name) + '" data-kind="switch"' +
      (value ? ' checked' : '') + '><span class="slider"></span></label>';
  } else if (kind === 'textarea') {
    control = '<textarea id="' + id + '" name="' + esc(name) + '" rows="3" data-kind="text"' + attrs + '>' + esc(value) + '</textarea>';
  } else if (kind === 'addr') {
    control = '<input type="text" id="' + id + '" name="' + esc(name) + '" data-kind="addr" value="' + esc(fmtAddrField(value)) + '"' + attrs + '>';
  } else if (kind === 'number') {
    control = '<input type="number" step="any" id="' + id + '" name="' + esc(name) + '" data-kind="number" value="' + esc(value) + '"' + attrs + '>';
  } else {
    const type = kind === 'password' ? 'password' : 'text';
    control = '<input type="' + type + '" id="' + id + '" name="' + esc(name) + '" data-kind="text" value="' + esc(value) + '"' + attrs +
      (type === 'password' ? ' autocomplete="new-password"' : '') + '>';
  }
  return '<div class="' + cls.join(' ') + '"' + show + '>' + head + control + '</div>';
}

function limitAttrs(opts) {
  let out = '';
  for (const key of ['min', 'max', 'maxlength', 'pattern']) {
    if (opts[key] !== undefined && opts[key] !== null) out += ' ' + key + '="' + esc(opts[key]) + '"';
  }
  return out;
}

function readForm(form) {
  const out = {};
  for (const el of form.querySelectorAll('[name]')) {
    const kind = el.getAttribute('data-kind');
    const name = el.getAttribute('name');
    if (kind === 'switch') out[name] = el.checked;
    else if (kind === 'addr') out[name] = readAddrField(el);
    else if (kind === 'number' || kind === 'numsel') out[name] = el.value === '' ? 0 : Number(el.value);
    else out[name] = el.value;
  }
  return out;
}


// A refused address names its own field: a dialog has up to five of them.
function readAddrField(el) {
  try {
    return parseAddr(el.value);
  } catch (e) {
    const label = el.closest('.field') && el.closest('.field').querySelector('.field-head label');
    const err = new Error(label ? e.message.replace(/^Адрес/, shortLabel(label.textContent)) : e.message);
    err.field = el.name;
    throw err;
  }
}

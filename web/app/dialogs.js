/* ============================== dialogs ============================== */

const MODAL = { onClose: null, onKey: null, returnTo: null, returnKey: null };

// Where a form keeps the text of its last refused save (a server answer such as
// "адрес slave (slaveId): допустимо от 1 до 247, получено 300"), so it outlasts the toast.
const FORM_ERROR = '<div class="err-line full form-error" role="alert" hidden></div>';

function formError(form, e) {
  const named = form ? nameRefusedField(errText(e), formFieldNames(form)) : { text: errText(e), name: '' };
  const text = named.text;
  toast(text, 'err');
  const line = form && form.querySelector('.form-error');
  if (line) {
    line.innerHTML = errorHtml(text);
    line.hidden = false;
  }
  const name = (e && e.field) || named.name;
  if (name) markRefusedField(form, name);
}

// The named controls of a form with the key the server knows each by and its label.
function formFieldNames(form) {
  return [...form.querySelectorAll('.field [name]')].map((el) => {
    const label = el.closest('.field').querySelector('.field-head label');
    return { name: el.name, key: el.dataset.key || el.name, label: label ? label.textContent : el.name };
  });
}

// The refused field is marked and gets the focus, out of a folded part of the form if need be.
function markRefusedField(form, name) {
  const el = form.querySelector('[name="' + name + '"]');
  if (!el) return;
  const folded = el.closest('details');
  if (folded) folded.open = true;
  el.setAttribute('aria-invalid', 'true');
  el.closest('.field').classList.add('refused');
  el.focus();
}

function clearFormError(form) {
  const line = form && form.querySelector('.form-error');
  if (line) {
    line.textContent = '';
    line.hidden = true;
  }
  if (form) {
    form.querySelectorAll('.field.refused').forEach((f) => f.classList.remove('refused'));
    form.querySelectorAll('[aria-invalid]').forEach((el) => el.removeAttribute('aria-invalid'));
  }
}

// The dialog takes the focus from what opened it and gives it back when it closes; while it is
// open, Escape closes it and Tab stays inside (setupKeys).
function showModal(title) {
  $('modalTitle').textContent = title;
  if ($('modal').hidden) {
    MODAL.returnTo = document.activeElement;
    MODAL.returnKey = focusKey(MODAL.returnTo);
  }
  $('modal').hidden = false;
  setPageInert(true);
  makeRoomForToast();
  focusDialog();
}

function openModal(title, fields, onSubmit) {
  closeModal();
  const form = $('modalForm');
  form.className = 'form-grid';
  form.innerHTML = fields + FORM_ERROR +
    '<div class="form-actions full"><button type="button" class="btn" data-act="cancel">Отмена</button>' +
    '<button type="submit" class="btn primary">Сохранить</button></div>';
  form.querySelector('[data-act="cancel"]').onclick = closeModal;
  let busy = false;
  form.onsubmit = async (e) => {
    e.preventDefault();
    if (busy) return;
    clearFormError(form);
    let values;
    try {
      values = readForm(form);
    } catch (err) {
      formError(form, err);
      return;
    }
    busy = true;
    try { await onSubmit(values, form); } finally { busy = false; }
  };
  showModal(title);
  return form;
}

function closeModal() {
  const onClose = MODAL.onClose;
  MODAL.onClose = null;
  if (MODAL.onKey) document.removeEventListener('keydown', MODAL.onKey, true);
  MODAL.onKey = null;
  $('modal').hidden = true;
  setPageInert(false);
  makeRoomForToast();
  const back = [MODAL.returnTo, MODAL.returnKey];
  MODAL.returnTo = null;
  MODAL.returnKey = null;
  focusBack(...back);
  const form = $('modalForm');
  form.innerHTML = '';
  form.onsubmit = null;
  form.className = 'form-grid';
  if (onClose) onClose();
}

function confirmDialog(title, message, options = {}) {
  return new Promise((resolve) => {
    closeModal();
    const form = $('modalForm');
    const paras = String(message).split('\n').filter((s) => s !== '');
    form.className = 'confirm-body';
    form.innerHTML = paras.map((p, i) => '<p class="' + (i === 0 ? 'lead' : 'muted') + '">' + esc(p) + '</p>').join('') +
      '<div class="form-actions"><button type="button" class="btn" data-act="no">' + esc(options.cancelText || 'Отмена') + '</button>' +
      '<button type="button" class="btn ' + (options.danger ? 'danger' : 'primary') + '" data-act="yes">' +
      esc(options.okText || 'Подтвердить') + '</button></div>';
    let done = false;
    const finish = (answer) => {
      if (done) return;
      done = true;
      MODAL.onClose = null;
      closeModal();
      resolve(answer);
    };
    MODAL.onClose = () => { if (!done) { done = true; resolve(false); } };
    form.onsubmit = (e) => e.preventDefault();
    form.querySelector('[data-act="no"]').onclick = () => finish(false);
    form.querySelector('[data-act="yes"]').onclick = () => finish(true);
    MODAL.onKey = (e) => {
      if (e.key === 'Escape') { e.preventDefault(); finish(false); }
      // Enter on a focused button presses that button, so Tab to "Отмена" and Enter cancels.
      else if (e.key === 'Enter' && !(e.target.closest && e.target.closest('button'))) { e.preventDefault(); finish(true); }
    };
    document.addEventListener('keydown', MODAL.onKey, true);
    showModal(title);
    setTimeout(() => { const b = form.querySelector('[data-act="yes"]'); if (b) b.focus(); }, 30);
  });
}

function showAbout() {
  openModal('О программе', '', () => {});
  const form = $('modalForm');
  form.className = 'about';
  form.innerHTML = '<div class="about-logo">⚡</div><div class="about-name">VELMORA</div>' +
    '<div class="muted">QRV-Device</div>' +
    '<div class="about-note">Нет вашего устройства в библиотеке? Пришлите описание его регистров в любом формате ' +
    '(текст, PDF, DOC и т. п.) — мы добавим шаблон. Не забудьте оставить адрес для ответа.</div>' +
    '<div class="form-actions center"><button type="button" class="btn primary" data-act="close">Закрыть</button></div>';
  form.onsubmit = (e) => e.preventDefault();
  form.querySelector('[data-act="close"]').onclick = closeModal;
  focusDialog();
}


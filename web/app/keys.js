/* ============================== keyboard and focus ============================== */

// Everything the mouse does can be done from the keyboard and by touch: dialogs hold the focus
// while open and hand it back when they close, redraws put the focus back on the control that
// had it, and the "⋯" buttons open the same menus as a right click. The error notice keeps clear
// of an open dialog's buttons.

// A selector that finds, after a redraw, the control standing where `el` stood: its own id, or
// its role in the nearest record it belongs to (a parameter, device, gateway or template).
function focusKey(el) {
  if (!el || !el.closest || el === document.body) return null;
  if (el.id) return '#' + CSS.escape(el.id);
  let own = el.tagName.toLowerCase();
  if (el.dataset.act) own += '[data-act="' + CSS.escape(el.dataset.act) + '"]';
  else if (el.classList.length) own += '.' + [...el.classList].map((c) => CSS.escape(c)).join('.');
  const holder = el.parentElement && el.parentElement.closest('[data-pid],[data-did],[data-gid],[data-i]');
  if (!holder) return own;
  const attr = ['pid', 'did', 'gid', 'i'].find((k) => holder.dataset[k] !== undefined);
  const name = 'data-' + attr;
  return '[' + name + '="' + CSS.escape(holder.getAttribute(name)) + '"] ' + own;
}

// The shown control that `key` names inside root (a hidden view may hold a twin).
function findByKey(root, key) {
  return key ? [...root.querySelectorAll(key)].find((el) => el.getClientRects().length > 0) : undefined;
}

// Called before a container is drawn again; the function it returns, called after the drawing,
// moves the focus to the new twin of the control that had it, so a keyboard user keeps their place.
function focusKeeper(container) {
  const el = document.activeElement;
  const key = el && el !== container && container.contains(el) ? focusKey(el) : null;
  return () => {
    if (!key || el.isConnected) return;
    const again = findByKey(container, key);
    if (again) again.focus({ preventScroll: true });
  };
}

// Gives the focus back to the control that opened a dialog or menu, or to its twin when a redraw
// replaced it meanwhile.
function focusBack(el, key) {
  const target = el && el.isConnected ? el : findByKey(document, key);
  if (target && target.focus) target.focus({ preventScroll: true });
}

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), ' +
  'textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusables(root) {
  return [...root.querySelectorAll(FOCUSABLE)].filter((el) => el.getClientRects().length > 0);
}

/* ---------- the dialog ---------- */

// The page behind an open dialog takes no focus and no clicks.
function setPageInert(on) {
  document.querySelectorAll('body > header, body > main').forEach((el) => { el.inert = on; });
}

// The first field of the form (not the tip icon beside its label), else its first button, else
// the dialog card itself.
function focusDialog() {
  const card = document.querySelector('#modal .modal-card');
  const all = focusables($('modalForm'));
  const first = all.find((el) => el.matches('input, select, textarea')) || all[0] || card;
  first.focus({ preventScroll: true });
}

function modalOpen() { return !$('modal').hidden; }

function onModalKey(e) {
  if (!modalOpen()) return;
  if (e.key === 'Escape' && !e.defaultPrevented) {
    e.preventDefault();
    closeModal();
  } else if (e.key === 'Tab') {
    const all = focusables(document.querySelector('#modal .modal-card'));
    if (!all.length) return;
    const first = all[0];
    const last = all[all.length - 1];
    const inside = document.querySelector('#modal .modal-card').contains(document.activeElement);
    if (e.shiftKey && (document.activeElement === first || !inside)) { e.preventDefault(); last.focus(); }
    else if (!e.shiftKey && (document.activeElement === last || !inside)) { e.preventDefault(); first.focus(); }
  }
}

// A line of text that may be cut with an ellipsis: the tooltip shows it whole.
function cutText(text) {
  return '<span title="' + esc(text) + '">' + esc(text) + '</span>';
}

/* ---------- menus from buttons ---------- */

function moreButton(label) {
  return '<button type="button" class="more-btn" aria-haspopup="menu" aria-expanded="false" aria-label="' + esc(label) +
    '" title="Переименовать, переместить">⋯</button>';
}

// Opens the menu under its "⋯" button; the focus returns to the button when the menu closes.
function openMenuFrom(button, items) {
  const r = button.getBoundingClientRect();
  openCtxMenu(r.left, r.bottom + 4, items, button);
}

// Moves an item one place up (dir -1) or down (+1) past its neighbour, then calls `save`. A
// neighbour that does not match `sel` (a group line) ends the list. The neighbour is moved, not
// the item, so the focus inside the item stays put.
function moveSibling(item, sel, dir, save) {
  const other = dir < 0 ? item.previousElementSibling : item.nextElementSibling;
  if (!other || !other.matches(sel)) return false;
  if (dir < 0) item.parentElement.insertBefore(other, item.nextSibling);
  else item.parentElement.insertBefore(other, item);
  save();
  return true;
}

// The menu entries that move an item within its list.
function moveItems(item, sel, save) {
  return [
    { text: '↑ Выше', run: () => moveSibling(item, sel, -1, save) },
    { text: '↓ Ниже', run: () => moveSibling(item, sel, 1, save) },
  ];
}

/* ---------- the error notice beside a dialog ---------- */

// While a dialog is open and the notice shows, the dialog keeps the strip at the bottom of the
// window where the notice sits, so the notice never hides the dialog's buttons.
function makeRoomForToast() {
  const el = $('toast');
  const back = $('modal');
  const shown = el.classList.contains('show') && !back.hidden;
  back.style.setProperty('--toast-room', shown ? (el.offsetHeight + 22 + 12) + 'px' : '0px');
}

function setupKeys() {
  document.addEventListener('keydown', onModalKey);
  new MutationObserver(makeRoomForToast).observe($('toast'), { attributes: true, attributeFilter: ['class'] });
}

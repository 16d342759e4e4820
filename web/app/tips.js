/* ============================== tips ============================== */

// Tip texts use a tiny markup: **bold**, `code`, and "||" before the example part.
function tipHtml(src) {
  const [main, example] = String(src).split('||');
  const fmt = (s) => esc(s.trim()).replace(/\*\*(.+?)\*\*/g, '<b>$1</b>').replace(/`(.+?)`/g, '<code>$1</code>');
  let html = '<div>' + fmt(main) + '</div>';
  if (example) html += '<div class="tip-ex">' + fmt(example) + '</div>';
  return html;
}

function tipIcon(text) {
  return '<span class="tip-i" tabindex="0" role="button" aria-label="Подробнее" data-tip="' + esc(text) + '">!</span>';
}

const TIP = { pinned: null, shownFor: null };

function showTip(icon) {
  const box = $('tipBox');
  box.innerHTML = tipHtml(icon.getAttribute('data-tip') || '');
  box.hidden = false;
  TIP.shownFor = icon;
  placeTip(icon, box);
}

function placeTip(icon, box) {
  const r = icon.getBoundingClientRect();
  box.style.left = '0px';
  box.style.top = '0px';
  const w = box.offsetWidth;
  const h = box.offsetHeight;
  const vw = document.documentElement.clientWidth;
  const vh = window.innerHeight;
  let left = r.left + r.width / 2 - w / 2;
  left = Math.max(8, Math.min(left, vw - w - 8));
  let top = r.bottom + 9;
  if (top + h > vh - 8) top = r.top - 9 - h;
  top = Math.max(8, Math.min(top, vh - h - 8));
  box.style.left = Math.round(left) + 'px';
  box.style.top = Math.round(top) + 'px';
}

function hideTip() {
  $('tipBox').hidden = true;
  TIP.pinned = null;
  TIP.shownFor = null;
}

function setupTips() {
  document.addEventListener('mouseover', (e) => {
    const icon = e.target.closest && e.target.closest('.tip-i');
    if (icon && !TIP.pinned) showTip(icon);
  });
  document.addEventListener('mouseout', (e) => {
    const icon = e.target.closest && e.target.closest('.tip-i');
    if (icon && !TIP.pinned && !icon.contains(e.relatedTarget)) hideTip();
  });
  document.addEventListener('click', (e) => {
    const icon = e.target.closest && e.target.closest('.tip-i');
    if (icon) {
      e.preventDefault();
      e.stopPropagation();
      togglePin(icon);
      return;
    }
    if (TIP.pinned && !e.target.closest('#tipBox')) hideTip();
  }, true);
  document.addEventListener('keydown', (e) => {
    const icon = e.target.closest && e.target.closest('.tip-i');
    if (icon && (e.key === 'Enter' || e.key === ' ')) {
      e.preventDefault();
      e.stopPropagation();
      togglePin(icon);
    } else if (e.key === 'Escape' && !$('tipBox').hidden) {
      hideTip();
      e.stopPropagation();
    }
  }, true);
  document.addEventListener('focusin', (e) => {
    if (e.target.classList && e.target.classList.contains('tip-i') && !TIP.pinned) showTip(e.target);
  });
  document.addEventListener('focusout', (e) => {
    if (e.target.classList && e.target.classList.contains('tip-i') && !TIP.pinned) hideTip();
  });
  window.addEventListener('resize', () => { if (TIP.shownFor) placeTip(TIP.shownFor, $('tipBox')); });
}

function togglePin(icon) {
  if (TIP.pinned === icon) { hideTip(); return; }
  showTip(icon);
  TIP.pinned = icon;
}


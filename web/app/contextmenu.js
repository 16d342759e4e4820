/* ============================== context menu ============================== */

// items: {text, run}. opener, when given, is the control that opened the menu: it shows the menu
// as expanded and gets the focus back when the menu closes. The entries take the focus at once and
// are walked with the arrow keys, Home and End.
const CTX = { opener: null, key: null };

function openCtxMenu(x, y, items, opener) {
  closeCtxMenu(false);
  const menu = $('ctxMenu');
  menu.innerHTML = items.map((it, i) => '<button type="button" role="menuitem" tabindex="-1" data-i="' + i + '">' + esc(it.text) + '</button>').join('');
  menu.hidden = false;
  menu.style.left = '0px';
  menu.style.top = '0px';
  const w = menu.offsetWidth;
  const h = menu.offsetHeight;
  const vw = document.documentElement.clientWidth;
  const vh = window.innerHeight;
  menu.style.left = Math.max(6, Math.min(x, vw - w - 6)) + 'px';
  menu.style.top = Math.max(6, Math.min(y, vh - h - 6)) + 'px';
  menu.querySelectorAll('button').forEach((b) => {
    b.onclick = () => { closeCtxMenu(true); items[Number(b.dataset.i)].run(); };
  });
  CTX.opener = opener || null;
  CTX.key = focusKey(CTX.opener);
  if (CTX.opener) CTX.opener.setAttribute('aria-expanded', 'true');
  const first = menu.querySelector('button');
  if (first) first.focus();
}

// back: give the focus to the control that opened the menu.
function closeCtxMenu(back) {
  const menu = $('ctxMenu');
  if (menu.hidden) return;
  menu.hidden = true;
  const opener = CTX.opener;
  CTX.opener = null;
  if (!opener) return;
  opener.setAttribute('aria-expanded', 'false');
  if (back) focusBack(opener, CTX.key);
}

function onCtxMenuKey(e) {
  const menu = $('ctxMenu');
  if (menu.hidden) return;
  const items = [...menu.querySelectorAll('button')];
  const at = items.indexOf(document.activeElement);
  const go = (i) => { e.preventDefault(); items[(i + items.length) % items.length].focus(); };
  if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); closeCtxMenu(true); }
  else if (e.key === 'Tab') closeCtxMenu(true);
  else if (e.key === 'ArrowDown') go(at + 1);
  else if (e.key === 'ArrowUp') go(at < 0 ? items.length - 1 : at - 1);
  else if (e.key === 'Home') go(0);
  else if (e.key === 'End') go(items.length - 1);
}

function setupCtxMenu() {
  document.addEventListener('mousedown', (e) => { if (!e.target.closest('#ctxMenu')) closeCtxMenu(false); });
  window.addEventListener('scroll', () => closeCtxMenu(false), true);
  window.addEventListener('resize', () => closeCtxMenu(false));
  document.addEventListener('keydown', onCtxMenuKey, true);
}

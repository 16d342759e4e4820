/* ============================== context menu ============================== */

function openCtxMenu(x, y, items) {
  const menu = $('ctxMenu');
  menu.innerHTML = items.map((it, i) => '<button type="button" data-i="' + i + '">' + esc(it.text) + '</button>').join('');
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
    b.onclick = () => { closeCtxMenu(); items[Number(b.dataset.i)].run(); };
  });
}

function closeCtxMenu() { $('ctxMenu').hidden = true; }

function setupCtxMenu() {
  document.addEventListener('mousedown', (e) => { if (!e.target.closest('#ctxMenu')) closeCtxMenu(); });
  window.addEventListener('scroll', closeCtxMenu, true);
  window.addEventListener('resize', closeCtxMenu);
  document.addEventListener('keydown', (e) => { if (e.key === 'Escape') closeCtxMenu(); });
}


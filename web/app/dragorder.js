/* ============================== drag ordering ============================== */

// Reordering by drag and drop inside one container. itemSel names the movable children; onDrop
// gets the container after the drop. A drag never starts on a control; with a handle selector it
// starts only on the handle, so the rest of the item keeps its text selectable. Containers that
// outlive a redraw are wired once; their items are wired on every drawing.
const DRAG = { el: null, container: null, downOn: null };

function makeSortable(container, itemSel, onDrop, handle) {
  container._sort = { itemSel, onDrop, handle };
  if (!container._sortWired) wireSortContainer(container);
  container.querySelectorAll(itemSel).forEach((item) => {
    if (item.parentElement !== container) return;
    item.draggable = !handle;
    item.addEventListener('dragstart', (e) => {
      if (e.target !== item) return;
      const origin = DRAG.downOn;
      const ctl = origin && origin.closest && origin.closest(CONTROL_SEL);
      if (ctl && item.contains(ctl)) { e.preventDefault(); return; }
      e.stopPropagation();
      DRAG.el = item;
      DRAG.container = container;
      e.dataTransfer.effectAllowed = 'move';
      try { e.dataTransfer.setData('text/plain', item.dataset.id || ''); } catch (err) { /* some browsers refuse */ }
      setTimeout(() => item.classList.add('dragging'), 0);
    });
    item.addEventListener('dragend', (e) => {
      if (DRAG.el !== item) return;
      e.stopPropagation();
      item.classList.remove('dragging');
      if (container._sort.handle) item.draggable = false;
      DRAG.el = null;
      DRAG.container = null;
      container._sort.onDrop(container);
    });
  });
}

function wireSortContainer(container) {
  container._sortWired = true;
  container.addEventListener('pointerdown', (e) => {
    DRAG.downOn = e.target;
    const { itemSel, handle } = container._sort;
    const item = handle && e.target.closest && e.target.closest(itemSel);
    if (item && item.parentElement === container) item.draggable = !!e.target.closest(handle);
  }, true);
  container.addEventListener('dragover', (e) => {
    if (!DRAG.el || DRAG.container !== container) return;
    e.preventDefault();
    e.stopPropagation();
    e.dataTransfer.dropEffect = 'move';
    const others = [...container.querySelectorAll(container._sort.itemSel)].filter((x) => x !== DRAG.el && x.parentElement === container);
    const before = others.find((x) => { const r = x.getBoundingClientRect(); return r.top + r.height / 2 > e.clientY; });
    if (before) {
      if (DRAG.el.nextElementSibling !== before) container.insertBefore(DRAG.el, before);
    } else if (container.lastElementChild !== DRAG.el) {
      container.appendChild(DRAG.el);
    }
  });
  container.addEventListener('drop', (e) => {
    if (DRAG.el && DRAG.container === container) { e.preventDefault(); e.stopPropagation(); }
  });
}

async function sendOrder(url, ids) {
  try {
    await api('PUT', url, { ids });
  } catch (e) {
    toast('Не удалось сохранить порядок: ' + errText(e), 'err');
  }
}


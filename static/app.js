// Tarnwell pages: filter, sort, keyboard moves and totals for the library and
// the image browser, and the disc's cover and description on the browser.
// The pages work without it; it only adds to what the server rendered.
'use strict';
(() => {
  const $ = (s, r = document) => r.querySelector(s);
  const $$ = (s, r = document) => Array.from(r.querySelectorAll(s));
  const main = $('main');
  const list = $('.items');
  const isGrid = list && list.tagName === 'UL';
  // The table's rows come in groups (one <tbody> each) so that groups out of
  // sight are not rendered; the groups keep their sizes through a sort.
  const groups = list ? (isGrid ? [list] : Array.from(list.tBodies)) : [];
  const body = groups[0];
  const form = $('.tools');
  const input = form && form.q;
  const summary = $('.summary');
  const empty = $('.empty.none');

  // The sticky header's height, for scroll padding and the table's own sticky head.
  const head = $('.top');
  const setHead = () => document.documentElement.style.setProperty('--head', head.offsetHeight + 'px');
  if (head) { setHead(); new ResizeObserver(setHead).observe(head); }

  // The skip link names this page; with a <base> the browser would load it anew.
  const skip = $('.skip');
  if (skip) skip.addEventListener('click', (e) => { e.preventDefault(); main.focus(); main.scrollIntoView(); });

  const units = 'KMGTPE';
  const size = (n) => {
    if (n < 1024) return n + ' B';
    let k = -1;
    while (n >= 1024 && k < 5) { n /= 1024; k++; }
    return (n >= 100 ? Math.round(n) : n.toFixed(1)) + ' ' + units[k] + 'B';
  };
  const count = (n, one, many) => n.toLocaleString('en') + ' ' + (n === 1 ? one : many);

  // One record per item, in the server's order, which is the default order.
  const items = groups.flatMap((g) => Array.from(g.children)).map((el, i) => {
    const link = el.querySelector('a');
    const sizeAt = isGrid ? el : el.children[1];
    return {
      el, i, link,
      dir: isGrid ? el.classList.contains('folder') : el.classList.contains('d'),
      name: link.querySelector('.name') ? link.querySelector('.name').textContent : link.textContent,
      size: Number(sizeAt.dataset.s) || 0,
      time: isGrid ? Number(el.dataset.t) : el.children[2].textContent,
    };
  });
  for (const it of items) it.key = it.name.toLowerCase();
  const sizes = groups.map((g) => g.children.length);
  // Each group's stand-in height while out of sight is that of its shown
  // rows; a group with none is hidden. A filter that widens would lay out, in
  // one go, every group that was in sight before: the groups that will be out
  // of sight are kept skipped ("far") for that frame.
  let rowHeight = 0;
  const groupsTop = () => (isGrid || !rowHeight ? 0 : groups[0].getBoundingClientRect().top);
  const fitGroups = (top) => {
    if (isGrid || !rowHeight) return;
    let y = top;
    const from = -innerHeight / 2, to = 1.5 * innerHeight;
    for (const g of groups) {
      let n = 0;
      for (const r of g.children) if (!r.hidden) n++;
      const h = n * rowHeight;
      g.classList.toggle('far', y + h < from || y > to);
      y += h;
      if (g.style.containIntrinsicSize !== `0 ${h}px`) g.style.containIntrinsicSize = `0 ${h}px`;
      if (g.hidden !== (n === 0)) g.hidden = n === 0;
    }
    requestAnimationFrame(() => requestAnimationFrame(() => { for (const g of groups) g.classList.remove('far'); }));
  };
  if (!isGrid && items.length) {
    rowHeight = items[0].el.getBoundingClientRect().height;
    fitGroups(groupsTop());
  }

  const showTotals = () => {
    if (!summary || !items.length) return;
    let dirs = 0, files = 0, bytes = 0;
    for (const it of items) {
      if (it.el.hidden) continue;
      if (it.dir) dirs++; else { files++; bytes += it.size; }
    }
    const parts = [count(files, isGrid ? 'image' : 'file', isGrid ? 'images' : 'files')];
    if (dirs) parts.unshift(count(dirs, 'folder', 'folders'));
    if (files) parts.push(size(bytes));
    const shown = dirs + files;
    summary.textContent = parts.join(' · ') + (shown < items.length ? ` (${shown.toLocaleString('en')} of ${items.length.toLocaleString('en')} shown)` : '');
  };

  const remember = (name, value) => {
    const u = new URL(location.href);
    if (value) u.searchParams.set(name, value); else u.searchParams.delete(name);
    history.replaceState(history.state, '', u);
  };

  const filter = () => {
    const top = groupsTop(); // before any change, while layout is clean
    const q = input.value.trim().toLowerCase();
    let shown = 0;
    for (const it of items) {
      const hide = q !== '' && !it.key.includes(q);
      if (it.el.hidden !== hide) it.el.hidden = hide;
      if (!hide) shown++;
    }
    if (empty) empty.hidden = shown > 0;
    fitGroups(top);
    showTotals();
  };

  // Sorting keeps folders first; ties keep the server's order.
  let order = { key: '', desc: false };
  const sort = (key, desc) => {
    order = { key, desc };
    const sign = desc ? -1 : 1;
    const cmp = (a, b) => {
      if (a.dir !== b.dir) return a.dir ? -1 : 1;
      if (key && a[key] !== b[key]) return (a[key] < b[key] ? -1 : 1) * sign;
      return key ? a.i - b.i : (a.i - b.i) * sign;
    };
    const top = groupsTop();
    const sorted = items.slice().sort(cmp).map((it) => it.el);
    let at = 0;
    groups.forEach((g, i) => { g.append(...sorted.slice(at, at + sizes[i])); at += sizes[i]; });
    fitGroups(top);
    for (const th of $$('th[data-key]')) {
      if (th.dataset.key === key) th.setAttribute('aria-sort', desc ? 'descending' : 'ascending');
      else th.removeAttribute('aria-sort');
    }
    remember('sort', key ? key + (desc ? '' : '-asc') : (desc ? 'name-desc' : ''));
  };
  const parseSort = (v) => {
    if (!v) return ['', false];
    const [k, dir] = v.split('-');
    if (k === 'name') return ['', dir === 'desc'];
    return ['size', 'time'].includes(k) ? [k, dir !== 'asc'] : ['', false];
  };

  if (form && body) {
    form.hidden = false;
    form.addEventListener('submit', (e) => e.preventDefault());
    const params = new URLSearchParams(location.search);
    input.value = params.get('q') || '';
    input.addEventListener('input', () => { filter(); remember('q', input.value); });
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Escape' && input.value) { input.value = ''; filter(); remember('q', ''); e.stopPropagation(); }
    });
    const select = form.sort;
    if (select) select.addEventListener('change', () => sort(select.value, select.value !== ''));
    for (const th of $$('th[data-key]')) {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = th.textContent;
      b.title = 'Sort by ' + th.textContent.toLowerCase();
      th.textContent = '';
      th.append(b);
      b.addEventListener('click', () => {
        const key = th.dataset.key;
        sort(key, order.key === key ? !order.desc : key !== '');
      });
    }
    const [k, d] = parseSort(params.get('sort'));
    if (k || d) {
      sort(k, d);
      if (select && k) select.value = k;
    }
    if (input.value) filter(); else showTotals();
  } else {
    showTotals();
  }

  // Keys: "/" to the filter, j/k and arrows between items, Backspace or u up a level.
  const visible = () => items.filter((it) => !it.el.hidden);
  const columns = () => {
    const v = visible();
    if (!isGrid || !v.length) return 1;
    const y = v[0].el.offsetTop;
    let n = 0;
    while (n < v.length && v[n].el.offsetTop === y) n++;
    return n;
  };
  const move = (step) => {
    const v = visible();
    if (!v.length) return;
    const at = v.findIndex((it) => it.el.contains(document.activeElement));
    const next = at < 0 ? (step > 0 ? 0 : v.length - 1) : Math.min(v.length - 1, Math.max(0, at + step));
    v[next].link.focus();
  };
  const up = () => {
    const crumbs = $$('.crumbs a');
    const here = crumbs.findIndex((a) => a.hasAttribute('aria-current'));
    const i = here < 0 ? crumbs.length - 2 : here - 1;
    if (i >= 0) location.href = crumbs[i].href;
  };
  document.addEventListener('keydown', (e) => {
    if (e.defaultPrevented || e.ctrlKey || e.metaKey || e.altKey) return;
    const t = e.target;
    if (t.closest && t.closest('input, select, textarea, [contenteditable]')) return;
    let step = 0;
    switch (e.key) {
      case '/': if (input && !form.hidden) { e.preventDefault(); input.focus(); input.select(); } return;
      case 'Backspace': case 'u': e.preventDefault(); up(); return;
      case 'j': step = 1; break;
      case 'k': step = -1; break;
      case 'ArrowDown': step = isGrid ? columns() : 1; break;
      case 'ArrowUp': step = isGrid ? -columns() : -1; break;
      case 'ArrowRight': step = isGrid ? 1 : 0; break;
      case 'ArrowLeft': step = isGrid ? -1 : 0; break;
      default: return;
    }
    if (!step || !items.length) return;
    if (t.closest && t.closest('summary, button') && !t.closest('.items')) return;
    e.preventDefault();
    move(step);
  });

  // The disc's cover and description lie beside the image in the library;
  // the folder's listing under /raw/ says which of them exist.
  const disc = $('.context[data-dir]');
  if (disc && disc.dataset.stem) {
    const { dir, stem, title } = disc.dataset;
    fetch(dir).then((r) => (r.ok ? r.text() : '')).then((html) => {
      const names = new Set($$('a', new DOMParser().parseFromString(html, 'text/html')).map((a) => a.textContent));
      const url = (n) => dir + encodeURIComponent(n);
      const cover = ['.png', '.jpg', '.jpeg'].map((x) => stem + x).find((n) => names.has(n));
      if (cover) {
        const img = document.createElement('img');
        img.className = 'cover';
        img.src = url(cover);
        img.alt = 'Cover of ' + title;
        disc.prepend(img);
      }
      if (!names.has(stem + '.txt')) return;
      return fetch(url(stem + '.txt')).then((r) => (r.ok ? r.text() : '')).then((text) => {
        if (!text.trim()) return;
        const d = document.createElement('details');
        const s = document.createElement('summary');
        const p = document.createElement('p');
        s.textContent = 'About this disc';
        p.textContent = text.trim();
        d.append(s, p);
        const lines = text.trim().split('\n');
        if (lines.length <= 3 && text.length < 240) d.open = true;
        $('.about', disc).append(d);
      });
    }).catch(() => {});
  }
})();

// Tarnwell pages: filter, find below, sort, keyboard moves and totals for the
// library and the image browser; on the browser also the disc's cover and
// description and a folder as .zip. The pages work without it; it only adds
// to what the server rendered. Names and texts from the library go into the
// page as text (textContent, attributes), never as markup.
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
  const enc = encodeURIComponent;
  const enc2 = (s) => enc(enc(s));
  const el = (tag, props = {}, ...kids) => {
    const e = Object.assign(document.createElement(tag), props);
    e.append(...kids);
    return e;
  };

  // The sticky header's height, for scroll padding and the table's own sticky head.
  const head = $('.top');
  const setHead = () => document.documentElement.style.setProperty('--head', head.offsetHeight + 'px');
  if (head) { setHead(); new ResizeObserver(setHead).observe(head); }

  // The skip link names this page; with a <base> the browser would load it anew.
  const skip = $('.skip');
  if (skip) skip.addEventListener('click', (e) => { e.preventDefault(); main.focus(); main.scrollIntoView(); });

  // Sizes as the server writes them: units of 1024 picked on the whole
  // quotient, one decimal, a half to the even tenth; in whole numbers, so a
  // total of many files rounds exactly as one file of that size would.
  const units = 'KMGTPE';
  const size = (v) => {
    const n = BigInt(v);
    if (n < 1024n) return n + ' B';
    let q = n / 1024n, d = 1024n, k = 0;
    while (q >= 1024n) { q /= 1024n; d *= 1024n; k++; }
    let tenths = (n * 10n) / d;
    const rest = ((n * 10n) % d) * 2n;
    if (rest > d || (rest === d && tenths % 2n === 1n)) tenths++;
    return `${tenths / 10n}.${tenths % 10n} ${units[k]}B`;
  };
  const count = (n, one, many) => n.toLocaleString('en') + ' ' + (n === 1 ? one : many);

  // Matching for the filter and for find: every word, in any letter case.
  const wordsOf = (q) => q.toLowerCase().split(/\s+/).filter(Boolean);
  const matches = (words, key) => words.every((w) => key.includes(w));

  // One record per item, in the server's order, which is the default order.
  const items = groups.flatMap((g) => Array.from(g.children)).map((e, i) => {
    const link = e.querySelector('a');
    const sizeAt = isGrid ? e : e.children[1];
    return {
      el: e, i, link,
      dir: isGrid ? e.classList.contains('folder') : e.classList.contains('d'),
      name: link.querySelector('.name') ? link.querySelector('.name').textContent : link.textContent,
      size: BigInt(sizeAt.dataset.s || 0),
      time: isGrid ? Number(e.dataset.t) : e.children[2].textContent,
    };
  });
  const itemOf = new Map(items.map((it) => [it.el, it]));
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

  // The list is one Tab stop: only the current item's link is in the Tab
  // order, the arrows and j/k move between items, Tab leaves the list.
  let current = null;
  const setCurrent = (it) => {
    if (current === it) return;
    if (current) current.link.tabIndex = -1;
    current = it;
    if (it) it.link.tabIndex = 0;
  };
  for (const it of items) for (const c of it.el.querySelectorAll('a, summary, button')) c.tabIndex = -1;
  setCurrent(items[0] || null);
  if (list) {
    list.addEventListener('focusin', (e) => {
      const it = itemOf.get(e.target.closest('.items > li, .items tr'));
      if (it) setCurrent(it);
    });
  }

  const showTotals = () => {
    if (!summary || !items.length) return;
    let dirs = 0, files = 0, bytes = 0n;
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

  const visible = () => items.filter((it) => !it.el.hidden);
  let fitNames = () => {};
  const filter = () => {
    const top = groupsTop(); // before any change, while layout is clean
    const words = wordsOf(input.value);
    let shown = 0;
    for (const it of items) {
      const hide = words.length > 0 && !matches(words, it.key);
      if (it.el.hidden !== hide) it.el.hidden = hide;
      if (!hide) shown++;
    }
    if (empty) empty.hidden = shown > 0;
    if (!current || current.el.hidden) setCurrent(visible()[0] || current);
    fitGroups(top);
    showTotals();
    if (isGrid) requestAnimationFrame(() => fitNames());
  };

  // Sorting keeps folders first; ties keep the server's order. The order in
  // force is in the address as ?sort= and goes along on the links to the
  // folders of the same kind of page.
  let order = { key: '', desc: false };
  const sortValue = (key, desc) => (key ? key + (desc ? '' : '-asc') : (desc ? 'name-desc' : ''));
  const carried = () => (isGrid ? $$('.card.folder .tile, .crumbs a, .found a.folder')
    : $$('.items tr.d td:first-child a, .crumbs a[href^="/browse/"], .found a.folder'));
  const carry = (a) => {
    const u = new URL(a.href);
    const v = sortValue(order.key, order.desc);
    if (v) u.searchParams.set('sort', v); else u.searchParams.delete('sort');
    a.setAttribute('href', u.pathname + u.search);
  };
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
    const select = form && form.sort;
    if (select) select.value = sortValue(key, desc);
    remember('sort', sortValue(key, desc));
    for (const a of carried()) carry(a);
  };
  const parseSort = (v) => {
    if (!v) return ['', false];
    const [k, dir] = v.split('-');
    if (k === 'name') return ['', dir === 'desc'];
    return ['size', 'time'].includes(k) ? [k, dir !== 'asc'] : ['', false];
  };

  // Find below: the folders under this one, a few listings at a time, from
  // the library's plain folder listings (/raw/) or, inside an image, from
  // its folder pages (/browse/).
  const unescapeHtml = (s) => s.replace(/&(#x[0-9a-f]+|#\d+|amp|lt|gt|quot|apos);/gi, (m, e) => {
    if (e[0] === '#') return String.fromCodePoint(e[1] === 'x' || e[1] === 'X' ? parseInt(e.slice(2), 16) : Number(e.slice(1)));
    return { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" }[e.toLowerCase()];
  });
  const failure = async (r) => new Error(`${r.status} ${(await r.text().catch(() => '')).trim() || r.statusText}`.trim());

  // A library folder as its /raw/ listing has it: folders end in "/", images
  // in ".iso" in any case. A folder that holds an index.html shows that page
  // in place of its listing, so it cannot be looked into.
  const rawHead = '<!doctype html>\n<meta name="viewport" content="width=device-width">\n<pre>\n';
  const readLibraryFolder = async (f, signal) => {
    const r = await fetch(f.url, { signal });
    if (!r.ok) throw await failure(r);
    const html = await r.text();
    if (!html.startsWith(rawHead)) throw new Error('its listing is replaced by an index.html');
    const dirs = [], files = [];
    for (const m of html.matchAll(/<a href="[^"]*">([^<]*)<\/a>/g)) {
      const name = unescapeHtml(m[1]);
      if (name.endsWith('/')) {
        const n = name.slice(0, -1), segs = [...f.segs, n];
        dirs.push({ name: n, segs, dir: true, url: f.url + enc(n) + '/', href: '/' + segs.map(enc).join('/') + '/' });
      } else if (/\.iso$/iu.test(name)) {
        const segs = [...f.segs, name];
        files.push({ name, segs, href: '/browse/' + segs.map(enc2).join('/') });
      }
    }
    return { dirs, files };
  };

  // A folder inside an image as its /browse/ page lists it: folder rows link
  // to their pages, file rows by their name under the page's <base>.
  const rowPattern = /<tr( class="d")?><td><a href="([^"]*)">([^<]*)<\/a><td data-s="(-?\d+)">[^<]*<td>([^<]*)/g;
  const when = (t) => {
    const m = /^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d)$/.exec(t);
    return m ? new Date(+m[1], m[2] - 1, +m[3], +m[4], +m[5]) : undefined;
  };
  const readImageFolder = async (f, signal) => {
    const r = await fetch(f.url, { signal });
    if (!r.ok) throw await failure(r);
    const html = await r.text();
    const b = /<base href="([^"]*)">/.exec(html);
    if (!b) throw new Error('not a folder page');
    const fileBase = new URL(unescapeHtml(b[1]), location.origin);
    const dirs = [], files = [];
    for (const m of html.matchAll(rowPattern)) {
      const name = unescapeHtml(m[3]), segs = [...f.segs, name], href = unescapeHtml(m[2]);
      if (m[1]) dirs.push({ name, segs, dir: true, url: href, href, date: when(m[5]) });
      else files.push({ name, segs, href: new URL(href, fileBase).pathname, size: BigInt(m[4]), date: when(m[5]) });
    }
    return { dirs, files };
  };
  const readFolder = isGrid ? readLibraryFolder : readImageFolder;
  // This folder: its names from the trail, its listing at the page's <base>
  // (library) or at this very address (image).
  const here = () => (isGrid
    ? { segs: $$('.crumbs .lv a').slice(1).map((a) => a.textContent), url: document.baseURI.replace(/[?#].*$/, '') }
    : { segs: [], url: location.pathname });

  // Walks the folders below `root`, at most `limit` listings in flight;
  // `seen` gets each folder's listing, or the error that stopped it.
  const walk = (root, seen, signal, limit = 4) => new Promise((done) => {
    const queue = [root];
    let running = 0;
    const next = () => {
      while (!signal.aborted && running < limit && queue.length) {
        const f = queue.shift();
        running++;
        readFolder(f, signal).then((r) => { if (!signal.aborted) { queue.push(...r.dirs); seen(f, r, null); } },
          (e) => { if (!signal.aborted) seen(f, null, e); })
          .finally(() => { running--; if (!running && (signal.aborted || !queue.length)) done(); else next(); });
      }
    };
    next();
  });

  // A short list moved through with the arrows and j/k, one Tab stop.
  const rove = (container, pick) => {
    container.addEventListener('focusin', (e) => {
      const links = pick();
      if (links.includes(e.target)) for (const a of links) a.tabIndex = a === e.target ? 0 : -1;
    });
    container.addEventListener('keydown', (e) => {
      if (e.ctrlKey || e.metaKey || e.altKey) return;
      const step = { ArrowDown: 1, j: 1, ArrowUp: -1, k: -1, Home: -Infinity, End: Infinity }[e.key];
      const links = pick();
      const at = links.indexOf(document.activeElement);
      if (!step || at < 0) return;
      e.preventDefault();
      e.stopPropagation();
      links[Math.max(0, Math.min(links.length - 1, at + step))].focus();
    });
  };

  const maxShown = 1000;
  const finder = (() => {
    if (!form || !input || !$('.below', form)) return null;
    const title = el('h2', { textContent: 'Found below this folder' });
    const status = el('p', { className: 'status' });
    status.setAttribute('role', 'status');
    const stopButton = el('button', { type: 'button', className: 'stop', textContent: 'Stop' });
    const closeButton = el('button', { type: 'button', className: 'close', textContent: 'Close' });
    const found = el('ol', { className: 'found-list' });
    const errors = el('ul', { className: 'errors' });
    const box = el('section', { className: 'found', hidden: true },
      el('div', { className: 'found-head' }, title, status, stopButton, closeButton), found, errors);
    box.setAttribute('aria-labelledby', (title.id = 'found-title'));
    (list || $('.empty') || main.lastChild).before(box);
    rove(found, () => $$('a', found));

    let run = null, st = null, queued = [], painting = false;
    const where = (segs) => (segs.length > 1 ? segs.slice(0, -1).join(' / ') : 'this folder');
    const say = () => {
      const looked = count(st.folders, 'folder', 'folders') + ' looked at';
      const hits = st.found ? count(st.found, 'match', 'matches') : 'nothing found';
      const cut = st.found > maxShown ? ` (the first ${maxShown.toLocaleString('en')} shown)` : '';
      const state = box.dataset.state;
      status.textContent = (state === 'running' ? 'Looking… ' : state === 'stopped' ? 'Stopped: ' : '') + `${looked} · ${hits}${cut}`;
      stopButton.hidden = state !== 'running';
    };
    const paint = () => {
      painting = false;
      const first = !found.firstChild;
      for (const m of queued.splice(0)) {
        const kind = m.dir ? 'i-folder' : isGrid ? 'i-disc' : 'i-file';
        const a = el('a', { href: m.href, className: m.dir ? 'folder' : 'file', tabIndex: -1 },
          el('span', { className: 'ico ' + kind, ariaHidden: 'true' }), el('span', { className: 'nm', textContent: m.name }));
        if (m.dir) carry(a);
        found.append(el('li', {}, a, el('span', { className: 'in', textContent: 'in ' + where(m.segs) })));
      }
      if (first && found.firstChild) found.querySelector('a').tabIndex = 0;
      for (const f of st.failed.splice(0)) errors.append(el('li', { textContent: `Could not look into ${f.segs.join(' / ') || 'this folder'}: ${f.why}` }));
      say();
    };
    const later = () => { if (!painting) { painting = true; requestAnimationFrame(paint); } };
    const stop = () => {
      if (!run) return;
      run.abort();
      run = null;
      box.dataset.state = 'stopped';
      later();
    };
    const close = () => { stop(); box.hidden = true; remember('find', ''); };
    const start = (q) => {
      stop();
      const words = wordsOf(q);
      if (!words.length) { close(); return; }
      const ctl = new AbortController();
      run = ctl;
      st = { folders: 0, found: 0, failed: [] };
      queued = [];
      found.textContent = '';
      errors.textContent = '';
      box.hidden = false;
      box.dataset.state = 'running';
      remember('find', q);
      say();
      walk(here(), (f, r, e) => {
        st.folders++;
        if (e) st.failed.push({ segs: f.segs, why: e.message });
        else {
          for (const m of [...r.dirs, ...r.files]) {
            if (!matches(words, m.name.toLowerCase())) continue;
            if (st.found++ < maxShown) queued.push(m);
          }
        }
        later();
      }, ctl.signal).then(() => {
        if (run !== ctl) return;
        run = null;
        box.dataset.state = 'done';
        later();
      });
    };
    stopButton.addEventListener('click', stop);
    closeButton.addEventListener('click', () => { close(); input.focus(); });
    return { start, close, box };
  })();

  if (form && body) {
    form.hidden = false;
    form.addEventListener('submit', (e) => { e.preventDefault(); if (finder) finder.start(input.value); });
    const params = new URLSearchParams(location.search);
    input.value = params.get('find') || params.get('q') || '';
    input.addEventListener('input', () => {
      filter();
      remember('q', input.value);
      if (finder && !finder.box.hidden) finder.close();
    });
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') {
        e.stopPropagation();
        e.preventDefault();
        if (input.value) { input.value = ''; filter(); remember('q', ''); if (finder) finder.close(); }
        else main.focus({ preventScroll: true }); // out of the box, so that the next j moves in the list
      } else if (e.key === 'ArrowDown' && !e.altKey) {
        const first = visible()[0];
        if (first) { e.preventDefault(); setCurrent(first); first.link.focus(); }
      }
    });
    const select = form.sort;
    if (select) select.addEventListener('change', () => sort(...parseSort(select.value)));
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
    if (k || d) sort(k, d);
    if (input.value) filter(); else showTotals();
    if (finder && params.get('find')) finder.start(params.get('find'));
  } else {
    showTotals();
  }

  // Keys: "/" to the filter, j/k and arrows between items, Home and End,
  // Backspace or u up a level; in a row of the table ← and → between its links.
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
    setCurrent(v[next]);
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
    const inList = t.closest && list && list.contains(t);
    let step = 0;
    switch (e.key) {
      case '/': if (input && !form.hidden) { e.preventDefault(); input.focus(); input.select(); } return;
      case 'Backspace': case 'u': e.preventDefault(); up(); return;
      case 'j': step = 1; break;
      case 'k': step = -1; break;
      case 'ArrowDown': step = isGrid ? columns() : 1; break;
      case 'ArrowUp': step = isGrid ? -columns() : -1; break;
      case 'ArrowRight': case 'ArrowLeft':
        if (!isGrid) {
          const row = inList && t.closest('tr');
          const links = row ? $$('a', row) : [];
          if (links.length > 1) { e.preventDefault(); links[e.key === 'ArrowRight' ? links.length - 1 : 0].focus(); }
          return;
        }
        step = e.key === 'ArrowRight' ? 1 : -1;
        break;
      case 'Home': if (inList) step = -Infinity; break;
      case 'End': if (inList) step = Infinity; break;
      default: return;
    }
    if (!step || !items.length) return;
    if (t.closest && t.closest('summary, button') && !t.closest('.items')) return;
    e.preventDefault();
    move(step);
  });

  // Covers: only those in view (and half a screen below) are fetched.
  const covers = $$('img[data-src]');
  if (covers.length) {
    const io = new IntersectionObserver((seen) => {
      for (const s of seen) {
        if (!s.isIntersecting) continue;
        s.target.src = s.target.dataset.src;
        s.target.removeAttribute('data-src');
        io.unobserve(s.target);
      }
    }, { rootMargin: '0px 0px 50% 0px' });
    for (const c of covers) io.observe(c);
  }

  // A card's name longer than its three lines keeps its end: the start is cut
  // with "…" after two lines and the end takes the third, whole. The text
  // stays the whole name (for screen readers and search); focus shows it all.
  const names = isGrid ? $$('.card .name') : [];
  const fullName = new Map(names.map((n) => [n, n.textContent]));
  const measure = document.createElement('canvas').getContext('2d');
  const graphemes = typeof Intl.Segmenter === 'function' ? new Intl.Segmenter('en', { granularity: 'grapheme' }) : null;
  const tailOf = (text, room) => {
    const parts = graphemes ? Array.from(graphemes.segment(text), (s) => s.segment) : Array.from(text);
    let tail = '';
    for (let i = parts.length - 1; i > 0; i--) {
      const t = parts[i] + tail;
      if (measure.measureText(t).width > room) break;
      tail = t;
    }
    const space = tail.indexOf(' ');
    return space >= 0 && space < tail.length / 2 ? tail.slice(space + 1) : tail;
  };
  // Each name is fitted again when its width changes, and when it is shown
  // again after the filter hid it.
  const fitted = new Map();
  fitNames = () => {
    const todo = names.filter((n) => !n.closest('[hidden]') && fitted.get(n) !== n.clientWidth);
    if (!todo.length) return;
    for (const n of todo) if (n.classList.contains('split')) { n.classList.remove('split'); n.textContent = fullName.get(n); }
    const over = todo.filter((n) => n.scrollHeight > n.clientHeight + 1);
    for (const n of todo) fitted.set(n, n.clientWidth);
    if (!over.length) return;
    measure.font = getComputedStyle(over[0]).font;
    for (const n of over) {
      const text = fullName.get(n);
      const tail = tailOf(text, over[0].clientWidth * 0.92);
      if (!tail || tail === text) continue;
      n.textContent = '';
      n.append(el('span', { className: 'head', textContent: text.slice(0, text.length - tail.length) }),
        el('span', { className: 'tail', textContent: tail }));
      n.classList.add('split');
    }
  };
  if (names.length) {
    fitNames();
    new ResizeObserver(() => requestAnimationFrame(fitNames)).observe(list);
    document.fonts.ready.then(() => { fitted.clear(); fitNames(); });
  }

  // Deep in a long list on a phone, where the header has scrolled away: a
  // way back to the filter.
  if (input && head && !form.hidden) {
    const back = el('button', { type: 'button', className: 'to-top', hidden: true, title: 'Back to the filter' },
      el('span', { ariaHidden: 'true', textContent: '↑' }), el('span', { className: 'vh', textContent: 'Back to the filter' }));
    back.addEventListener('click', () => { scrollTo({ top: 0 }); input.focus({ preventScroll: true }); });
    document.body.append(back);
    new IntersectionObserver(([e]) => { back.hidden = e.isIntersecting; }).observe(head);
  }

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

  // This folder as a .zip: every file below it, fetched from /file/ one after
  // another (a few ahead) and stored without compression. Where the browser
  // lets the page write a file the archive streams to disk; elsewhere it is
  // built in memory, up to memoryLimit, which the page says beforehand.
  const memoryLimit = 2 ** 30;
  // Each write to a file is a call across to the browser: the archive's
  // pieces (a header, a network read) are gathered into a few MiB first.
  const gather = (n = 4 << 20) => {
    let buf = new Uint8Array(n), at = 0;
    return new TransformStream({
      transform(c, out) {
        for (let off = 0; off < c.length;) {
          const k = Math.min(n - at, c.length - off);
          buf.set(c.subarray(off, off + k), at);
          at += k;
          off += k;
          if (at === n) { out.enqueue(buf); buf = new Uint8Array(n); at = 0; }
        }
      },
      flush(out) { if (at) out.enqueue(buf.subarray(0, at)); },
    });
  };
  if (disc && !isGrid && items.length && window.ReadableStream && window.TransformStream) {
    const toDisk = typeof window.showSaveFilePicker === 'function';
    const top = disc.dataset.folder || disc.dataset.stem || disc.dataset.title;
    const go = el('button', { type: 'button', className: 'zip-go' }, el('span', { className: 'ico i-zip', ariaHidden: 'true' }), 'Download this folder as .zip');
    const how = el('span', { className: 'how', id: 'zip-how',
      textContent: toDisk ? 'Stored, not compressed; saved as it downloads to a file you pick.'
        : `Stored, not compressed; this browser builds it in memory first, so at most ${size(memoryLimit)}.` });
    go.setAttribute('aria-describedby', 'zip-how');
    const bar = el('progress', { max: 1, value: 0 });
    bar.setAttribute('aria-label', 'Progress of the .zip');
    const line = el('span', { className: 'zip-status' });
    line.setAttribute('role', 'status');
    const cancel = el('button', { type: 'button', className: 'zip-stop', textContent: 'Cancel' });
    const progress = el('div', { className: 'zip-run', hidden: true }, bar, line, cancel);
    const box = el('div', { className: 'zip' }, el('p', {}, go, ' ', how), progress);
    $('.fetch', disc).after(box);
    let job = null, cancelled = false;
    const set = (state, text, busy) => {
      box.dataset.state = state;
      progress.hidden = false;
      line.textContent = text;
      cancel.hidden = !busy;
      go.disabled = busy;
      if (!busy) bar.hidden = state !== 'done';
    };
    cancel.addEventListener('click', () => { if (job) { cancelled = true; job.abort(); } });
    go.addEventListener('click', async () => {
      if (job) return;
      const ctl = new AbortController();
      job = ctl;
      cancelled = false;
      const signal = ctl.signal;
      const name = top + '.zip';
      try {
        let file = null;
        if (toDisk) {
          try {
            file = await window.showSaveFilePicker({ suggestedName: name, types: [{ description: 'ZIP archive', accept: { 'application/zip': ['.zip'] } }] });
          } catch (e) {
            if (e.name === 'AbortError') return;
            throw e;
          }
        }
        bar.hidden = false;
        bar.removeAttribute('value');
        set('listing', 'Listing the folders…', true);
        const entries = [];
        let failed = '';
        let folders = 0, nfiles = 0, total = 0n;
        await walk({ segs: [], url: location.pathname }, (f, r, e) => {
          folders++;
          if (e) { failed = failed || `could not list ${f.segs.join('/') || top}: ${e.message}`; ctl.abort(); return; }
          for (const d of r.dirs) entries.push(d);
          for (const x of r.files) { entries.push(x); nfiles++; total += x.size; }
          line.textContent = `Listing the folders… ${count(folders, 'folder', 'folders')}, ${count(nfiles, 'file', 'files')}, ${size(total)}`;
        }, signal);
        if (failed) throw new Error(failed);
        if (signal.aborted) throw new DOMException('cancelled', 'AbortError');
        if (!file && total > BigInt(memoryLimit))
          throw new Error(`this folder holds ${size(total)}, over the ${size(memoryLimit)} this browser can build in memory`);
        const { makeZip } = await import('/static/vendor/client-zip/index.js');
        let done = 0, bytes = 0, shown = false;
        const sum = size(total);
        const tell = () => {
          shown = false;
          if (box.dataset.state !== 'zipping') return;
          bar.value = total ? bytes / Number(total) : 1;
          line.textContent = `${done.toLocaleString('en')} of ${count(nfiles, 'file', 'files')} · ${size(bytes)} of ${sum}`;
        };
        const tick = () => { if (!shown) { shown = true; requestAnimationFrame(tell); } };
        const files = entries.filter((x) => !x.dir);
        const ahead = new Map();
        const open = (i) => {
          if (i >= files.length || ahead.has(i)) return;
          const p = fetch(files[i].href, { signal, cache: 'no-store' }).then(async (r) => { if (!r.ok) throw new Error(`${files[i].segs.join('/')}: ${(await failure(r)).message}`); return r; });
          p.catch(() => {});
          ahead.set(i, p);
        };
        async function* inputs() {
          let fi = 0;
          for (const x of entries) {
            if (signal.aborted) throw new DOMException('cancelled', 'AbortError');
            const path = [top, ...x.segs].join('/');
            if (x.dir) { yield { name: path + '/', lastModified: x.date }; continue; }
            for (let k = fi; k < fi + 4; k++) open(k);
            const r = await ahead.get(fi);
            ahead.delete(fi++);
            const counted = r.body.pipeThrough(new TransformStream({ transform(c, out) { bytes += c.byteLength; out.enqueue(c); tick(); } }));
            yield { name: path, lastModified: x.date, input: counted, size: x.size };
            done++;
            tick();
          }
        }
        set('zipping', 'Starting…', true);
        const zip = makeZip(inputs(), { buffersAreUTF8: true });
        if (file) {
          await zip.pipeThrough(gather()).pipeTo(await file.createWritable(), { signal });
        } else {
          const blob = await new Response(zip).blob();
          if (signal.aborted) throw new DOMException('cancelled', 'AbortError');
          const a = el('a', { href: URL.createObjectURL(blob), download: name });
          document.body.append(a);
          a.click();
          a.remove();
          setTimeout(() => URL.revokeObjectURL(a.href), 60000);
        }
        tell();
        bar.value = 1;
        set('done', `${file ? 'Saved' : 'Done:'} ${name}, ${count(nfiles, 'file', 'files')}, ${size(bytes)}`, false);
      } catch (e) {
        if (cancelled) set('cancelled', 'Cancelled; nothing was kept.', false);
        else set('failed', `No .zip: ${e.message}`, false);
        ctl.abort();
      } finally {
        job = null;
      }
    });
  }
})();

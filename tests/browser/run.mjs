// Drives the shipped pages in headless Chromium against a fixture library:
// links, downloads, filter, find, sort, keys, Tab stops, names and the
// layout on a phone, the disc's context, a folder as .zip, accessibility
// (axe-core), page weight and timing figures, screenshots.
//
//   node run.mjs [--server build/tarnwell] [--source .] [--out build/browser]
//   node run.mjs --shots-of build/demo --out docs     (the README pictures)
//
// Figures are printed and written to <out>/figures.json; only the page weight
// is a pass/fail bound, timings depend on the machine and are reported.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { chromium } from 'playwright-core';
import { build, names } from './fixture.mjs';

const require = createRequire(import.meta.url);
const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const zipModule = require.resolve('client-zip').replace(/[^/]*$/, 'index.js');

const arg = (name, def) => {
  const i = process.argv.indexOf('--' + name);
  return i > 0 ? process.argv[i + 1] : def;
};
const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
const source = path.resolve(arg('source', root));
const server = path.resolve(arg('server', path.join(source, 'build/tarnwell')));
const out = path.resolve(arg('out', path.join(source, 'build/browser')));
const shotsOnly = arg('shots-of', ''); // a library to photograph for the README instead of testing
const maxPageBytes = 1000 * 1000;

let failures = 0;
const fail = (what) => { failures++; console.log('FAIL ' + what); };
const check = (ok, what) => { if (!ok) fail(what); return ok; };
const eq = (a, b, what) => check(JSON.stringify(a) === JSON.stringify(b), `${what}: got ${JSON.stringify(a)}, want ${JSON.stringify(b)}`);

function findChromium() {
  for (const n of ['chromium', 'chromium-browser', 'google-chrome'])
    try { return execFileSync('sh', ['-c', `command -v ${n}`], { encoding: 'utf8' }).trim(); } catch {}
  throw new Error('no chromium on PATH (apt-get install chromium)');
}

const freePort = () => new Promise((res, rej) => {
  const s = net.createServer();
  s.once('error', rej);
  s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => res(port)); });
});

async function startServer(lib) {
  const port = await freePort();
  const proc = spawn(server, ['-dir', lib, '-addr', `127.0.0.1:${port}`], { cwd: source, stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((res, rej) => {
    const t = setTimeout(() => rej(new Error('server did not start')), 10000);
    proc.stdout.once('data', () => { clearTimeout(t); res(); });
    proc.once('exit', (c) => rej(new Error('server exited with ' + c)));
  });
  return { proc, base: `http://127.0.0.1:${port}` };
}

const enc = (s) => encodeURIComponent(s);
const enc2 = (s) => enc(enc(s));
const run = (cmd, args) => {
  try { return { code: 0, out: execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }) }; }
  catch (e) { return { code: e.status, out: String(e.stdout) + String(e.stderr) }; }
};

// A ZIP file's central directory: each entry's name, flags, sizes; and
// whether the ZIP64 end records are there.
function zipDirectory(buf) {
  const eocd = buf.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
  let count = buf.readUInt16LE(eocd + 10), at = buf.readUInt32LE(eocd + 16);
  const z64 = buf.lastIndexOf(Buffer.from([0x50, 0x4b, 0x06, 0x06]));
  if (z64 >= 0) { count = Number(buf.readBigUInt64LE(z64 + 32)); at = Number(buf.readBigUInt64LE(z64 + 48)); }
  const entries = [];
  for (let i = 0; i < count; i++) {
    if (buf.readUInt32LE(at) !== 0x02014b50) throw new Error('bad central directory entry ' + i);
    const n = buf.readUInt16LE(at + 28), x = buf.readUInt16LE(at + 30), c = buf.readUInt16LE(at + 32);
    entries.push({ flags: buf.readUInt16LE(at + 8), method: buf.readUInt16LE(at + 10), name: buf.subarray(at + 46, at + 46 + n).toString('utf8') });
    at += 46 + n + x + c;
  }
  return { entries, zip64: z64 >= 0 };
}

// Every file below dir, by its path relative to dir.
const treeOf = (dir, pre = '') => fs.readdirSync(dir, { withFileTypes: true }).flatMap((d) =>
  d.isDirectory() ? treeOf(path.join(dir, d.name), pre + d.name + '/') : [pre + d.name]).sort();

// A .zip the page made, checked with two unpackers and against the files.
function checkZip(file, top, tree, what) {
  const t = run('unzip', ['-t', file]);
  check(t.code === 0 && /No errors detected/.test(t.out), `${what}: unzip -t: ${t.out.slice(-300)}`);
  const l = run('bsdtar', ['-tf', file]);
  const want = treeOf(tree);
  eq(l.out.split('\n').filter((n) => n && !n.endsWith('/')).sort(), want.map((n) => top + '/' + n), `${what}: bsdtar -tf lists every file`);
  const dir = run('unzip', ['-Z1', file]);
  check(dir.code === 0, `${what}: unzip lists it`);
  const { entries } = zipDirectory(fs.readFileSync(file));
  check(entries.every((e) => e.flags & 0x800), `${what}: every name is flagged as UTF-8`);
  check(entries.every((e) => e.method === 0), `${what}: stored, not compressed`);
  const out = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-unzip-'));
  const x = run('bsdtar', ['-xf', file, '-C', out]);
  check(x.code === 0, `${what}: bsdtar unpacks it: ${x.out}`);
  const differ = want.filter((n) => !fs.existsSync(path.join(out, top, n)) || !fs.readFileSync(path.join(out, top, n)).equals(fs.readFileSync(path.join(tree, n))));
  eq(differ, [], `${what}: every file byte for byte`);
  fs.rmSync(out, { recursive: true, force: true });
  return entries;
}

// Everything a page did wrong on its own: script errors, console errors,
// failed requests and asset replies that are not 2xx.
function watch(page) {
  const problems = [];
  page.on('pageerror', (e) => problems.push('script error: ' + e.message));
  page.on('console', (m) => { if (m.type() === 'error') problems.push('console: ' + m.text()); });
  page.on('requestfailed', (r) => { if (!/ERR_ABORTED/.test(r.failure()?.errorText || '')) problems.push('failed: ' + r.url()); });
  page.on('response', (r) => { if (r.status() >= 400) problems.push(`${r.status()}: ${r.url()}`); });
  return problems;
}

async function axe(page, what) {
  if (!(await page.evaluate(() => !!window.axe))) await page.addScriptTag({ content: axeSource });
  const r = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  for (const v of r.violations)
    fail(`axe ${what}: ${v.id} (${v.impact}) on ${v.nodes.length} node(s): ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', ')}`);
  return r.violations.length;
}

async function shoot(browser, url, file, width, scheme, extra = {}) {
  const ctx = await browser.newContext({ viewport: { width, height: width > 600 ? 800 : 844 }, colorScheme: scheme, ...extra });
  const page = await ctx.newPage();
  await page.goto(url, { waitUntil: 'networkidle' });
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: file });
  await ctx.close();
}

const launch = () => chromium.launch({
  executablePath: findChromium(),
  args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', ...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [])],
});

// README pictures: each page, light and dark, small.
async function readmeShots(lib, dir) {
  const srv = await startServer(path.resolve(lib));
  const browser = await launch();
  try {
    fs.mkdirSync(dir, { recursive: true });
    const pages = {
      library: srv.base + '/',
      browse: srv.base + '/browse/Games/Adventure/space-adventure.iso',
    };
    for (const [name, url] of Object.entries(pages))
      for (const scheme of ['light', 'dark'])
        await shoot(browser, url, path.join(dir, `${name}-${scheme}.png`), 960, scheme, { viewport: { width: 960, height: 560 } });
    // A phone: a folder three levels into a disc, and a folder of cards with a long name.
    const phone = {
      'phone-folder': srv.base + '/browse/Games/Adventure/space-adventure.iso/Extras/' + enc2('Ünïcode & friends'),
      'phone-cards': srv.base + '/Games/',
    };
    for (const [name, url] of Object.entries(phone))
      for (const scheme of ['light', 'dark'])
        await shoot(browser, url, path.join(dir, `${name}-${scheme}.png`), 390, scheme, { viewport: { width: 390, height: name === 'phone-cards' ? 1040 : 700 }, isMobile: true, hasTouch: true });
  } finally {
    await browser.close();
    srv.proc.kill();
  }
}

async function main() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-browser-'));
  fs.mkdirSync(path.join(out, 'shots'), { recursive: true });
  const lib = build(tmp);
  const srv = await startServer(lib);
  const B = srv.base;
  const browser = await launch();
  const figures = {};
  try {
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 }, acceptDownloads: true });
    const page = await ctx.newPage();
    const problems = watch(page);

    // The library root: headings, items, covers, summary.
    await page.goto(B + '/', { waitUntil: 'networkidle' });
    eq(await page.locator('h1').count(), 1, 'one h1 on the library page');
    const cards = await page.locator('.grid > li').count();
    eq(cards, 8, 'items at the root');
    eq(await page.locator('.summary').textContent(), '4 folders · 4 images · ' + await page.evaluate(() => {
      const n = [...document.querySelectorAll('.card.disc')].reduce((s, e) => s + Number(e.dataset.s), 0);
      return (n / 1048576).toFixed(1) + ' MB';
    }), 'library summary');
    const covers = await page.locator('.grid img').evaluateAll((imgs) => imgs.map((i) => i.complete && i.naturalWidth > 0));
    check(covers.length === 2 && covers.every(Boolean), `covers shown at the root: ${covers}`);
    const fit = await page.locator('.grid img').first().evaluate((i) => getComputedStyle(i).objectFit);
    eq(fit, 'contain', 'covers shown whole');
    const longName = page.locator('.card .name', { hasText: 'extraordinarily' });
    eq(await longName.getAttribute('title'), names.longImage, 'a long name keeps its full text in title');
    check(await longName.evaluate((e) => e.getBoundingClientRect().height <= 3.2 * parseFloat(getComputedStyle(e).lineHeight)),
      'a long name is clamped to three lines');
    const ends = await longName.evaluate((e) => {
      const t = e.querySelector('.tail');
      return t && [e.textContent, t.textContent, t.scrollWidth <= t.clientWidth, t.getBoundingClientRect().height > 0];
    });
    check(ends && ends[0] === names.longImage && names.longImage.endsWith(ends[1]) && ends[1].length >= 8 && ends[2] && ends[3],
      `a long name keeps its end in sight, and its whole text: ${JSON.stringify(ends)}`);
    await page.locator('.card .tile', { hasText: 'extraordinarily' }).focus();
    check(await longName.evaluate((e) => e.scrollHeight <= e.clientHeight + 1 && e.getBoundingClientRect().height > 3.2 * parseFloat(getComputedStyle(e).lineHeight)),
      'focus shows a long name whole');
    // Covers: width and height set, decoded off the main thread.
    eq(await page.locator('.grid img').evaluateAll((is) => is.map((i) => [i.getAttribute('width'), i.getAttribute('height'), i.decoding])),
      [['240', '180', 'async'], ['240', '180', 'async']], 'covers have their box and decode asynchronously');
    const desc = page.locator('details.desc').first();
    const closedH = await desc.evaluate((d) => d.getBoundingClientRect().height);
    await desc.locator('summary').focus();
    await page.keyboard.press('Enter');
    check(await desc.evaluate((d) => d.open) && (await desc.evaluate((d) => d.getBoundingClientRect().height)) > closedH,
      'a long description opens in full from the keyboard');

    // Cards in a row end their download links on one line.
    await page.goto(B + '/Shelf/', { waitUntil: 'networkidle' });
    const rowsOfButtons = await page.locator('.card .download').evaluateAll((as) => {
      const byTop = new Map();
      for (const a of as) {
        const card = a.closest('.card').getBoundingClientRect();
        const key = Math.round(card.top);
        (byTop.get(key) || byTop.set(key, new Set()).get(key)).add(Math.round(a.getBoundingClientRect().bottom));
      }
      return [...byTop.values()].every((s) => s.size === 1);
    });
    check(rowsOfButtons, 'cards in a row align their download links');

    // Every link, image and style sheet of these pages answers 2xx.
    const pages = [
      '/', '/Shelf/', `/${enc(names.oddFolder)}/`, `/${enc(names.oddFolder)}/Adventure/`, `/${enc(names.nonLatin)}/`,
      `/browse/${enc2(names.oddImage)}`, `/browse/${enc2(names.oddImage)}/${enc2('Docs #1')}`,
      `/browse/${enc2(names.oddFolder)}/Adventure/${enc2('quest & co #3.iso')}`,
      '/browse/big.iso/' + Array.from({ length: 10 }, (_, i) => enc2(`level ${i + 1}`)).join('/'),
    ];
    const seen = new Set();
    let followed = 0;
    for (const p of pages) {
      await page.goto(B + p, { waitUntil: 'networkidle' });
      const urls = await page.evaluate(() => [...document.querySelectorAll('a[href], img[src], link[href], script[src]')]
        .map((e) => e.href || e.src).filter((u) => u.startsWith(location.origin)));
      for (const u of urls) {
        const bare = u.split('#')[0];
        if (seen.has(bare)) continue;
        seen.add(bare);
        const r = await page.request.get(bare, { maxRedirects: 0 });
        followed++;
        check(r.status() >= 200 && r.status() < 300, `link ${u} on ${p} answers ${r.status()}`);
      }
    }
    figures.linksFollowed = followed;

    // The download of an image in a sub-folder gets the image's own name.
    await page.goto(B + `/${enc(names.oddFolder)}/Adventure/`);
    const [dl] = await Promise.all([page.waitForEvent('download'), page.locator('.card .download').first().click()]);
    eq(dl.suggestedFilename(), 'quest & co #3.iso', 'download name of an image in a sub-folder');
    await dl.cancel().catch(() => {});
    await page.goto(B + `/browse/${enc2(names.oddImage)}/${enc2('Docs #1')}`);
    const [dl2] = await Promise.all([page.waitForEvent('download'),
      page.locator('td:last-child a[download]').first().click()]);
    eq(dl2.suggestedFilename(), 'Manual 100%.pdf', 'download name of a file inside an image');
    await dl2.cancel().catch(() => {});

    // Filter, typed and from ?q=; "/" focuses it.
    await page.goto(B + '/Shelf/');
    await page.keyboard.press('/');
    eq(await page.evaluate(() => document.activeElement.name), 'q', '"/" focuses the filter');
    await page.keyboard.type('disc 1');
    const visibleNames = () => page.locator('.items > :not([hidden]) .name, .items tr:not([hidden]) td:first-child a')
      .evaluateAll((es) => es.map((e) => e.textContent));
    eq((await visibleNames()).map((n) => n.slice(11, 13)), ['01', '10', '11', '12', '13', '14', '15', '16', '17', '18', '19', '21'],
      'typed filter keeps the names with every word: discs 01, 10 to 19 and 21');
    check(/12 of 30 shown/.test(await page.locator('.summary').textContent()), 'summary counts what the filter shows');
    check(page.url().endsWith('?q=disc+1'), 'the filter is kept in the address');
    const shownSize = await page.locator('.summary').textContent();
    await page.keyboard.press('Escape');
    eq((await visibleNames()).length, 30, 'Escape clears the filter');
    eq(await page.evaluate(() => document.activeElement.name), 'q', 'the first Escape leaves the focus in the box');
    await page.keyboard.press('Escape');
    check(await page.evaluate(() => document.activeElement.name !== 'q'), 'Escape on an empty filter leaves the box');
    await page.keyboard.press('j');
    eq(await page.evaluate(() => document.activeElement.closest('li')?.querySelector('.name').textContent), 'Shelf disc 01.iso', 'the j after it moves to the first item');
    await page.keyboard.press('/');
    await page.keyboard.type('disc 2');
    await page.keyboard.press('ArrowDown');
    eq(await page.evaluate(() => document.activeElement.closest('li')?.querySelector('.name').textContent), 'Shelf disc 02.iso', '↓ in the filter moves to the first result');
    // One rounding for sizes: the total of one image reads as its card does.
    await page.goto(B + '/Shelf/?q=disc+07');
    const oneCard = await page.locator('.items > :not([hidden]) .meta').textContent();
    eq((await page.locator('.summary').textContent()).split(' · ')[1].replace(/ \(.*/, ''), oneCard.split(' · ')[0], 'the summary rounds a size as the card does');
    check(/ MB| KB/.test(shownSize), 'the summary has a size');
    await page.goto(B + '/Shelf/?q=DISC%2007');
    eq(await visibleNames(), ['Shelf disc 07.iso'], 'filter preset from ?q=');

    // Sorting: the server's order is the default; size and date on the library page.
    await page.goto(B + '/Shelf/');
    const order = () => page.locator('.items > li.disc').evaluateAll((es) => es.map((e) => [e.querySelector('.name').textContent, Number(e.dataset.s), Number(e.dataset.t)]));
    const byName = await order();
    eq(byName.map((x) => x[0]), byName.map((x) => x[0]).sort(), 'default order is by name');
    await page.selectOption('select[name=sort]', 'size');
    const bySize = await order();
    check(bySize.every((x, i) => i === 0 || bySize[i - 1][1] >= x[1]), 'sort by size, largest first');
    await page.selectOption('select[name=sort]', 'time');
    const byTime = await order();
    check(byTime.every((x, i) => i === 0 || byTime[i - 1][2] >= x[2]), 'sort by date, newest first');
    await page.selectOption('select[name=sort]', '');
    eq((await order()).map((x) => x[0]), byName.map((x) => x[0]), 'back to the server order');

    // Sorting by column headers on the browse page; folders stay first.
    await page.goto(B + `/browse/${enc2(names.oddImage)}`);
    const rows = () => page.locator('tbody tr').evaluateAll((rs) => rs.map((r) => [r.className, r.cells[0].textContent, Number(r.cells[1].dataset.s)]));
    const initial = await rows();
    await page.getByRole('button', { name: 'Size' }).click();
    let r = await rows();
    check(r[0][0] === 'd' && r.filter((x) => !x[0]).every((x, i, a) => i === 0 || a[i - 1][2] >= x[2]), 'column sort by size');
    eq(await page.locator('th[aria-sort]').getAttribute('aria-sort'), 'descending', 'aria-sort on the sorted column');
    await page.getByRole('button', { name: 'Name' }).click();
    eq((await rows()).map((x) => x[1]), initial.map((x) => x[1]), 'column sort by name gives the server order');
    await page.getByRole('button', { name: 'Name' }).click();
    r = await rows();
    eq(r.filter((x) => !x[0]).map((x) => x[1]), initial.filter((x) => !x[0]).map((x) => x[1]).reverse(), 'name, descending');
    await page.getByRole('button', { name: 'Modified' }).click();
    eq(await page.locator('th[aria-sort]').textContent(), 'Modified', 'sort by date');
    const dates = await page.locator('tbody tr:not(.d) td:nth-child(3)').evaluateAll((ts) => ts.map((t) => t.textContent));
    eq(dates, dates.slice().sort().reverse(), 'sort by date, newest first');

    // Keys: skip link, j/k and arrows, Enter, Backspace and u.
    await page.goto(B + `/${enc(names.oddFolder)}/`);
    await page.keyboard.press('Tab');
    const skip = await page.evaluate(() => ({ cls: document.activeElement.className, top: document.activeElement.getBoundingClientRect().top }));
    check(skip.cls === 'skip' && skip.top >= 0, 'the first Tab stop is a visible skip link');
    await page.keyboard.press('Enter');
    eq(await page.evaluate(() => document.activeElement.id), 'main', 'the skip link moves focus to the list');
    await page.keyboard.press('j');
    eq(await page.evaluate(() => document.activeElement.textContent.trim().split('\n')[0]), 'Adventure', 'j focuses the first item');
    const ring = await page.evaluate(() => { const s = getComputedStyle(document.activeElement); return s.outlineStyle + ' ' + s.outlineWidth; });
    check(/solid 3px/.test(ring), `focus is visible on a card (${ring})`);
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('k');
    await page.keyboard.press('j');
    const second = await page.evaluate(() => document.activeElement.getAttribute('href'));
    await page.keyboard.press('Enter');
    await page.waitForURL((u) => decodeURIComponent(u.pathname) === decodeURIComponent(second));
    await page.keyboard.press('Backspace');
    await page.waitForURL((u) => decodeURIComponent(u.pathname) === '/' + names.oddFolder);
    await page.goto(B + `/browse/${enc2(names.oddImage)}/${enc2('Docs #1')}`);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    eq(await page.evaluate(() => document.activeElement.textContent), 'notes & ideas?.md', 'arrows move between rows');
    await page.keyboard.press('u');
    await page.waitForURL((u) => decodeURIComponent(decodeURIComponent(u.pathname)) === '/browse/' + names.oddImage);

    // Tabbed-to items are not hidden under the sticky header and table head.
    await page.goto(B + `/browse/big.iso/${names.bigDir}`);
    // On a loaded machine the page may still be settling when the first
    // focus() runs; keep placing the focus until it holds.
    await page.waitForFunction(() => {
      const rows = document.querySelectorAll('tbody tr');
      const a = rows[249].cells[0].querySelector('a');
      if (document.activeElement !== a) a.focus({ preventScroll: true });
      window.scrollTo(0, rows[250].getBoundingClientRect().top + window.scrollY - 10);
      return document.activeElement === a;
    });
    await page.keyboard.press('ArrowDown');
    const clear = await page.evaluate(() => {
      const a = document.activeElement;
      const under = Math.max(document.querySelector('.top').getBoundingClientRect().bottom, document.querySelector('thead').getBoundingClientRect().bottom);
      return [a.textContent, a.getBoundingClientRect().top >= under];
    });
    eq(clear, ['file-0251.txt', true], 'a focused row stays clear of the sticky header');

    // The disc's context: whole-image download, cover and description when present.
    await page.goto(B + `/browse/${enc2(names.oddImage)}`, { waitUntil: 'networkidle' });
    await page.locator('.context img.cover').waitFor();
    check(await page.locator('.context img.cover').evaluate((i) => i.complete && i.naturalWidth === 200), 'the disc shows its cover');
    check(/A long description/.test(await page.locator('.context details').textContent()), 'the disc shows its description');
    eq(await page.locator('.context a.download').getAttribute('download'), names.oddImage, 'whole-image download name');
    await page.goto(B + '/browse/big.iso', { waitUntil: 'networkidle' });
    eq(await page.locator('.context img, .context details').count(), 0, 'no cover or description where the library has none');

    // The sort menu says the order in force, and the order goes along into folders.
    for (const [v, label] of [['time-asc', 'Oldest first'], ['size-asc', 'Size, smallest first'], ['name-desc', 'Name, Z to A'], ['time', 'Newest first']]) {
      await page.goto(B + '/Shelf/?sort=' + v);
      eq(await page.locator('select[name=sort]').evaluate((s) => s.selectedOptions[0].textContent), label, `the menu for ?sort=${v}`);
    }
    await page.goto(B + '/Shelf/?sort=time-asc');
    const oldest = await order();
    check(oldest.every((x, i) => i === 0 || oldest[i - 1][2] <= x[2]), '?sort=time-asc lists the oldest first');
    await page.goto(B + '/');
    await page.selectOption('select[name=sort]', 'size-asc');
    await page.locator('.card.folder .tile', { hasText: 'Shelf' }).click();
    await page.waitForURL(/\/Shelf\/\?sort=size-asc$/);
    const kept = await order();
    check(kept.every((x, i) => i === 0 || kept[i - 1][1] <= x[1]), 'the chosen sort is kept in the folder opened');
    eq(await page.locator('select[name=sort]').inputValue(), 'size-asc', 'and the menu says so');
    eq(await page.locator('.crumbs a').first().getAttribute('href'), '/?sort=size-asc', 'the trail carries the sort back up');

    // One Tab stop for the whole list: the arrows move inside it, Tab leaves it.
    const tabStops = () => page.evaluate(() => {
      const all = [...document.querySelectorAll('a[href], button, input, select, summary, [tabindex]')]
        .filter((e) => e.tabIndex >= 0 && !e.disabled && e.getClientRects().length);
      const list = document.querySelector('.items');
      const inItems = (list.tagName === 'TABLE' ? [...list.tBodies].flatMap((g) => [...g.rows]) : [...list.children])
        .map((it) => all.filter((e) => it.contains(e)).length);
      return { page: all.length, list: inItems.reduce((a, b) => a + b, 0), most: Math.max(...inItems) };
    });
    await page.goto(B + '/Shelf/');
    const shelfStops = await tabStops();
    eq([shelfStops.list, shelfStops.most], [1, 1], 'the 30 cards are one Tab stop');
    await page.locator('.card .tile').first().focus();
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Tab');
    check(await page.evaluate(() => !document.activeElement.closest('.items')), 'Tab leaves the list of cards');
    await page.keyboard.press('Shift+Tab');
    eq(await page.evaluate(() => document.activeElement.querySelector('.name')?.textContent), 'Shelf disc 02.iso', 'Shift+Tab comes back to the card last moved to');
    await page.goto(B + `/browse/big.iso/${names.bigDir}`);
    const bigStops = await tabStops();
    eq([bigStops.list, bigStops.most], [1, 1], `the ${names.bigFiles} rows are one Tab stop`);
    figures.tabStops = { shelfPage: shelfStops.page, bigPage: bigStops.page };
    await page.goto(B + `/browse/${enc2(names.oddImage)}/${enc2('Docs #1')}`);
    await page.keyboard.press('j');
    await page.keyboard.press('ArrowRight');
    eq(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Download Manual 100%.pdf', '→ moves to the row\'s download link');
    await page.keyboard.press('ArrowLeft');
    eq(await page.evaluate(() => document.activeElement.textContent), 'Manual 100%.pdf', '← back to its name');
    await page.keyboard.press('End');
    eq(await page.evaluate(() => document.activeElement.textContent), '説明書.txt', 'End moves to the last row');

    // Only the covers in view (and half a screen below) are fetched.
    await page.goto(B + '/Shelf/', { waitUntil: 'networkidle' });
    const lazy = await page.evaluate(() => [...document.querySelectorAll('.grid img')].map((i) => [!!i.getAttribute('src'), i.getBoundingClientRect().top < 1.5 * innerHeight]));
    check(lazy.length === 10 && lazy.every(([fetched, near]) => fetched === near) && lazy.some(([f]) => !f), `covers far below are not fetched: ${JSON.stringify(lazy)}`);
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    await page.waitForFunction(() => [...document.querySelectorAll('.grid img')].every((i) => i.complete && i.naturalWidth > 0));

    // Find below: from ?find=, from the box with Enter, inside an image.
    const found = () => page.locator('.found-list li').evaluateAll((ls) => ls.map((l) => [l.querySelector('.nm').textContent, l.querySelector('.in').textContent]));
    const finished = () => page.waitForFunction(() => ['done', 'stopped'].includes(document.querySelector('.found')?.dataset.state));
    await page.goto(B + '/?find=QUEST');
    await finished();
    eq(await found(), [['quest & co #3.iso', `in ${names.oddFolder} / Adventure`]], '?find= finds an image two levels down');
    eq(await page.locator('.found .status').textContent(), '8 folders looked at · 1 match', 'find says how many folders it looked at');
    eq(await page.locator('input[name=q]').inputValue(), 'QUEST', 'the words are in the box');
    await page.locator('.found-list a').first().click();
    await page.waitForURL(/\/browse\//);
    eq(await page.locator('h1').textContent(), 'quest & co #3.iso', 'a match leads to its image');
    await page.goto(B + `/${enc(names.oddFolder)}/`);
    await page.locator('input[name=q]').fill('still');
    await page.keyboard.press('Enter');
    await finished();
    eq(await found(), [['Still deeper', `in ${names.oddFolder} / Deeper`]], 'Enter in the box finds below this folder, folders too');
    check(page.url().includes('find=still'), 'a search can be shared as a link');
    await page.goto(B + `/${enc(names.oddFolder)}/?find=disc`);
    await finished();
    eq(await found(), [], 'find looks only below this folder');
    await page.goto(B + '/?find=shelf+disc+3');
    await finished();
    eq((await found()).map((f) => f[0]), ['Shelf disc 03.iso', 'Shelf disc 13.iso', 'Shelf disc 23.iso', 'Shelf disc 30.iso'], 'every word must match, in any case');
    await page.goto(B + '/browse/big.iso?find=bottom');
    await finished();
    eq(await found(), [['bottom #10.txt', 'in ' + Array.from({ length: 10 }, (_, i) => `level ${i + 1}`).join(' / ')]], 'find inside an image, ten levels down');
    eq(await page.locator('.found .status').textContent(), '12 folders looked at · 1 match', 'the folders of the image looked at');
    const bottom = await page.locator('.found-list a').first().getAttribute('href');
    eq(await (await page.request.get(B + bottom)).text(), 'the bottom\n', 'a file found leads to the file');
    await page.goto(B + '/browse/big.iso?find=file-49');
    await finished();
    eq((await found()).length, 100, 'find in a folder of 5,000 files');

    eq(problems, [], 'no console errors and no failed requests');
    await ctx.close();

    // Find on its own: a folder that fails to load, and Stop.
    {
      const c = await browser.newContext({ viewport: { width: 1280, height: 800 } });
      const p = await c.newPage();
      await p.route('**/raw/Shelf/', (r) => r.fulfill({ status: 500, contentType: 'text/plain', body: 'broken shelf\n' }));
      await p.goto(B + '/?find=disc');
      await p.waitForFunction(() => document.querySelector('.found')?.dataset.state === 'done');
      eq(await p.locator('.found .errors li').allTextContents(), ['Could not look into Shelf: 500 broken shelf'], 'a folder that fails is named');
      eq(await p.locator('.found-list .nm').allTextContents(), [names.longImage], 'and the rest is still looked through');
      await p.unroute('**/raw/Shelf/');
      let release;
      const held = new Promise((res) => { release = res; });
      const listing = (u) => u.pathname.startsWith('/raw/') && u.pathname.endsWith('/');
      await p.route(listing, async (r) => { await held; await r.continue().catch(() => {}); });
      await p.goto(B + '/?find=disc', { waitUntil: 'domcontentloaded' });
      await p.locator('.found .stop').click();
      eq(await p.locator('.found').getAttribute('data-state'), 'stopped', 'Stop stops the walk');
      release();
      await p.waitForTimeout(300);
      check(/^Stopped: 0 folders looked at/.test(await p.locator('.found .status').textContent()), 'and nothing comes in after it');
      eq(await p.locator('.found-list li').count(), 0, 'no matches after Stop');
      await c.close();
    }

    // A folder as .zip: built in memory where the browser cannot write a
    // file, streamed into the file picked where it can; both checked with
    // two unpackers and byte for byte against the files on the disc.
    {
      const tree = path.join(tmp, 'small-tree');
      const zips = path.join(out, 'zips');
      fs.mkdirSync(zips, { recursive: true });
      const c = await browser.newContext({ viewport: { width: 1280, height: 800 }, acceptDownloads: true });
      await c.addInitScript(() => { delete Window.prototype.showSaveFilePicker; delete window.showSaveFilePicker; });
      const p = await c.newPage();
      const probs = watch(p);
      await p.goto(B + `/browse/${enc2(names.oddImage)}`, { waitUntil: 'networkidle' });
      check(/in memory first, so at most 1\.0 GB/.test(await p.locator('.zip .how').textContent()), 'the page says beforehand that the .zip is built in memory, and up to what');
      const [zdl] = await Promise.all([p.waitForEvent('download'), p.getByRole('button', { name: /as \.zip/ }).click()]);
      // (Chromium puts "_" for a "?" in a saved file's name.)
      eq(zdl.suggestedFilename().replace('_', '?'), 'Space #2 & 50% off?.zip', 'the .zip is named after the disc');
      const zfile = path.join(zips, 'memory.zip');
      await zdl.saveAs(zfile);
      await p.waitForFunction(() => document.querySelector('.zip').dataset.state === 'done');
      const entries = checkZip(zfile, 'Space #2 & 50% off?', tree, 'zip of a disc');
      check(entries.some((e) => e.name.endsWith('Docs #1/' + names.unicodeFile)), 'a name outside ASCII, as UTF-8');
      check(new RegExp(`^Done: .*, ${treeOf(tree).length} files, `).test(await p.locator('.zip-status').textContent()), 'the .zip says what it holds');
      eq(probs, [], 'no console errors while zipping');
      // Cancel while the files come.
      let release;
      const held = new Promise((res) => { release = res; });
      await p.route('**/file/**', async (r) => { await held; await r.continue().catch(() => {}); });
      await p.getByRole('button', { name: /as \.zip/ }).click();
      await p.waitForFunction(() => document.querySelector('.zip').dataset.state === 'zipping');
      await p.locator('.zip-stop').click();
      await p.waitForFunction(() => document.querySelector('.zip').dataset.state === 'cancelled');
      release();
      eq(await p.locator('.zip-status').textContent(), 'Cancelled; nothing was kept.', 'Cancel stops the .zip');
      await p.unroute('**/file/**');
      // 65,536 entries need the ZIP64 end records.
      const [many] = await Promise.all([p.waitForEvent('download'), p.evaluate(async () => {
        const { makeZip } = await import('/static/vendor/client-zip/index.js');
        const files = function* () { for (let i = 0; i < 65536; i++) yield { name: `n/${i}.txt`, input: String(i % 10) }; };
        const blob = await new Response(makeZip(files())).blob();
        const a = Object.assign(document.createElement('a'), { href: URL.createObjectURL(blob), download: 'many.zip' });
        document.body.append(a);
        a.click();
      })]);
      const manyFile = path.join(zips, 'many.zip');
      await many.saveAs(manyFile);
      const mt = run('unzip', ['-tq', manyFile]);
      check(mt.code === 0, `unzip -t on 65,536 entries: ${mt.out.slice(-200)}`);
      eq(run('bsdtar', ['-tf', manyFile]).out.split('\n').filter(Boolean).length, 65536, 'bsdtar lists 65,536 entries');
      check(zipDirectory(fs.readFileSync(manyFile)).zip64, 'ZIP64 end records for 65,536 entries');
      await c.close();

      // Streamed into the file picked: the save picker hands out a file of
      // the origin's private file system here.
      const s2 = await browser.newContext({ viewport: { width: 1280, height: 800 } });
      await s2.addInitScript(() => {
        window.showSaveFilePicker = async (o) => {
          window.picked = o.suggestedName;
          return (await navigator.storage.getDirectory()).getFileHandle('picked.zip', { create: true });
        };
      });
      const q = await s2.newPage();
      await q.goto(B + `/browse/${enc2(names.oddImage)}/${enc2('Docs #1')}`, { waitUntil: 'networkidle' });
      check(/saved as it downloads to a file you pick/.test(await q.locator('.zip .how').textContent()), 'the page says the .zip goes straight to a file');
      await q.getByRole('button', { name: /as \.zip/ }).click();
      await q.waitForFunction(() => document.querySelector('.zip').dataset.state === 'done');
      eq(await q.evaluate(() => window.picked), 'Docs #1.zip', 'the picker suggests the folder\'s name');
      const b64 = await q.evaluate(async () => {
        const f = await (await (await navigator.storage.getDirectory()).getFileHandle('picked.zip')).getFile();
        const bytes = new Uint8Array(await f.arrayBuffer());
        let s = '';
        for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
        return btoa(s);
      });
      const sfile = path.join(zips, 'streamed.zip');
      fs.writeFileSync(sfile, Buffer.from(b64, 'base64'));
      checkZip(sfile, 'Docs #1', path.join(tree, 'Docs #1'), 'zip of a folder, streamed');
      await s2.close();

      // The shipped writer is the npm package's, with the one change its README names.
      const upstream = fs.readFileSync(zipModule, 'utf8');
      const patched = upstream.replace('if(u||a>=0xffffffffn)', 'if(u||a>=0xffffffffn||s>=0xffff)');
      check(patched !== upstream && patched === fs.readFileSync(path.join(source, 'static/vendor/client-zip/index.js'), 'utf8'),
        'static/vendor/client-zip/index.js is client-zip with the ZIP64 entry-count change');
    }

    // A phone: names kept whole or with their end, a compact trail, a way
    // back to the filter.
    {
      const c = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 });
      const p = await c.newPage();
      for (const u of ['/', '/Shelf/']) {
        await p.goto(B + u, { waitUntil: 'networkidle' });
        const lost = await p.locator('.card .name').evaluateAll((ns) => ns.filter((n) => {
          const t = n.querySelector('.tail');
          if (t) return t.scrollWidth > t.clientWidth || !n.title.endsWith(t.textContent) || n.textContent !== n.title;
          return n.scrollHeight > n.clientHeight + 1;
        }).map((n) => n.title));
        eq(lost, [], `no card at 390 px loses the end of its name (${u})`);
      }
      await p.goto(B + '/', { waitUntil: 'networkidle' });
      const card = p.locator('.card', { hasText: 'extraordinarily' });
      await card.scrollIntoViewIfNeeded();
      await card.screenshot({ path: path.join(out, 'shots', 'long-name-390.png') });
      const deep = '/browse/big.iso/' + Array.from({ length: 10 }, (_, i) => enc2(`level ${i + 1}`)).join('/');
      await p.goto(B + deep, { waitUntil: 'networkidle' });
      eq(await p.locator('.crumbs a:visible').allTextContents(), ['level 9', 'level 10'], 'a deep folder\'s trail shows its last two levels');
      eq(await p.locator('h1').textContent(), 'level 10', 'the heading names the folder, not the path again');
      check(await p.locator('tbody tr').first().evaluate((r) => r.getBoundingClientRect().bottom < innerHeight), 'the first file is on the first screen');
      await p.screenshot({ path: path.join(out, 'shots', 'deep-390.png') });
      await p.locator('.crumbs .rest summary').tap();
      eq((await p.locator('.crumbs a:visible').allTextContents()).length, 12, '"…" shows the whole trail');
      await p.goto(B + `/browse/big.iso/${names.bigDir}`, { waitUntil: 'networkidle' });
      check(await p.locator('.to-top').isHidden(), 'no way back up while the filter is in sight');
      await p.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
      await p.locator('.to-top').waitFor();
      await p.locator('.to-top').tap();
      eq(await p.evaluate(() => [document.activeElement.name, window.scrollY]), ['q', 0], 'from the end of 5,000 rows one tap is back at the filter');
      await c.close();
    }


    // Without script: the pages are whole, links work, the tools stay hidden.
    const nojs = await browser.newContext({ javaScriptEnabled: false, viewport: { width: 1280, height: 800 } });
    const np = await nojs.newPage();
    await np.goto(B + '/Shelf/');
    eq(await np.locator('.summary').textContent(), '30 images', 'the count without script');
    check(!(await np.locator('form.tools').isVisible()), 'no dead filter without script');
    await np.goto(B + '/Shelf/?q=disc+07', { waitUntil: 'networkidle' });
    check(/Filtering \(\?q=\).*need script/.test(await np.locator('.note').textContent()) && await np.locator('.note').isVisible(),
      'without script a ?q= is not silently dropped: a one-line note says filtering needs script');
    eq(await np.locator('.grid img[src]').count(), 10, 'covers without script');
    await np.goto(B + '/');
    check(await np.locator('.card .name', { hasText: 'extraordinarily' }).evaluate((n) => n.scrollHeight <= n.clientHeight + 1),
      'without script long names are shown whole');
    await np.goto(B + '/Shelf/');
    await np.locator('.card a.tile').nth(2).click();
    await np.waitForURL(/\/browse\//);
    eq(await np.locator('tbody tr').count(), 5, 'an image opens without script');
    await nojs.close();

    // The big folder: bytes, first paint, filter keystrokes.
    const bigUrl = B + `/browse/big.iso/${names.bigDir}`;
    const bytes = (await (await fetch(bigUrl)).arrayBuffer()).byteLength;
    figures.bigPageBytes = bytes;
    check(bytes <= maxPageBytes, `the ${names.bigFiles}-entry page is ${bytes} bytes, over ${maxPageBytes}`);
    const perf = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const pp = await perf.newPage();
    const paints = [], filters = [];
    for (let i = 0; i < 5; i++) {
      await pp.goto(bigUrl, { waitUntil: 'load' });
      paints.push(await pp.evaluate(() => new Promise((res) => {
        const get = () => performance.getEntriesByName('first-contentful-paint')[0];
        const e = get();
        if (e) res(e.startTime);
        else new PerformanceObserver(() => get() && res(get().startTime)).observe({ type: 'paint', buffered: true });
      })));
    }
    eq(await pp.locator('tbody tr').count(), names.bigFiles, 'every entry of the big folder is listed');
    await pp.goto(bigUrl + '?q=file-12');
    eq(await pp.locator('tbody tr:not([hidden])').count(), 100, 'filter preset from ?q= on a big folder');
    const input = pp.locator('input[name=q]');
    await input.focus();
    for (const text of ['f', 'fi', 'file-1', 'file-12', 'file-123', 'file-12', 'file-1', '', 'mp3', '']) {
      filters.push(await pp.evaluate((t) => new Promise((res) => {
        const q = document.querySelector('input[name=q]');
        const t0 = performance.now();
        q.value = t;
        q.dispatchEvent(new Event('input', { bubbles: true }));
        requestAnimationFrame(() => setTimeout(() => res(performance.now() - t0), 0));
      }), text));
    }
    eq(await pp.locator('tbody tr:not([hidden])').count(), names.bigFiles, 'filter cleared');
    const median = (a) => a.slice().sort((x, y) => x - y)[a.length >> 1];
    figures.firstPaintMs = { median: Math.round(median(paints)), all: paints.map(Math.round) };
    figures.filterMs = { median: Math.round(median(filters)), max: Math.round(Math.max(...filters)), all: filters.map(Math.round) };
    await perf.close();

    // axe-core on a library page and a browse page, light and dark.
    let violations = 0;
    for (const scheme of ['light', 'dark']) {
      const c = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: scheme });
      await c.addInitScript(() => { delete Window.prototype.showSaveFilePicker; delete window.showSaveFilePicker; });
      const p = await c.newPage();
      for (const u of ['/', `/${enc(names.oddFolder)}/Adventure/`, `/browse/${enc2(names.oddImage)}/${enc2('Docs #1')}`, `/browse/${enc2(names.oddImage)}`,
        '/?find=disc', '/browse/big.iso?find=level']) {
        await p.goto(B + u, { waitUntil: 'networkidle' });
        await p.waitForTimeout(100);
        violations += await axe(p, `${u} (${scheme})`);
      }
      // The .zip's progress and its end, and a phone's trail with "…" open.
      await p.setViewportSize({ width: 390, height: 844 });
      await p.goto(B + '/browse/big.iso/' + Array.from({ length: 10 }, (_, i) => enc2(`level ${i + 1}`)).join('/'), { waitUntil: 'networkidle' });
      violations += await axe(p, `deep folder at 390 px (${scheme})`);
      await p.locator('.crumbs .rest summary').click();
      violations += await axe(p, `deep folder at 390 px, whole trail (${scheme})`);
      for (const u of ['/', '/browse/big.iso?find=level']) {
        await p.goto(B + u, { waitUntil: 'networkidle' });
        violations += await axe(p, `${u} at 390 px (${scheme})`);
      }
      await p.goto(B + `/browse/big.iso/${names.bigDir}`, { waitUntil: 'networkidle' });
      await p.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
      await p.locator('.to-top').waitFor();
      violations += await axe(p, `the end of 5,000 rows at 390 px (${scheme})`);
      await p.goto(B + '/browse/big.iso/' + Array.from({ length: 10 }, (_, i) => enc2(`level ${i + 1}`)).join('/'), { waitUntil: 'networkidle' });
      await p.locator('.zip-go').click();
      await p.waitForFunction(() => ['done', 'failed', 'cancelled'].includes(document.querySelector('.zip').dataset.state));
      violations += await axe(p, `after a .zip (${scheme})`);
      await c.close();
    }
    figures.axeViolations = violations;

    // Screenshots of both pages at two widths in both themes.
    for (const scheme of ['light', 'dark'])
      for (const width of [1280, 390]) {
        await shoot(browser, B + '/', path.join(out, 'shots', `library-${width}-${scheme}.png`), width, scheme);
        await shoot(browser, B + `/browse/${enc2(names.oddImage)}/${enc2('Docs #1')}`, path.join(out, 'shots', `browse-${width}-${scheme}.png`), width, scheme);
        await shoot(browser, bigUrl, path.join(out, 'shots', `big-${width}-${scheme}.png`), width, scheme);
        await shoot(browser, B + '/?find=disc', path.join(out, 'shots', `find-${width}-${scheme}.png`), width, scheme);
      }
  } finally {
    await browser.close();
    srv.proc.kill();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
  fs.writeFileSync(path.join(out, 'figures.json'), JSON.stringify(figures, null, 2) + '\n');
  console.log('figures: ' + JSON.stringify(figures));
  console.log(failures ? `${failures} check(s) failed` : 'all browser checks passed');
  process.exitCode = failures ? 1 : 0;
}

(shotsOnly ? readmeShots(shotsOnly, out) : main()).catch((e) => { console.error(e); process.exitCode = 1; });

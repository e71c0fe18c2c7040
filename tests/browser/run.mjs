// Drives the shipped pages in headless Chromium against a fixture library:
// links, downloads, filter, sort, keys, the disc's context, accessibility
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
    eq((await visibleNames()).length, 10, 'typed filter narrows the shelf to discs 10 to 19');
    check(/10 of 30 shown/.test(await page.locator('.summary').textContent()), 'summary counts what the filter shows');
    check(page.url().endsWith('?q=disc+1'), 'the filter is kept in the address');
    await page.keyboard.press('Escape');
    eq((await visibleNames()).length, 30, 'Escape clears the filter');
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
      const a = rows[249].cells[3].querySelector('a');
      if (document.activeElement !== a) a.focus({ preventScroll: true });
      window.scrollTo(0, rows[250].getBoundingClientRect().top + window.scrollY - 10);
      return document.activeElement === a;
    });
    await page.keyboard.press('Tab');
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

    eq(problems, [], 'no console errors and no failed requests');
    await ctx.close();

    // Without script: the pages are whole, links work, the tools stay hidden.
    const nojs = await browser.newContext({ javaScriptEnabled: false, viewport: { width: 1280, height: 800 } });
    const np = await nojs.newPage();
    await np.goto(B + '/Shelf/');
    eq(await np.locator('.summary').textContent(), '30 images', 'the count without script');
    check(!(await np.locator('form.tools').isVisible()), 'no dead filter without script');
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
      const p = await c.newPage();
      for (const u of ['/', `/${enc(names.oddFolder)}/Adventure/`, `/browse/${enc2(names.oddImage)}/${enc2('Docs #1')}`, `/browse/${enc2(names.oddImage)}`]) {
        await p.goto(B + u, { waitUntil: 'networkidle' });
        await p.waitForTimeout(100);
        violations += await axe(p, `${u} (${scheme})`);
      }
      await c.close();
    }
    figures.axeViolations = violations;

    // Screenshots of both pages at two widths in both themes.
    for (const scheme of ['light', 'dark'])
      for (const width of [1280, 390]) {
        await shoot(browser, B + '/', path.join(out, 'shots', `library-${width}-${scheme}.png`), width, scheme);
        await shoot(browser, B + `/browse/${enc2(names.oddImage)}/${enc2('Docs #1')}`, path.join(out, 'shots', `browse-${width}-${scheme}.png`), width, scheme);
        await shoot(browser, bigUrl, path.join(out, 'shots', `big-${width}-${scheme}.png`), width, scheme);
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

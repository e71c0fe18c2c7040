// Figures for the pages on libraries too big for the browser test: not run by
// make test, run by hand and read. Each part builds its library in a scratch
// folder (or under --keep DIR), starts the server, drives headless Chromium
// and prints what it measured.
//
//   node figures.mjs --load [--port 20100]   300-card folder on a 1.5 Mbps / 300 ms link
//   node figures.mjs --find                  find on 10,000 images in 500 folders
//   node figures.mjs --zip [--gib 1]         a folder of GIB gibibytes out of an image as .zip
//
// --server build/tarnwell and --source . as for run.mjs.
import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

import { encodePng } from './fixture.mjs';

const arg = (name, def) => {
  const i = process.argv.indexOf('--' + name);
  return i > 0 && process.argv[i + 1] && !process.argv[i + 1].startsWith('--') ? process.argv[i + 1] : def;
};
const has = (name) => process.argv.includes('--' + name);
const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
const source = path.resolve(arg('source', root));
const server = path.resolve(arg('server', path.join(source, 'build/tarnwell')));
const port = Number(arg('port', '20100'));

const put = (p, data) => { fs.mkdirSync(path.dirname(p), { recursive: true }); fs.writeFileSync(p, data); };
const median = (a) => a.slice().sort((x, y) => x - y)[a.length >> 1];

// A picture of noise: it does not compress, so it weighs what a scanned
// cover does (about w * h * 3 bytes).
function noisePng(w, h, seed) {
  const rnd = crypto.createHash('sha256').update(String(seed)).digest();
  const raw = crypto.randomBytes((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) {
    raw[y * (w * 3 + 1)] = 0;
    for (let x = 0; x < w; x += 1) {
      const o = y * (w * 3 + 1) + 1 + x * 3;
      raw[o] = (raw[o] >> 2) + rnd[0]; raw[o + 1] = (raw[o + 1] >> 2) + rnd[1]; raw[o + 2] = (raw[o + 2] >> 2) + rnd[2];
    }
  }
  return encodePng(w, h, raw, { level: 1 });
}

// Images need not hold a disc for the library page: it only lists them. An
// empty file (or a sparse one, for a size) named .iso is enough.
function emptyIso(p, size = 0) {
  fs.mkdirSync(path.dirname(p), { recursive: true });
  const fd = fs.openSync(p, 'w');
  if (size) fs.ftruncateSync(fd, size);
  fs.closeSync(fd);
}

const words = ['Quest', 'Racer', 'Night', 'Harbor', 'Legends', 'Atlas', 'Puzzle', 'Orbit', 'Castle', 'Drift',
  'Ember', 'Falcon', 'Glacier', 'Horizon', 'Island', 'Jungle', 'Kingdom', 'Lantern', 'Meadow', 'Nebula'];
const scripts = ['ディスク', '音楽の旅', '夜の街', '🎮 Arcade', '🚀 Launch', 'رحلة الليل', 'مدينة', 'מסע הלילה', 'אגדות', 'Ночной'];
const sentence = 'It keeps going with more about the disc, its contents and its history.';

// The 300-card folder: every kind of name, a cover beside most images
// (scans of about 300 KB), descriptions up to 30 sentences.
export function buildShelf(lib, n = 300) {
  const dir = path.join(lib, 'Shelf');
  const covers = Array.from({ length: 12 }, (_, i) => noisePng(i % 2 ? 320 : 360, i % 2 ? 320 : 300, i));
  for (let i = 0; i < n; i++) {
    let name = `${words[i % 20]} ${scripts[i % 10]} ${String(i).padStart(3, '0')}`;
    if (i % 6 === 0) name += ' — the extended collector\'s edition with every bonus disc, volume ' + (i % 4 + 1);
    emptyIso(path.join(dir, name + '.iso'), (i * 7919 % 700 + 1) * 1048576);
    if (i % 10 !== 9) put(path.join(dir, name + (i % 3 ? '.png' : '.jpg')), covers[i % covers.length]);
    if (i % 2 === 0) put(path.join(dir, name + '.txt'), Array.from({ length: i % 31 }, () => sentence).join(' ') + '\n');
  }
  return dir;
}

// 10,000 images in 500 folders: 20 shelves of 24 folders each, with a
// level of 20 folders between (20 + 480 = 500 folders), 20 images in each of
// the 480 lower folders and 400 at the shelves' level.
export function buildBigLibrary(lib) {
  let images = 0, folders = 0;
  for (let a = 0; a < 20; a++) {
    const top = path.join(lib, `Shelf ${String(a).padStart(2, '0')} ${words[a]}`);
    folders++;
    for (let k = 0; k < 20; k++) { emptyIso(path.join(top, `${words[k]} ${scripts[(a + k) % 10]} ${a}-${k}.iso`)); images++; }
    for (let b = 0; b < 24; b++) {
      const sub = path.join(top, `Box ${b} ${scripts[b % 10]}`);
      folders++;
      for (let k = 0; k < 20; k++) {
        emptyIso(path.join(sub, `${words[(b + k) % 20]} disc ${a}-${b}-${k}.iso`));
        if (k % 4 === 0) put(path.join(sub, `${words[(b + k) % 20]} disc ${a}-${b}-${k}.txt`), 'about\n');
        images++;
      }
    }
  }
  // One needle deep down, so the time to the first match means a long walk.
  emptyIso(path.join(lib, `Shelf 19 ${words[19]}`, `Box 23 ${scripts[3]}`, 'Zanzibar needle.iso'));
  images++;
  return { images, folders };
}

async function startServer(lib) {
  const proc = spawn(server, ['-dir', lib, '-addr', `127.0.0.1:${port}`], { cwd: source, stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((res, rej) => {
    const t = setTimeout(() => rej(new Error('server did not start')), 10000);
    proc.stdout.once('data', () => { clearTimeout(t); res(); });
    proc.once('exit', (c) => rej(new Error('server exited with ' + c)));
  });
  return { proc, base: `http://127.0.0.1:${port}` };
}

const launchOptions = () => ({
  executablePath: execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim(),
  args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', ...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [])],
});
const launch = () => chromium.launch(launchOptions());

// Every Chromium process below this one, by its proportional set size
// (shared pages split between the processes that share them, so the sum
// counts each page once).
function browserRss() {
  const kids = new Map();
  for (const p of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(p)) continue;
    try {
      const st = fs.readFileSync(`/proc/${p}/stat`, 'utf8');
      const ppid = Number(st.slice(st.lastIndexOf(')') + 2).split(' ')[1]);
      (kids.get(ppid) || kids.set(ppid, []).get(ppid)).push(Number(p));
    } catch {}
  }
  let total = 0;
  const walk = (pid) => {
    for (const k of kids.get(pid) || []) {
      try {
        const m = /\nPss:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${k}/smaps_rollup`, 'utf8'));
        if (m) total += Number(m[1]) * 1024;
      } catch {}
      walk(k);
    }
  };
  walk(process.pid);
  return total;
}

async function withLibrary(build, fn) {
  const keep = arg('keep', '');
  const tmp = keep || fs.mkdtempSync(path.join(os.tmpdir(), 'tw-figures-'));
  const lib = path.join(tmp, 'lib');
  if (!fs.existsSync(path.join(tmp, '.built'))) {
    fs.rmSync(lib, { recursive: true, force: true });
    build(lib, tmp);
    fs.writeFileSync(path.join(tmp, '.built'), '');
  }
  const srv = await startServer(lib);
  const browser = await launch();
  try {
    return await fn(srv.base, browser, tmp);
  } finally {
    await browser.close();
    srv.proc.kill();
    if (!keep) fs.rmSync(tmp, { recursive: true, force: true });
  }
}

// The folder's load event on an emulated 1.5 Mbps / 300 ms link, with an
// empty cache each time; when every cover in view has come in; and what had
// come over the link by then (covers fetched, their bytes, all bytes).
async function loadFigures() {
  return withLibrary((lib) => buildShelf(lib), async (B, browser) => {
    const runs = [];
    for (let i = 0; i < 3; i++) {
      const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
      const page = await ctx.newPage();
      const cdp = await ctx.newCDPSession(page);
      await cdp.send('Network.enable');
      await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
      await cdp.send('Network.emulateNetworkConditions', {
        offline: false, latency: 300, downloadThroughput: 1.5e6 / 8, uploadThroughput: 1.5e6 / 8,
      });
      let coverBytes = 0, covers = 0, bytes = 0;
      const sizes = new Map();
      cdp.on('Network.responseReceived', (e) => sizes.set(e.requestId, e.response.url));
      cdp.on('Network.loadingFinished', (e) => {
        bytes += e.encodedDataLength;
        const u = sizes.get(e.requestId) || '';
        if (/\.(png|jpe?g)$/i.test(u) && !u.includes('/static/')) { covers++; coverBytes += e.encodedDataLength; }
      });
      await page.goto(B + '/Shelf/', { waitUntil: 'load', timeout: 300000 });
      const t = await page.evaluate(() => {
        const n = performance.getEntriesByType('navigation')[0];
        const inView = [...document.querySelectorAll('.grid img')].filter((i) => {
          const r = i.getBoundingClientRect();
          return r.bottom > 0 && r.top < innerHeight;
        });
        return { load: n.loadEventStart, dcl: n.domContentLoadedEventStart, inView: inView.length };
      });
      // When every cover in view has come in, load or not.
      const shown = await page.evaluate(() => new Promise((res) => {
        const t0 = performance.now();
        const tick = () => {
          const v = [...document.querySelectorAll('.grid img')].filter((i) => {
            const r = i.getBoundingClientRect();
            return r.bottom > 0 && r.top < innerHeight;
          });
          if (v.every((i) => i.complete && i.naturalWidth > 0)) res(performance.now());
          else if (performance.now() - t0 > 240000) res(-1);
          else setTimeout(tick, 50);
        };
        tick();
      }));
      runs.push({ loadMs: Math.round(t.load), domContentLoadedMs: Math.round(t.dcl), coversInViewMs: Math.round(shown),
        coversInView: t.inView, coversFetched: covers, coverBytes, bytes });
      await ctx.close();
    }
    return { throttledLoad: runs, medianLoadMs: median(runs.map((r) => r.loadMs)) };
  });
}

// Find from the library root: the one deep needle, and a word in half of all
// names; time to the first match and to the end, and the longest task the
// page ran meanwhile (the page's freeze, if any).
async function findFigures() {
  let counts;
  return withLibrary((lib) => { counts = buildBigLibrary(lib); }, async (B, browser) => {
    const out = { library: counts };
    for (const word of ['zanzibar', 'disc', 'quest ディスク']) {
      const runs = [];
      for (let i = 0; i < 3; i++) {
        const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
        const page = await ctx.newPage();
        await page.addInitScript(() => {
          window.__long = [];
          window.__first = -1;
          new MutationObserver(() => {
            if (window.__first < 0 && document.querySelector('.found-list li')) window.__first = performance.now();
          }).observe(document, { subtree: true, childList: true });
          new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__long.push([e.startTime, e.duration]); })
            .observe({ type: 'longtask', buffered: true });
        });
        await page.goto(B + '/?find=' + encodeURIComponent(word), { waitUntil: 'domcontentloaded' });
        const r = await page.evaluate(() => new Promise((res) => {
          const t0 = performance.getEntriesByType('navigation')[0].domContentLoadedEventEnd;
          const probe = () => {
            const box = document.querySelector('.found');
            if (box && box.dataset.state === 'done') {
              const doneMs = performance.now() - t0;
              // The page's longest task while find ran (its load is not counted).
              const longest = Math.max(0, ...window.__long.filter(([at]) => at >= t0).map(([, d]) => d));
              requestAnimationFrame(() => requestAnimationFrame(() => res({ firstMs: window.__first < 0 ? -1 : window.__first - t0, doneMs, matches: box.querySelectorAll('li').length,
                status: box.querySelector('.status').textContent, longestTaskMs: longest })));
            } else requestAnimationFrame(probe);
          };
          probe();
        }));
        runs.push(r);
        await ctx.close();
      }
      out[word] = {
        firstMatchMs: Math.round(median(runs.map((r) => r.firstMs))), doneMs: Math.round(median(runs.map((r) => r.doneMs))),
        longestTaskMs: Math.round(Math.max(...runs.map((r) => r.longestTaskMs))), shown: runs[0].matches, status: runs[0].status,
      };
    }
    return out;
  });
}

// A folder of GIB gibibytes in an image, zipped by the page into a file of
// the origin's private file system (handed out as the save picker's choice).
async function zipFigures() {
  const gib = Number(arg('gib', '1'));
  return withLibrary((lib, tmp) => {
    const tree = path.join(tmp, 'tree', 'BIG');
    const per = 64 * 1048576, n = Math.round(gib * 16);
    const chunk = crypto.randomBytes(per);
    for (let i = 0; i < n; i++) { chunk.writeUInt32LE(i, 0); put(path.join(tree, `part ${String(i).padStart(2, '0')}.bin`), chunk); }
    put(path.join(tree, 'small', 'readme.txt'), 'small\n');
    fs.mkdirSync(lib, { recursive: true });
    execFileSync('xorriso', ['-as', 'mkisofs', '-quiet', '-R', '-J', '-o', path.join(lib, 'big.iso'), path.join(tmp, 'tree')], { stdio: 'ignore' });
    fs.rmSync(path.join(tmp, 'tree'), { recursive: true, force: true });
  }, async (B, browser, tmp) => {
    // A profile on disk: in a context without one the private file system
    // is kept in memory, and the archive with it.
    await browser.close();
    const profile = path.join(tmp, 'profile');
    fs.rmSync(profile, { recursive: true, force: true });
    const ctx = await chromium.launchPersistentContext(profile, { ...launchOptions(), viewport: { width: 1280, height: 800 } });
    const page = ctx.pages()[0] || await ctx.newPage();
    await page.addInitScript(() => {
      window.showSaveFilePicker = async () => {
        const dir = await navigator.storage.getDirectory();
        return dir.getFileHandle('out.zip', { create: true });
      };
    });
    await page.goto(B + '/browse/big.iso/BIG', { waitUntil: 'networkidle' });
    const idle = browserRss();
    let peak = idle;
    const timer = setInterval(() => { peak = Math.max(peak, browserRss()); }, 100);
    const t0 = Date.now();
    await page.getByRole('button', { name: /as \.zip/ }).click();
    await page.waitForFunction(() => document.querySelector('.zip')?.dataset.state === 'done', null, { timeout: 600000, polling: 200 });
    const secs = (Date.now() - t0) / 1000;
    clearInterval(timer);
    const size = await page.evaluate(async () => (await (await (await navigator.storage.getDirectory()).getFileHandle('out.zip')).getFile()).size);
    await ctx.close();
    fs.rmSync(profile, { recursive: true, force: true });
    return { zipBytes: size, seconds: Math.round(secs * 10) / 10, MBps: Math.round(size / 1e6 / secs),
      browserPssIdleMiB: Math.round(idle / 1048576), browserPssPeakMiB: Math.round(peak / 1048576) };
  });
}

const parts = { load: loadFigures, find: findFigures, zip: zipFigures };
(async () => {
  const chosen = Object.keys(parts).filter(has);
  if (!chosen.length) { console.error('usage: figures.mjs --load | --find | --zip'); process.exitCode = 2; return; }
  for (const p of chosen) console.log(p + ': ' + JSON.stringify(await parts[p](), null, 2));
})().catch((e) => { console.error(e); process.exitCode = 1; });

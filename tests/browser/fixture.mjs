// The library the browser test walks: odd names in folders and images,
// covers of both shapes, long names and descriptions, nested folders, and one
// image with 5,000 files and folders ten levels deep. build() gives the
// library's folder; the small disc's own files stay in small-tree beside it.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

// An RGB PNG of w x h from its scanlines (each a filter byte, then w * 3
// bytes).
export function encodePng(w, h, raw, deflate = {}) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const x of buf) c = crcTable[(c ^ x) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const c = Buffer.alloc(4); c.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, c]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0); ihdr.writeUInt32BE(h, 4); ihdr[8] = 8; ihdr[9] = 2;
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw, deflate)), chunk('IEND', Buffer.alloc(0))]);
}

// A plain RGB picture with a frame, so a cropped cover shows in a screenshot.
export function png(w, h, [r, g, b]) {
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) {
    raw[y * (w * 3 + 1)] = 0;
    for (let x = 0; x < w; x++) {
      const edge = x < 8 || y < 8 || x >= w - 8 || y >= h - 8;
      const o = y * (w * 3 + 1) + 1 + x * 3;
      raw[o] = edge ? 255 - r : r; raw[o + 1] = edge ? 255 - g : g; raw[o + 2] = edge ? 255 - b : b;
    }
  }
  return encodePng(w, h, raw);
}

const put = (p, data) => { fs.mkdirSync(path.dirname(p), { recursive: true }); fs.writeFileSync(p, data); };
const iso = (tree, out) => {
  fs.mkdirSync(path.dirname(out), { recursive: true });
  execFileSync('xorriso', ['-as', 'mkisofs', '-quiet', '-R', '-J', '-joliet-long', '-V', 'FIXTURE', '-o', out, tree],
    { stdio: ['ignore', 'ignore', 'pipe'] });
};

export const names = {
  oddFolder: 'Spiele #1 & 100% ?',
  nonLatin: 'ディスク',
  oddImage: 'Space #2 & 50% off?.iso',
  nonLatinImage: 'Ночной диск.iso',
  longImage: 'An extraordinarily long disc image name that goes on and on to see how the cards cope with it, volume 1.iso',
  big: 'big.iso',
  bigDir: 'DATA',
  bigFiles: 5000,
  unicodeFile: 'Ünïcode 🎵 track.bin',
};
const kinds = ['.dat', '.txt', '.png', '.mp3', '.pdf', '.zip', '.exe', '.csv', '.mp4', '.iso'];

export function build(root) {
  const lib = path.join(root, 'lib');
  const src = path.join(root, 'src');

  // A small disc with odd names inside, copied under many names; its tree
  // stays, for what comes out of the disc to be checked against.
  const small = path.join(root, 'small-tree');
  put(path.join(small, 'README.TXT'), 'Read me first.\n');
  put(path.join(small, 'Docs #1', 'Manual 100%.pdf'), '%PDF-1.4\n%%EOF\n');
  put(path.join(small, 'Docs #1', 'notes & ideas?.md'), '# Notes\n');
  put(path.join(small, 'Docs #1', '説明書.txt'), 'テキスト\n');
  // Bytes that are not text, over more than one read's worth, under a name
  // outside ASCII.
  put(path.join(small, 'Docs #1', names.unicodeFile), Buffer.from(Array.from({ length: 300000 }, (_, i) => (i * 2654435761) >>> 24)));
  put(path.join(small, 'SETUP.EXE'), 'MZ');
  put(path.join(small, 'sounds.zip'), 'PK\x03\x04');
  put(path.join(small, 'data.csv'), 'a,b\n1,2\n');
  const smallIso = path.join(root, 'small.iso');
  iso(small, smallIso);

  // The big disc: 5,000 files in one folder and a chain of ten folders.
  const big = path.join(src, 'big');
  for (let i = 1; i <= names.bigFiles; i++)
    put(path.join(big, names.bigDir, `file-${String(i).padStart(4, '0')}${kinds[i % kinds.length]}`), 'x'.repeat(i % 97));
  let deep = big;
  for (let d = 1; d <= 10; d++) deep = path.join(deep, `level ${d}`);
  put(path.join(deep, 'bottom #10.txt'), 'the bottom\n');
  iso(big, path.join(lib, names.big));

  // Copies differ in size and date, so sorting has something to order.
  let nth = 0;
  const copy = (to) => {
    fs.mkdirSync(path.dirname(to), { recursive: true });
    fs.copyFileSync(smallIso, to);
    nth++;
    fs.appendFileSync(to, Buffer.alloc(((nth * 7919) % 61) * 2048));
    const t = new Date(Date.UTC(2020, 0, 1) + ((nth * 104729) % 97) * 86400e3);
    fs.utimesSync(to, t, t);
  };
  const portrait = png(200, 300, [40, 90, 160]);
  const landscape = png(320, 180, [170, 80, 40]);

  // Root: an odd-named image with a portrait cover and a long description.
  copy(path.join(lib, names.oddImage));
  put(path.join(lib, 'Space #2 & 50% off?.png'), portrait);
  put(path.join(lib, 'Space #2 & 50% off?.txt'),
    'A long description.\n' + 'It keeps going with more about the disc, its contents and its history. '.repeat(12) + '\nThe end.\n');
  copy(path.join(lib, names.longImage));
  put(path.join(lib, names.longImage.replace(/\.iso$/, '.jpg')), landscape);
  copy(path.join(lib, names.nonLatinImage));
  put(path.join(lib, 'Ночной диск.txt'), 'Описание диска.\n');

  // Nested folders with odd and non-Latin names; a shelf of many images.
  const odd = path.join(lib, names.oddFolder);
  copy(path.join(odd, 'Adventure', 'quest & co #3.iso'));
  put(path.join(odd, 'Adventure', 'quest & co #3.png'), landscape);
  put(path.join(odd, 'Adventure', 'quest & co #3.txt'), 'A quest for three.\n');
  copy(path.join(odd, 'Deeper', 'Still deeper', 'bottom.iso'));
  copy(path.join(odd, 'PUZZLE.ISO'));
  put(path.join(odd, 'PUZZLE.ISO.txt'), 'Upper-case name; its sidecars keep the whole name.\n');
  copy(path.join(lib, names.nonLatin, '音楽 2026.iso'));
  put(path.join(lib, names.nonLatin, '音楽 2026.png'), portrait);
  for (let i = 1; i <= 30; i++) {
    const n = `Shelf disc ${String(i).padStart(2, '0')}`;
    copy(path.join(lib, 'Shelf', `${n}.iso`));
    if (i % 3 === 0) {
      put(path.join(lib, 'Shelf', `${n}.png`), i % 2 ? portrait : landscape);
      put(path.join(lib, 'Shelf', `${n}.txt`), `Disc number ${i} of the shelf.\n`);
    }
  }
  fs.mkdirSync(path.join(lib, 'Empty folder'), { recursive: true });
  fs.rmSync(src, { recursive: true, force: true });
  return lib;
}

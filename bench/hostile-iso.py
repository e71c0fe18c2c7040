#!/usr/bin/env python3
"""Writes ISO 9660 images that no mastering tool makes, for the hostile-image
benchmark (bench/hostile-images.sh).

  hostile-iso.py loop OUT         root holds SUB, a directory whose extent is
                                  the root again (/SUB/SUB/... never ends)
  hostile-iso.py celoop OUT       Rock Ridge names whose continuation areas
                                  lead back to themselves, and a SUB loop
  hostile-iso.py huge OUT [MIB]   a root directory filling the image (32 MiB
                                  by default) with one-letter file records,
                                  about 60 per sector; only the last is "Z"
  hostile-iso.py deep OUT LEVELS  a real tree LEVELS directories deep, every
                                  level holding one directory "A"
"""
import struct
import sys

SECTOR = 2048
ROOT = 18  # first sector after the descriptors


def both32(v):
    return struct.pack("<I", v) + struct.pack(">I", v)


def both16(v):
    return struct.pack("<H", v) + struct.pack(">H", v)


STAMP = bytes([120, 6, 15, 12, 30, 45, 0])  # 2020-06-15 12:30:45 UTC


def record(ident, extent, size, is_dir, su=b""):
    pad = b"\0" if len(ident) % 2 == 0 else b""
    body = (both32(extent) + both32(size) + STAMP + bytes([2 if is_dir else 0, 0, 0]) +
            both16(1) + bytes([len(ident)]) + ident + pad + su)
    return bytes([len(body) + 2, 0]) + body


def susp(sig, body):
    return sig + bytes([4 + len(body), 1]) + body


def ce(block, offset, length):
    return susp(b"CE", both32(block) + both32(offset) + both32(length))


def descriptors(total_sectors, root_size):
    pvd = bytearray(SECTOR)
    pvd[0:7] = b"\x01CD001\x01"
    pvd[40:72] = b"HOSTILE".ljust(32)
    pvd[80:88] = both32(total_sectors)
    pvd[120:124] = both16(1)
    pvd[124:128] = both16(1)
    pvd[128:132] = both16(SECTOR)
    pvd[132:140] = both32(0)
    root = record(b"\0", ROOT, root_size, True)
    pvd[156:156 + len(root)] = root
    term = bytearray(SECTOR)
    term[0:7] = b"\xffCD001\x01"
    return bytes(16 * SECTOR) + bytes(pvd) + bytes(term)


def sector_of(records):
    s = b"".join(records)
    assert len(s) <= SECTOR
    return s.ljust(SECTOR, b"\0")


def loop(out):
    with open(out, "wb") as f:
        f.write(descriptors(ROOT + 1, SECTOR))
        f.write(sector_of([record(b"\0", ROOT, SECTOR, True), record(b"\1", ROOT, SECTOR, True),
                           record(b"SUB", ROOT, SECTOR, True)]))


def celoop(out):
    # Sector ROOT+1: the ER entry, then a CE back to this very area; sector
    # ROOT+2: a name piece and a CE back to itself.
    rrip = b"RRIP_1991A"
    er = susp(b"ER", bytes([len(rrip), 0, 0, 1]) + rrip)
    area1 = er + ce(ROOT + 1, 0, len(er) + 28)
    area2 = susp(b"NM", b"\0loop") + ce(ROOT + 2, 0, 9 + 28)
    sp = susp(b"SP", b"\xbe\xef\0")
    root = [record(b"\0", ROOT, SECTOR, True, sp + ce(ROOT + 1, 0, len(area1))),
            record(b"\1", ROOT, SECTOR, True),
            record(b"SUB", ROOT, SECTOR, True, susp(b"NM", b"\0sub")),
            record(b"F.TXT;1", ROOT + 2, 4, False, ce(ROOT + 2, 0, len(area2)))]
    with open(out, "wb") as f:
        f.write(descriptors(ROOT + 3, SECTOR))
        f.write(sector_of(root))
        f.write(area1.ljust(SECTOR, b"\0"))
        f.write(area2.ljust(SECTOR, b"\0"))


def huge(out, mib):
    total = mib * 1024 * 1024 // SECTOR
    dir_sectors = total - ROOT
    size = dir_sectors * SECTOR
    letters = b"ABCDEFGHIJKLMNOPQRSTUVWXY"
    per = SECTOR // 34
    n = 0
    with open(out, "wb") as f:
        f.write(descriptors(total, size))
        for s in range(dir_sectors):
            recs = []
            if s == 0:
                recs = [record(b"\0", ROOT, size, True), record(b"\1", ROOT, size, True)]
            while len(recs) < per:
                last = s == dir_sectors - 1 and len(recs) == per - 1
                ident = b"Z" if last else letters[n % len(letters):][:1]
                recs.append(record(ident, 0, 0, False))
                n += 1
            f.write(sector_of(recs))
    print(f"{n} records", file=sys.stderr)


def deep(out, levels):
    with open(out, "wb") as f:
        f.write(descriptors(ROOT + levels + 1, SECTOR))
        for i in range(levels + 1):
            here, up = ROOT + i, ROOT + max(i - 1, 0)
            recs = [record(b"\0", here, SECTOR, True), record(b"\1", up, SECTOR, True)]
            if i < levels:
                recs.append(record(b"A", here + 1, SECTOR, True))
            f.write(sector_of(recs))


def main():
    kind, out = sys.argv[1], sys.argv[2]
    if kind == "loop":
        loop(out)
    elif kind == "celoop":
        celoop(out)
    elif kind == "huge":
        huge(out, int(sys.argv[3]) if len(sys.argv) > 3 else 32)
    elif kind == "deep":
        deep(out, int(sys.argv[3]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()

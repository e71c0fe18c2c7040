#!/usr/bin/env python3
"""Tarnwell against nginx, side by side on loopback, over every scenario:

  S1   4 KiB /static/ asset                       wrk
  S1b  100 KiB /static/ file                      wrk
  S2   1 GiB /raw/ file                           curl, one download at a time
  S3   1 GiB out of an image vs nginx's plain file  curl
  S4   64 KiB Range of the 1 GiB /raw/ file       wrk
  S5   /browse/ of a 5,000-entry directory vs autoindex of the same names
  S6   library folder of 500 images with .txt and .png beside each vs autoindex
  S7   a file 8 levels deep in an image vs the same path on disk

The two servers take turns, scenario by scenario, for a few rounds, so load
from elsewhere on the machine hits both alike. Per scenario it reports the
median of each server's rate and their ratio (Tarnwell / nginx: above 1 is
faster), CPU per request (utime + stime from /proc of every process of each
server, divided by the requests served) and the ratio of that (below 1 is
cheaper), and the servers' resident memory after the scenario.

    bench/compare.py [build/tarnwell]  [--rounds 3] [--duration 4] [--only S5,S6]
    make bench-compare

Env: PORT_BASE (two ports from there instead of free ones), BENCH_DATA (a
folder that keeps the generated library between runs, ~2.1 GiB).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import benchlib as b

RANGE = "bytes=1048576-1114111"  # 64 KiB
DEEP = b.S7_DEEP[len("s7/"):] + "/file.txt"

# name, description, kind, Tarnwell path, nginx path, extra request headers
SCENARIOS = [
    ("S1", "4 KiB /static/ asset", "wrk", "/static/asset.css", "/static/asset.css", ()),
    ("S1b", "100 KiB /static/ file", "wrk", "/static/page100k.css", "/static/page100k.css", ()),
    ("S2", "1 GiB /raw/", "get", "/raw/big.bin", "/raw/big.bin", ()),
    ("S3", "1 GiB out of an image vs plain file", "get", "/file/big.iso/big.bin", "/raw/big.bin", ()),
    ("S4", "64 KiB Range of a 1 GiB /raw/ file", "wrk", "/raw/big.bin", "/raw/big.bin", (f"Range: {RANGE}",)),
    ("S5", "/browse/ of 5,000 entries vs autoindex", "wrk", "/browse/s5.iso/dir", f"/{b.S5_DIR}/", ()),
    ("S6", "library folder of 500 images vs autoindex", "wrk", f"/{b.S6_DIR}/", f"/{b.S6_DIR}/", ()),
    ("S7", "file 8 levels deep in an image vs on disk", "wrk", f"/file/s7.iso/{DEEP}", f"/s7/{DEEP}", ()),
]
BIG_ONES = {"S2", "S3", "S4"}


def check(tw_port, ng_port, scen):
    """Both servers answer each scenario, and where the bytes must agree they do."""
    for name, _, kind, twp, ngp, hdrs in scen:
        h = dict(x.split(": ", 1) for x in hdrs)
        if kind == "get":
            continue  # the same file as S4's, checked there
        st1, body1 = b.fetch(tw_port, twp, h)
        st2, body2 = b.fetch(ng_port, ngp, h)
        want = 206 if hdrs else 200
        if st1 != want or st2 != want:
            b.die(f"{name}: status {st1} from tarnwell, {st2} from nginx (want {want})")
        if name in ("S1", "S1b", "S4", "S7") and body1 != body2:
            b.die(f"{name}: the two servers sent different bytes")
        if not body1:
            b.die(f"{name}: empty page")


def download(port, path):
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{speed_download} %{size_download}",
                          f"http://127.0.0.1:{port}{path}"], check=True, capture_output=True, text=True).stdout
    speed, size = out.split()
    if int(size) != 1 << 30:
        b.die(f"{path}: {size} bytes instead of 1 GiB")
    return float(speed)


def run_one(kind, port, path, hdrs, pids, args):
    """One turn of one server: (rate, CPU seconds per request or per GiB)."""
    cpu0 = b.cpu_seconds(pids)
    if kind == "wrk":
        reqs, rate, failed = b.wrk(f"http://127.0.0.1:{port}{path}", args.duration, args.threads,
                                   args.conns, hdrs)
        if failed:
            b.die(f"{path}: {failed} failed replies on port {port}")
        units = reqs
    else:
        speeds = [download(port, path) for _ in range(args.downloads)]
        rate = b.median(speeds) / 1e9
        units = args.downloads
    return rate, (b.cpu_seconds(pids) - cpu0) / units


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("binary", nargs="?")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--duration", type=int, default=4, help="wrk seconds per turn")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--conns", type=int, default=64)
    ap.add_argument("--downloads", type=int, default=2, help="1 GiB downloads per turn (S2, S3)")
    ap.add_argument("--only", help="comma-separated scenario names")
    ap.add_argument("--nginx-workers", default="auto", help="auto: one per core")
    args = ap.parse_args()
    b.need("nginx", "wrk", "curl", "xorriso")
    binary = b.tarnwell_binary(args.binary)

    scen = SCENARIOS
    if args.only:
        want = set(args.only.split(","))
        scen = [s for s in SCENARIOS if s[0] in want]
    big = any(s[0] in BIG_ONES for s in scen)

    keep = os.environ.get("BENCH_DATA")
    root = keep or tempfile.mkdtemp(prefix="tw-compare-")
    tw = ng = None
    try:
        lib, work = b.make_library(root, big=big)
        b.warm(lib)
        tw_port, ng_port = b.ports(2)
        tw = b.start_tarnwell(binary, lib, work, tw_port)
        ng = b.start_nginx(root, lib, work, ng_port, args.nginx_workers)
        check(tw_port, ng_port, scen)
        fresh_rss = b.status_kb(tw.pid, "VmRSS")
        load0 = b.loadavg()

        res = {s[0]: {"tw": [], "ng": [], "twcpu": [], "ngcpu": [], "twrss": 0, "ngrss": 0} for s in scen}
        for rnd in range(args.rounds):
            for name, _, kind, twp, ngp, hdrs in scen:
                turns = [("tw", tw_port, twp, [tw.pid]), ("ng", ng_port, ngp, b.family(ng.pid))]
                if rnd % 2:
                    turns.reverse()
                for who, port, path, pids in turns:
                    rate, cpu = run_one(kind, port, path, hdrs, pids, args)
                    res[name][who].append(rate)
                    res[name][who + "cpu"].append(cpu)
                    res[name][who + "rss"] = max(res[name][who + "rss"], b.rss_kb(pids))
            print(f"round {rnd + 1}/{args.rounds} done, load {b.loadavg()}", file=sys.stderr)
        load1 = b.loadavg()

        print(f"Tarnwell / nginx on loopback, {args.rounds} interleaved rounds, medians; "
              f"wrk -t{args.threads} -c{args.conns} -d{args.duration}s, nginx {args.nginx_workers} workers, "
              f"{os.cpu_count()} cores; load average {load0} before, {load1} after")
        print()
        print("| scenario | Tarnwell | nginx | ratio | CPU Tarnwell | CPU nginx | CPU ratio | RSS Tarnwell / nginx MiB |")
        print("|---|---|---|---|---|---|---|---|")
        for name, desc, kind, *_ in scen:
            r = res[name]
            t, n = b.median(r["tw"]), b.median(r["ng"])
            tc, nc = b.median(r["twcpu"]), b.median(r["ngcpu"])
            if kind == "wrk":
                rate = f"{t:,.0f} req/s | {n:,.0f} req/s"
                cpu = f"{tc * 1e6:.1f} µs/req | {nc * 1e6:.1f} µs/req"
            else:
                rate = f"{t:.2f} GB/s | {n:.2f} GB/s"
                cpu = f"{tc * 1e3:.0f} ms/GiB | {nc * 1e3:.0f} ms/GiB"
            print(f"| {name} {desc} | {rate} | {t / n:.2f} | {cpu} | {tc / nc:.2f} | "
                  f"{r['twrss'] / 1024:.0f} / {r['ngrss'] / 1024:.0f} |")
        print()
        print(f"Tarnwell RSS: {fresh_rss / 1024:.1f} MiB after start-up, "
              f"peak {b.status_kb(tw.pid, 'VmHWM') / 1024:.0f} MiB, "
              f"{b.status_kb(tw.pid, 'VmRSS') / 1024:.0f} MiB at the end, "
              f"{b.status_kb(tw.pid, 'Threads')} threads")
    finally:
        b.stop(tw)
        b.stop(ng)
        if not keep:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()

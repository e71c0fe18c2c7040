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

  S6/4 S6 with 4 connections instead of 64

nginx runs twice, with tcp_nopush on and off, and each scenario is weighed
against the setting that cost nginx less CPU per request there. The servers
take turns, scenario by scenario, for a few rounds, so load from elsewhere
on the machine hits them alike. Per scenario it reports the median of each
server's rate and their ratio (Tarnwell / nginx: above 1 is faster), CPU per
request (utime + stime from /proc of every process of each server, divided
by the requests served) and the ratio of that (below 1 is cheaper), and the
servers' resident memory after the scenario.

S6 is also weighed against its floor (bench/s6_floor.cpp, built beside the
server as bench/s6_floor): the folder read, the status queries and the
description reads that the page cannot do without, run in each round on
its own (against S6/4), as one copy per core at once and as one thread per
core in one process (both against S6 at 64 connections). Threads of one
process share its descriptor table, whose lock every open and close takes,
so the last is the floor of any server that is one process.

    bench/compare.py [build/tarnwell]  [--rounds 3] [--duration 4] [--only S5,S6]
    bench/compare.py --pin 0,1 --nginx-workers 2   both servers (and the floor)
                                                   on two processors, wrk and
                                                   curl on the others
    make bench-compare

Env: PORT_BASE (three ports from there instead of free ones), BENCH_DATA (a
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
    ("S6/4", "the same with 4 connections", "wrk", f"/{b.S6_DIR}/", f"/{b.S6_DIR}/", ()),
    ("S7", "file 8 levels deep in an image vs on disk", "wrk", f"/file/s7.iso/{DEEP}", f"/s7/{DEEP}", ()),
]
BIG_ONES = {"S2", "S3", "S4"}
# Scenarios run with other than --conns connections.
CONNS = {"S6/4": 4}
NOPUSH = ("on", "off")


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


def download(port, path, cpus=None):
    out = subprocess.run(b.pinned(cpus, ["curl", "-s", "-o", "/dev/null", "-w", "%{speed_download} %{size_download}",
                                         f"http://127.0.0.1:{port}{path}"]),
                         check=True, capture_output=True, text=True).stdout
    speed, size = out.split()
    if int(size) != 1 << 30:
        b.die(f"{path}: {size} bytes instead of 1 GiB")
    return float(speed)


def run_one(kind, port, path, hdrs, pids, args, conns=None):
    """One turn of one server: (rate, CPU seconds per request or per GiB)."""
    cpu0 = b.cpu_seconds(pids)
    if kind == "wrk":
        reqs, rate, failed = b.wrk(f"http://127.0.0.1:{port}{path}", args.duration, args.threads,
                                   conns or args.conns, hdrs, getattr(args, "client_cpus", None))
        if failed:
            b.die(f"{path}: {failed} failed replies on port {port}")
        units = reqs
    else:
        speeds = [download(port, path, getattr(args, "client_cpus", None)) for _ in range(args.downloads)]
        rate = b.median(speeds) / 1e9
        units = args.downloads
    return rate, (b.cpu_seconds(pids) - cpu0) / units


def floor_turn(floor, folder, seconds, copies, threads=1, cpus=None):
    """The floor run as `copies` processes of `threads` threads at once: CPU
    seconds per pass, over all of them."""
    procs = [subprocess.Popen(b.pinned(cpus, [floor, folder, str(seconds), str(threads)]), stdout=subprocess.PIPE,
                              text=True)
             for _ in range(copies)]
    passes = cpu = 0.0
    for p in procs:
        out, _ = p.communicate()
        if p.returncode != 0:
            b.die(f"{floor} failed (status {p.returncode})")
        n, c, *_ = out.split()
        passes += int(n)
        cpu += float(c)
    return cpu / passes


def fmt_rate(kind, x):
    return f"{x:,.0f} req/s" if kind == "wrk" else f"{x:.2f} GB/s"


def fmt_cpu(kind, x):
    return f"{x * 1e6:.1f} µs/req" if kind == "wrk" else f"{x * 1e3:.0f} ms/GiB"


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
    ap.add_argument("--floor", help="the floor program (default: bench/s6_floor beside the binary)")
    ap.add_argument("--pin", metavar="CPUS", help="run both servers and the floor on these processors only "
                    "(taskset list, e.g. 0,1), the clients on all others")
    args = ap.parse_args()
    b.need("nginx", "wrk", "curl", "xorriso")
    binary = b.tarnwell_binary(args.binary)

    scen = SCENARIOS
    if args.only:
        want = set(args.only.split(","))
        scen = [s for s in SCENARIOS if s[0] in want]
    big = any(s[0] in BIG_ONES for s in scen)
    floor = None
    if any(s[0].startswith("S6") for s in scen):
        floor = os.path.abspath(args.floor or os.path.join(os.path.dirname(binary), "bench", "s6_floor"))
        if not os.access(floor, os.X_OK):
            b.die(f"no {floor}; build first (make build)")
    cores = os.cpu_count()
    args.client_cpus = None
    if args.pin:
        pinned_cpus = set()
        for part in args.pin.split(","):
            lo, _, hi = part.partition("-")
            pinned_cpus.update(range(int(lo), int(hi or lo) + 1))
        args.client_cpus = ",".join(str(c) for c in sorted(os.sched_getaffinity(0) - pinned_cpus))
        cores = len(pinned_cpus)

    keep = os.environ.get("BENCH_DATA")
    root = keep or tempfile.mkdtemp(prefix="tw-compare-")
    tw = None
    ngs = {}
    try:
        lib, work = b.make_library(root, big=big)
        b.warm(lib)
        tw_port, *ng_ports = b.ports(1 + len(NOPUSH))
        tw = b.start_tarnwell(binary, lib, work, tw_port, cpus=args.pin)
        for np, port in zip(NOPUSH, ng_ports):
            ngs[np] = (b.start_nginx(root, lib, work, port, args.nginx_workers, np, args.pin), port)
            check(tw_port, port, scen)
        fresh_rss = b.status_kb(tw.pid, "VmRSS")
        load0 = b.loadavg()

        who_all = ["tw"] + [f"ng-{np}" for np in NOPUSH]
        res = {s[0]: {w: {"rate": [], "cpu": [], "rss": 0} for w in who_all} for s in scen}
        floors = {"alone": [], "cores": [], "threads": []}
        for rnd in range(args.rounds):
            for name, _, kind, twp, ngp, hdrs in scen:
                turns = [("tw", tw_port, twp, [tw.pid])]
                turns += [(f"ng-{np}", port, ngp, b.family(p.pid)) for np, (p, port) in ngs.items()]
                # Each server goes first in turn.
                k = rnd % len(turns)
                turns = turns[k:] + turns[:k]
                for who, port, path, pids in turns:
                    rate, cpu = run_one(kind, port, path, hdrs, pids, args, CONNS.get(name))
                    r = res[name][who]
                    r["rate"].append(rate)
                    r["cpu"].append(cpu)
                    r["rss"] = max(r["rss"], b.rss_kb(pids))
            if floor:
                folder = os.path.join(lib, b.S6_DIR)
                floors["alone"].append(floor_turn(floor, folder, args.duration, 1, 1, args.pin))
                floors["cores"].append(floor_turn(floor, folder, args.duration, cores, 1, args.pin))
                floors["threads"].append(floor_turn(floor, folder, args.duration, 1, cores, args.pin))
            print(f"round {rnd + 1}/{args.rounds} done, load {b.loadavg()}", file=sys.stderr)
        load1 = b.loadavg()

        med = {n: {w: (b.median(v["rate"]), b.median(v["cpu"]), v["rss"]) for w, v in r.items()}
               for n, r in res.items()}
        print(f"Tarnwell / nginx on loopback, {args.rounds} interleaved rounds, medians; "
              f"wrk -t{args.threads} -c{args.conns} -d{args.duration}s (S6/4: -c4), "
              f"nginx {args.nginx_workers} workers, {cores} cores"
              f"{f' (both servers on processors {args.pin}, the clients on the others)' if args.pin else ''}; "
              f"load average {load0} before, {load1} after")
        print()
        print("nginx's figures are those of its cheaper tcp_nopush setting in each scenario (the CPU "
              "of both is shown).")
        print()
        print("| scenario | Tarnwell | nginx | ratio | CPU Tarnwell | CPU nginx nopush on / off | CPU ratio "
              "| RSS Tarnwell / nginx MiB |")
        print("|---|---|---|---|---|---|---|---|")
        for name, desc, kind, *_ in scen:
            m = med[name]
            t, tc, trss = m["tw"]
            best = min(NOPUSH, key=lambda np: m[f"ng-{np}"][1])
            n, nc, nrss = m[f"ng-{best}"]
            both = " / ".join(fmt_cpu(kind, m[f"ng-{np}"][1]) + ("*" if np == best else "") for np in NOPUSH)
            print(f"| {name} {desc} | {fmt_rate(kind, t)} | {fmt_rate(kind, n)} | {t / n:.2f} | "
                  f"{fmt_cpu(kind, tc)} | {both} | {tc / nc:.2f} | {trss / 1024:.0f} / {nrss / 1024:.0f} |")
        if floor and floors["alone"]:
            fa, fc, ft = (b.median(floors[k]) for k in ("alone", "cores", "threads"))
            print()
            print(f"S6 against its floor ({os.path.basename(floor)}: the folder read, one status query per "
                  f"entry, each description opened, read and closed; alone, as {cores} processes at once, and "
                  f"as {cores} threads of one process):")
            print()
            print("| S6 | Tarnwell CPU | floor CPU | Tarnwell / floor | nginx CPU | Tarnwell / nginx |")
            print("|---|---|---|---|---|---|")
            rows = (("S6/4", "4 connections", fa, "alone"),
                    ("S6", f"{args.conns} connections", fc, f"{cores} processes"),
                    ("S6", f"{args.conns} connections", ft, f"{cores} threads"))
            for name, label, fl, how in rows:
                if name not in med:
                    continue
                m = med[name]
                tc = m["tw"][1]
                nc = min(m[f"ng-{np}"][1] for np in NOPUSH)
                print(f"| {label} | {tc * 1e6:.0f} µs/req | {fl * 1e6:.0f} µs/pass ({how}) | {tc / fl:.2f} | "
                      f"{nc * 1e6:.0f} µs/req | {tc / nc:.2f} |")
        print()
        print(f"Tarnwell RSS: {fresh_rss / 1024:.1f} MiB after start-up, "
              f"peak {b.status_kb(tw.pid, 'VmHWM') / 1024:.0f} MiB, "
              f"{b.status_kb(tw.pid, 'VmRSS') / 1024:.0f} MiB at the end, "
              f"{b.status_kb(tw.pid, 'Threads')} threads")
    finally:
        b.stop(tw)
        for p, _ in ngs.values():
            b.stop(p)
        if not keep:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Two Tarnwell binaries side by side (A/B) on the wrk scenarios of compare.py,
to tell whether a change moved a figure: they take turns, round by round, over
the same library, so load from elsewhere on the machine hits both alike.
Reports per scenario the median req/s and CPU per request of each and the
ratio B / A.

    bench/ab.py OLD_BINARY NEW_BINARY [--rounds 5] [--duration 4] [--only S1,S7]
"""

import argparse
import os
import shutil
import sys
import tempfile

import benchlib as b
from compare import BIG_ONES, CONNS, SCENARIOS, run_one


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("a")
    ap.add_argument("b")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--duration", type=int, default=4, help="wrk seconds per turn")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--conns", type=int, default=64)
    ap.add_argument("--only", default="S1", help="comma-separated wrk scenario names")
    args = ap.parse_args()
    b.need("wrk", "curl", "xorriso")
    want = set(args.only.split(","))
    scen = [s for s in SCENARIOS if s[0] in want and s[2] == "wrk"]
    if not scen:
        b.die("no wrk scenario selected")

    keep = os.environ.get("BENCH_DATA")
    root = keep or tempfile.mkdtemp(prefix="tw-ab-")
    procs = []
    try:
        lib, work = b.make_library(root, big=any(s[0] in BIG_ONES for s in scen))
        b.warm(lib)
        ports = b.ports(2)
        for binary, port in zip((args.a, args.b), ports):
            procs.append(b.start_tarnwell(b.tarnwell_binary(binary), lib, work, port))
        load0 = b.loadavg()
        res = {s[0]: {w: ([], []) for w in "AB"} for s in scen}
        for rnd in range(args.rounds):
            for name, _, kind, path, _, hdrs in scen:
                turns = [("A", ports[0], procs[0]), ("B", ports[1], procs[1])]
                if rnd % 2:
                    turns.reverse()
                for who, port, p in turns:
                    rate, cpu = run_one(kind, port, path, hdrs, [p.pid], args, CONNS.get(name))
                    res[name][who][0].append(rate)
                    res[name][who][1].append(cpu)
            print(f"round {rnd + 1}/{args.rounds} done, load {b.loadavg()}", file=sys.stderr)
        print(f"A = {args.a}, B = {args.b}; {args.rounds} interleaved rounds, medians; "
              f"wrk -t{args.threads} -c{args.conns} -d{args.duration}s; "
              f"load average {load0} before, {b.loadavg()} after")
        print()
        print("| scenario | A req/s | B req/s | B / A | A µs/req | B µs/req | B / A CPU |")
        print("|---|---|---|---|---|---|---|")
        for name, *_ in scen:
            ra, ca = map(b.median, res[name]["A"])
            rb, cb = map(b.median, res[name]["B"])
            print(f"| {name} | {ra:,.0f} | {rb:,.0f} | {rb / ra:.2f} | {ca * 1e6:.1f} | {cb * 1e6:.1f} | "
                  f"{cb / ca:.2f} |")
    finally:
        for p in procs:
            b.stop(p)
        if not keep:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()

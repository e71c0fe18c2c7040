#!/usr/bin/env python3
"""The server's memory: fresh, under load, after load, and with idle clients.

1. Fresh start: resident set (VmRSS) right after start-up.
2. Load: 64 clients (wrk -t2 -c64) fetch the /browse/ page of a 5,000-entry
   directory for a while; the peak resident set is VmHWM, and the thread
   count is sampled during the load.
3. After load: the resident set sampled each second for up to 60 s, with the
   first moment it is back within 2x the fresh-start figure.
4. Idle connections (--idle N, 0 to skip): N keep-alive connections that
   each made one request, then sit idle; growth per connection.

    bench/memory.py [build/tarnwell] [--seconds 10] [--idle 10000]
    make bench-memory

Env: PORT_BASE (the port to use instead of a free one), BENCH_DATA (a folder
that keeps the generated library between runs), and anything the server's
allocator reads (run under another allocator with LD_PRELOAD, for instance).
"""

import argparse
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import benchlib as b

PAGE = "/browse/s5.iso/dir"


def load_phase(proc, port, seconds, conns):
    peak_threads = [0]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak_threads[0] = max(peak_threads[0], b.status_kb(proc.pid, "Threads"))
            time.sleep(0.1)

    t = threading.Thread(target=sample)
    t.start()
    try:
        reqs, rps, failed = b.wrk(f"http://127.0.0.1:{port}{PAGE}", seconds, 2, conns)
    finally:
        done.set()
        t.join()
    return reqs, rps, failed, peak_threads[0]


def idle_phase(proc, port, n):
    want = n + 100
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
    request = b"GET /static/asset.css HTTP/1.1\r\nHost: x\r\n\r\n"
    before = b.status_kb(proc.pid, "VmRSS")
    conns = []
    try:
        for _ in range(n):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(request)
            conns.append(s)
        for s in conns:
            got = b""
            while b"\r\n\r\n" not in got:
                chunk = s.recv(65536)
                if not chunk:
                    b.die("server closed an idle connection")
                got += chunk
            if not got.startswith(b"HTTP/1.1 200"):
                b.die(f"unexpected reply: {got[:80]!r}")
        time.sleep(1.0)
        after = b.status_kb(proc.pid, "VmRSS")
        threads = b.status_kb(proc.pid, "Threads")
    finally:
        for s in conns:
            s.close()
    return before, after, threads


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("binary", nargs="?")
    ap.add_argument("--seconds", type=int, default=10, help="length of the load")
    ap.add_argument("--conns", type=int, default=64)
    ap.add_argument("--after", type=int, default=60, help="seconds to watch after the load")
    ap.add_argument("--idle", type=int, default=10000, help="idle keep-alive connections (0: skip)")
    args = ap.parse_args()
    b.need("wrk", "xorriso")
    binary = b.tarnwell_binary(args.binary)

    keep = os.environ.get("BENCH_DATA")
    root = keep or tempfile.mkdtemp(prefix="tw-memory-")
    proc = None
    try:
        lib, work = b.make_library(root, big=False)
        b.warm(lib)
        (port,) = b.ports(1)
        proc = b.start_tarnwell(binary, lib, work, port)
        time.sleep(0.5)
        fresh = b.status_kb(proc.pid, "VmRSS")
        st, page = b.fetch(port, PAGE)
        if st != 200 or not page:
            b.die(f"{PAGE}: status {st}")
        load0 = b.loadavg()
        print(f"fresh start: {fresh / 1024:.1f} MiB, {b.status_kb(proc.pid, 'Threads')} threads; "
              f"the page is {len(page):,} bytes")

        reqs, rps, failed, threads = load_phase(proc, port, args.seconds, args.conns)
        peak = b.status_kb(proc.pid, "VmHWM")
        print(f"load: {args.conns} clients on {PAGE} for {args.seconds} s: {rps:,.0f} req/s "
              f"({reqs} requests, {failed} failed), up to {threads} threads")
        print(f"peak RSS (VmHWM): {peak / 1024:.1f} MiB, "
              f"{(peak - fresh) / args.conns:.0f} KiB per client over the fresh start")

        t0 = time.monotonic()
        back = None
        samples = {}
        while True:
            el = time.monotonic() - t0
            rss = b.status_kb(proc.pid, "VmRSS")
            if back is None and rss <= 2 * fresh:
                back = el
            for mark in (2, 10, 30, 60):
                if mark not in samples and el >= mark:
                    samples[mark] = (rss, b.status_kb(proc.pid, "Threads"))
            if el >= args.after or (back is not None and el >= min(args.after, 2)):
                samples.setdefault("end", (rss, b.status_kb(proc.pid, "Threads")))
                break
            time.sleep(1.0 if el >= 2 else 0.25)
        marks = ", ".join(f"{k} s: {v[0] / 1024:.1f} MiB ({v[1]} threads)" for k, v in samples.items() if k != "end")
        end = samples["end"]
        print(f"after load: {marks}{'; ' if marks else ''}at {time.monotonic() - t0:.0f} s: "
              f"{end[0] / 1024:.1f} MiB ({end[1]} threads)")
        print(f"back within 2x fresh ({2 * fresh / 1024:.1f} MiB): "
              + (f"after {back:.1f} s" if back is not None else f"not within {args.after} s"))

        if args.idle:
            before, after, threads = idle_phase(proc, port, args.idle)
            print(f"{args.idle} idle keep-alive connections: {before / 1024:.1f} -> {after / 1024:.1f} MiB, "
                  f"{(after - before) * 1024 / args.idle:.0f} bytes each, {threads} threads")
        print(f"load average {load0} before, {b.loadavg()} after ({os.cpu_count()} cores)")
    finally:
        b.stop(proc)
        if not keep:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()

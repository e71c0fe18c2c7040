#!/usr/bin/env python3
"""What stalled clients cost the server: threads, memory, and the latency of
everyone else.

Starts the server binary on a loopback port (working directory: the source
tree, so the shipped templates and static assets load) over a temporary
library holding one big sparse file, then runs three phases while a probe
fetches a small /static/ asset on a fresh connection every 100 ms:

  mixed   slow-body clients (a POST with a Content-Length whose body comes one
          byte a second) and downloaders that ask for the big file under
          /raw/ and never read, held for a while;
  memory  many slow-body clients: resident memory per stalled client;
  leave   every client goes; how long until threads and resident memory are
          back to their idle levels;
  heads   many clients each leave a 900 KiB request head unfinished: what
          they hold together.

Goals it checks: threads at most 2 x cores + 16, probe worst under 500 ms,
at most 64 KiB per stalled client, back to idle within 60 s, unfinished
heads held within min(256 MiB, a quarter of the memory).

    bench/hostile-clients.py build/tarnwell
    bench/hostile-clients.py /path/to/other/tarnwell --slow 500 --memory 2000

Keep the downloaders to a few hundred: each one that never reads pins a full
kernel send buffer.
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


def status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def free_port(lo=21000, hi=21999):
    for port in range(lo, hi + 1):
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            s.close()
    raise SystemExit("no free port in range")


class Probe(threading.Thread):
    """Fetches path on a new connection every 100 ms; keeps the latencies."""

    def __init__(self, port, path):
        super().__init__(daemon=True)
        self.port, self.path = port, path
        self.lock = threading.Lock()
        self.samples = []
        self.failures = 0
        self.stopped = False

    def fetch(self):
        t0 = time.monotonic()
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(f"GET {self.path} HTTP/1.1\r\nHost: probe\r\nConnection: close\r\n\r\n".encode())
            data = b""
            while True:
                b = s.recv(65536)
                if not b:
                    break
                data += b
        if not data.startswith(b"HTTP/1.1 200 "):
            raise OSError("bad reply")
        return time.monotonic() - t0

    def run(self):
        while not self.stopped:
            try:
                d = self.fetch()
                with self.lock:
                    self.samples.append(d)
            except OSError:
                with self.lock:
                    self.failures += 1
            time.sleep(0.1)

    def take(self):
        """Worst latency (ms), count and failures since the last take."""
        with self.lock:
            s, f = self.samples, self.failures
            self.samples, self.failures = [], 0
        return (max(s) * 1000 if s else float("nan")), len(s), f


def connect_many(port, n, first, rcvbuf=None):
    socks = []
    for _ in range(n):
        s = socket.socket()
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.connect(("127.0.0.1", port))
        s.sendall(first)
        socks.append(s)
    return socks


class Trickle(threading.Thread):
    """Sends one body byte a second on each socket."""

    def __init__(self, socks):
        super().__init__(daemon=True)
        self.socks = socks
        self.stopped = False

    def run(self):
        while not self.stopped:
            t0 = time.monotonic()
            for s in self.socks:
                try:
                    s.send(b"x", socket.MSG_DONTWAIT)
                except OSError:
                    pass
            time.sleep(max(0.0, 1.0 - (time.monotonic() - t0)))


def close_all(socks):
    for s in socks:
        try:
            s.close()
        except OSError:
            pass


class Server:
    def __init__(self, binary, src, lib, port, fds):
        def limits():
            resource.setrlimit(resource.RLIMIT_NOFILE, (fds, fds))

        self.proc = subprocess.Popen([binary, "-dir", lib, "-addr", f"127.0.0.1:{port}"], cwd=src,
                                     stdout=subprocess.DEVNULL, preexec_fn=limits)
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port)).close()
                return
            except OSError:
                time.sleep(0.05)
        raise SystemExit("server did not come up")

    def threads(self):
        return status(self.proc.pid, "Threads")

    def rss_kib(self):
        return status(self.proc.pid, "VmRSS")

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def watch(srv, probe, seconds, peak):
    """Samples threads for `seconds`; returns the peak thread count."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        peak = max(peak, srv.threads())
        time.sleep(0.2)
    return peak


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--slow", type=int, default=1000, help="slow-body clients in the mixed phase")
    ap.add_argument("--downloads", type=int, default=200, help="non-reading downloaders in the mixed phase")
    ap.add_argument("--hold", type=float, default=15, help="seconds the mixed phase is held")
    ap.add_argument("--memory", type=int, default=5000, help="slow-body clients in the memory phase")
    ap.add_argument("--heads", type=int, default=1000, help="unfinished 900 KiB request heads")
    ap.add_argument("--slow-path", default="/", help="what the slow-body clients post to")
    ap.add_argument("--probe-path", default="/static/style.css")
    args = ap.parse_args()

    fds = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    need = max(args.slow + args.downloads, args.memory, args.heads) + 200
    if fds < need:
        raise SystemExit(f"descriptor limit {fds} is below the {need} needed")
    resource.setrlimit(resource.RLIMIT_NOFILE, (fds, fds))

    src = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    lib = tempfile.mkdtemp(prefix="tw-hostile-")
    with open(os.path.join(lib, "big.bin"), "wb") as f:
        f.truncate(1 << 30)  # sparse: costs no disk
    port = free_port()
    cores = os.cpu_count() or 1
    max_threads = 2 * cores + 16
    ok = True
    srv = Server(os.path.abspath(args.binary), src, lib, port, fds)
    probe = Probe(port, args.probe_path)
    try:
        probe.start()
        # Idle levels are taken once the pages have been served a few times.
        time.sleep(2)
        worst, n, fail = probe.take()
        idle_threads, idle_rss = srv.threads(), srv.rss_kib()
        print(f"idle: {idle_threads} threads, {idle_rss} KiB resident ({cores} cores, goal <= {max_threads} threads)")
        print(f"probe alone: worst {worst:.1f} ms over {n} fetches, {fail} failed")

        # mixed
        post = f"POST {args.slow_path} HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n".encode()
        slow = connect_many(port, args.slow, post)
        trickle = Trickle(slow)
        trickle.start()
        downs = connect_many(port, args.downloads, b"GET /raw/big.bin HTTP/1.1\r\nHost: x\r\n\r\n", rcvbuf=4096)
        probe.take()
        peak = watch(srv, probe, args.hold, srv.threads())
        worst, n, fail = probe.take()
        good = peak <= max_threads and worst < 500 and fail == 0
        ok &= good
        print(f"mixed ({args.slow} slow-body + {args.downloads} non-reading, {args.hold:.0f} s): "
              f"peak {peak} threads, probe worst {worst:.1f} ms over {n}, {fail} failed, "
              f"{srv.rss_kib()} KiB resident  [{'ok' if good else 'MISSED'}]")
        trickle.stopped = True
        close_all(slow + downs)
        time.sleep(3)

        # memory
        base_rss = srv.rss_kib()
        slow = connect_many(port, args.memory, post)
        trickle = Trickle(slow)
        trickle.start()
        probe.take()
        # Let every request reach its wait for the body.
        peak = watch(srv, probe, 10, srv.threads())
        rss = srv.rss_kib()
        worst, n, fail = probe.take()
        per = (rss - base_rss) / args.memory
        good = per <= 64 and worst < 500 and fail == 0
        ok &= good
        print(f"memory ({args.memory} slow-body): {rss - base_rss} KiB more resident = {per:.1f} KiB per client, "
              f"peak {peak} threads, probe worst {worst:.1f} ms over {n}, {fail} failed  "
              f"[{'ok' if good else 'MISSED'}]")

        # leave
        trickle.stopped = True
        close_all(slow)
        t0 = time.monotonic()
        back = None
        while time.monotonic() - t0 < 70:
            th, r = srv.threads(), srv.rss_kib()
            # Some slack for the stacks and buffers kept for reuse.
            if th <= idle_threads and r <= idle_rss + 4096:
                back = time.monotonic() - t0
                break
            time.sleep(1)
        th, r = srv.threads(), srv.rss_kib()
        good = back is not None and back <= 60
        ok &= good
        when = f"after {back:.0f} s" if back is not None else "not within 70 s"
        print(f"leave: back to idle {when} ({th} threads, {r} KiB resident; idle was {idle_threads}, "
              f"{idle_rss})  [{'ok' if good else 'MISSED'}]")

        # heads
        budget = min(256 << 20, os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 4) >> 10
        base_rss = srv.rss_kib()
        head = b"GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"p" * (900 * 1024)
        heads = connect_many(port, args.heads, head)
        probe.take()
        time.sleep(3)
        held = srv.rss_kib() - base_rss
        worst, n, fail = probe.take()
        refused = 0
        for s in heads:
            s.setblocking(False)
            try:
                refused += s.recv(64).startswith(b"HTTP/1.1 431 ")
            except OSError:
                pass
        close_all(heads)
        # The budget, plus what the allocator rounds up.
        good = held <= budget + budget // 8 and worst < 500 and fail == 0
        ok &= good
        print(f"heads ({args.heads} unfinished 900 KiB heads): {held} KiB held (budget {budget} KiB), "
              f"{refused} refused as too large, probe worst {worst:.1f} ms over {n}, {fail} failed  "
              f"[{'ok' if good else 'MISSED'}]")
    finally:
        probe.stopped = True
        srv.stop()
        shutil.rmtree(lib, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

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
          they hold together;
  stalled crowds that stop reading: /raw/ of a 1 GiB file, /file/ of a
          1 GiB file inside an image, and the /browse/ page of a 5,000-entry
          directory, each client reading its first ~100 bytes and then
          nothing, at 10,000 clients and at the most the descriptor hard
          limit lets this script open (a fresh server for each crowd).

Goals it checks: threads at most 2 x cores + 16, probe worst under 500 ms,
at most 64 KiB per stalled client, back to idle within 60 s, unfinished
heads held within min(256 MiB, a quarter of the memory). For the stalled
crowds: every client answered with 200 or 503 or still waiting (never
another status, never a close with nothing written), under 4 KiB of user space per stalled
download, probe worst under 1 s at 10,000, and the resident size back
within twice the fresh start 10 s after the crowd has gone.

User space per stalled client is the growth of the server's private memory
(Private_Clean + Private_Dirty of /proc/PID/smaps_rollup: its heap, stacks
and other anonymous pages, not shared library text and not the kernel's
socket buffers) from just before the crowd to the end of its hold, divided
by the clients that were answered; RSS growth is shown beside it. Fresh
start: the resident size once one request of each kind has been served.

    bench/hostile-clients.py build/tarnwell
    bench/hostile-clients.py /path/to/other/tarnwell --slow 500 --memory 2000
    bench/hostile-clients.py build/tarnwell --phases stalled --library /tmp/tw-lib

Keep the mixed phase's downloaders to a few hundred: each one that never
reads pins a full kernel send buffer. The stalled crowds offer a 4 KiB
receive window with Ethernet-sized segments, which keeps what the kernel
holds for each to a few dozen KiB; crowds past 20,000 connect from
127.0.0.2, 127.0.0.3, ... so that source ports do not run out.
"""

import argparse
import errno
import os
import resource
import select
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


def private_kib(pid):
    """Private_Clean + Private_Dirty of the process, in KiB."""
    total = 0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith(("Private_Clean:", "Private_Dirty:")):
                total += int(line.split()[1])
    return total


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
        worst, _, n, f = self.take_all()
        return worst, n, f

    def take_all(self):
        """Worst and median latency (ms), count and failures since the last take."""
        with self.lock:
            s, f = self.samples, self.failures
            self.samples, self.failures = [], 0
        if not s:
            return float("nan"), float("nan"), 0, f
        m = sorted(s)
        return max(s) * 1000, m[len(m) // 2] * 1000, len(s), f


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


class Crowd:
    """n clients that each send one request and read its first `keep` bytes,
    then stop reading. Connects without blocking, from 127.0.0.2, .3, ...
    (per_addr clients each), with a small receive window."""

    def __init__(self, port, n, request, keep=100, rcvbuf=4096, per_addr=20000):
        self.request, self.keep = request, keep
        self.socks, self.got, self.sent, self.eof = [], {}, set(), set()
        self.refused = 0
        for i in range(n):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 1460)
            s.bind((f"127.0.0.{2 + i // per_addr}", 0))
            s.setblocking(False)
            e = s.connect_ex(("127.0.0.1", port))
            if e not in (0, errno.EINPROGRESS):
                self.refused += 1
                s.close()
                continue
            self.socks.append(s)
            self.got[s.fileno()] = b""
        self.by_fd = {s.fileno(): s for s in self.socks}

    def settle(self, seconds, quiet=3.0):
        """Sends the requests and reads the first bytes of the replies until
        every client has its share or has been closed, nothing has moved for
        `quiet` seconds, or `seconds` have passed."""
        poll = select.poll()
        for fd in self.by_fd:
            poll.register(fd, select.POLLOUT | select.POLLIN)
        end = time.monotonic() + seconds
        last = time.monotonic()
        open_fds = set(self.by_fd)
        while open_fds and time.monotonic() < end and time.monotonic() - last < quiet:
            for fd, ev in poll.poll(200):
                s = self.by_fd[fd]
                if fd not in self.sent and ev & select.POLLOUT:
                    try:
                        s.send(self.request)
                    except OSError:
                        pass
                    self.sent.add(fd)
                    poll.modify(fd, select.POLLIN)
                    last = time.monotonic()
                    continue
                if ev & (select.POLLIN | select.POLLHUP | select.POLLERR):
                    try:
                        b = s.recv(self.keep - len(self.got[fd]))
                    except BlockingIOError:
                        continue
                    except OSError:
                        b = b""
                    last = time.monotonic()
                    if b:
                        self.got[fd] += b
                    else:
                        self.eof.add(fd)
                    if not b or len(self.got[fd]) >= self.keep:
                        poll.unregister(fd)
                        open_fds.discard(fd)

    def outcomes(self):
        """Counts by status code ("200", "503", ...), and "silent close" (closed
        with nothing written), "no reply yet", "connect failed"."""
        out = {"200": 0, "503": 0, "silent close": 0, "no reply yet": 0}
        for fd, b in self.got.items():
            if b.startswith(b"HTTP/1.1 ") and len(b) >= 12:
                code = b[9:12].decode(errors="replace")
                out[code] = out.get(code, 0) + 1
            elif b:
                out["garbled"] = out.get("garbled", 0) + 1
            elif fd in self.eof:
                out["silent close"] += 1
            else:
                out["no reply yet"] += 1
        if self.refused:
            out["connect failed"] = self.refused
        return out

    def close(self):
        close_all(self.socks)
        self.socks = []


class Server:
    def __init__(self, binary, src, lib, port, fds, log=None):
        def limits():
            resource.setrlimit(resource.RLIMIT_NOFILE, (fds, fds))

        self.log = log
        self.proc = subprocess.Popen([binary, "-dir", lib, "-addr", f"127.0.0.1:{port}"], cwd=src,
                                     stdout=subprocess.DEVNULL, stderr=log, preexec_fn=limits)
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

    def private_kib(self):
        return private_kib(self.proc.pid)

    def log_lines(self):
        """The server's log lines so far (when its log goes to a file)."""
        if not self.log:
            return []
        with open(self.log.name, errors="replace") as f:
            return f.read().splitlines()

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        if self.log:
            self.log.close()


def watch(srv, probe, seconds, peak):
    """Samples threads for `seconds`; returns the peak thread count."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        peak = max(peak, srv.threads())
        time.sleep(0.2)
    return peak


def stalled_library(root):
    """root/lib: big.bin (1 GiB, sparse) and disc.iso holding BIG.BIN (1 GiB)
    and MANY/ with 5,000 entries. Kept when root was given and is complete."""
    lib = os.path.join(root, "lib")
    done = os.path.join(root, ".complete")
    if os.path.exists(done):
        return lib
    tree = os.path.join(root, "tree")
    many = os.path.join(tree, "MANY")
    os.makedirs(many, exist_ok=True)
    os.makedirs(lib, exist_ok=True)
    for i in range(5000):
        name = f"Track {i:04d} - {'extended ' * (i % 3)}mix.ogg" if i % 5 else f"IMG_{i:05d}.JPG"
        with open(os.path.join(many, name), "wb") as f:
            f.write(b"x" * ((i * 37) % 3000))
    with open(os.path.join(tree, "BIG.BIN"), "wb") as f:
        f.truncate(1 << 30)
    subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-R", "-o", os.path.join(lib, "disc.iso"), tree],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    shutil.rmtree(tree)
    with open(os.path.join(lib, "big.bin"), "wb") as f:
        f.truncate(1 << 30)
    open(done, "w").close()
    return lib


STALLED_KINDS = {
    "raw": ("/raw/big.bin", True),
    "file": ("/file/disc.iso/BIG.BIN", True),
    "page": ("/browse/disc.iso/MANY/", False),
}


def stalled_phase(binary, src, lib, fds, kinds, crowds, hold, port_range, probe_path):
    """One fresh server per kind and crowd size; prints one line each and
    gives whether all goals held."""
    ok = True
    for kind in kinds:
        path, download = STALLED_KINDS[kind]
        for n in crowds:
            port = free_port(*port_range)
            srv = Server(binary, src, lib, port, fds, log=tempfile.NamedTemporaryFile("w+", prefix="tw-log-"))
            probe = Probe(port, probe_path)
            crowd = None
            try:
                for t in ("/", "/browse/disc.iso/", path, probe_path):
                    with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
                        c.sendall(f"GET {t} HTTP/1.1\r\nHost: x\r\nRange: bytes=0-99\r\n"
                                  f"Connection: close\r\n\r\n".encode())
                        while c.recv(65536):
                            pass
                time.sleep(1)
                fresh = srv.rss_kib()
                probe.start()
                time.sleep(1)
                probe.take_all()
                base_rss, base_priv = srv.rss_kib(), srv.private_kib()
                t0 = time.monotonic()
                request = f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
                crowd = Crowd(port, n, request)
                crowd.settle(60)
                settled = time.monotonic() - t0
                peak = watch(srv, probe, hold, srv.threads())
                rss, priv = srv.rss_kib(), srv.private_kib()
                worst, med, count, fail = probe.take_all()
                out = crowd.outcomes()
                crowd.close()
                crowd = None
                time.sleep(10)
                after = srv.rss_kib()
                served = max(1, out["200"])
                per_priv = (priv - base_priv) * 1024 / served
                per_rss = (rss - base_rss) * 1024 / served
                # A client still waiting has been told nothing wrong: a server
                # that stops accepting near its descriptor limit leaves some so.
                honest = all(v == 0 for k, v in out.items() if k not in ("200", "503", "no reply yet"))
                good = honest and after <= 2 * fresh and (not download or per_priv < 4096) \
                    and (n > 10000 or (worst < 1000 and fail == 0))
                ok &= good
                replies = ", ".join(f"{v} {k}" for k, v in out.items() if v)
                logged = srv.log_lines()
                kinds = sorted({" ".join(l.split()[2:4]) for l in logged})
                replies += f"; {len(logged)} log lines" + (f" ({', '.join(kinds)[:80]})" if logged else "")
                print(f"stalled {kind} x {n} ({path}, settled in {settled:.1f} s): {replies}; "
                      f"user space {per_priv:.0f} B private ({per_rss:.0f} B resident) per answered client, "
                      f"peak {peak} threads, probe median {med:.1f} ms worst {worst:.1f} ms over {count}, "
                      f"{fail} failed; resident {rss} KiB held, {after} KiB 10 s after they left "
                      f"(fresh {fresh} KiB, {after / fresh:.1f}x)  [{'ok' if good else 'MISSED'}]",
                      flush=True)
            finally:
                probe.stopped = True
                if crowd:
                    crowd.close()
                srv.stop()
    return ok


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
    ap.add_argument("--phases", default="mixed,memory,leave,heads,stalled",
                    help="mixed, memory, leave, heads (any of them runs all four, on one server) and stalled")
    ap.add_argument("--stalled-kinds", default="raw,file,page", help="stalled crowds: raw, file, page")
    ap.add_argument("--crowds", default="10000,max",
                    help="stalled crowd sizes; max: as many as the descriptor hard limit leaves this script")
    ap.add_argument("--stalled-hold", type=float, default=10, help="seconds each stalled crowd is held")
    ap.add_argument("--library", help="folder for the stalled crowds' library, kept for the next run")
    ap.add_argument("--ports", default="21000-21999", help="port range to pick the server's ports from")
    args = ap.parse_args()
    phases = set(args.phases.split(","))
    port_range = tuple(int(x) for x in args.ports.split("-"))

    fds = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    crowds = [fds - 100 if c == "max" else int(c) for c in args.crowds.split(",")] if "stalled" in phases else []
    need = max([args.slow + args.downloads + 200, args.memory + 200, args.heads + 200] + [c + 50 for c in crowds])
    if fds < need:
        raise SystemExit(f"descriptor limit {fds} is below the {need} needed")
    resource.setrlimit(resource.RLIMIT_NOFILE, (fds, fds))

    src = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    lib = tempfile.mkdtemp(prefix="tw-hostile-")
    with open(os.path.join(lib, "big.bin"), "wb") as f:
        f.truncate(1 << 30)  # sparse: costs no disk
    cores = os.cpu_count() or 1
    max_threads = 2 * cores + 16
    ok = True
    binary = os.path.abspath(args.binary)
    try:
        if phases & {"mixed", "memory", "leave", "heads"}:
            ok &= shared_phases(args, binary, src, lib, fds, port_range, cores, max_threads)
        if "stalled" in phases:
            root = args.library or os.path.join(lib, "stalled")
            ok &= stalled_phase(binary, src, stalled_library(root), fds, args.stalled_kinds.split(","), crowds,
                                args.stalled_hold, port_range, args.probe_path)
    finally:
        shutil.rmtree(lib, ignore_errors=True)
    return 0 if ok else 1


def shared_phases(args, binary, src, lib, fds, port_range, cores, max_threads):
    ok = True
    port = free_port(*port_range)
    srv = Server(binary, src, lib, port, fds)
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
    return ok


if __name__ == "__main__":
    sys.exit(main())

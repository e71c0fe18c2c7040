#!/usr/bin/env python3
"""Memory cost of idle keep-alive connections.

Starts the server binary on a loopback port (working directory: the source
tree, so the shipped templates load), opens N connections, sends one request
on each and reads the reply so every connection has been through a request,
then leaves them all idle and reports how much the server's resident set grew
per connection, and how many threads it runs.

    bench/idle-conns.py build/tarnwell            # 10,000 connections
    bench/idle-conns.py build/tarnwell -n 2000
"""

import argparse
import os
import resource
import socket
import subprocess
import sys
import tempfile
import time


def status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("-n", type=int, default=10000)
    ap.add_argument("--path", default="/static/style.css")
    args = ap.parse_args()

    want = args.n + 100
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(want, soft), hard), hard))
    src = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    port = free_port()
    lib = tempfile.mkdtemp()
    proc = subprocess.Popen([os.path.abspath(args.binary), "-dir", lib, "-addr", f"127.0.0.1:{port}"],
                            cwd=src, stdout=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port)).close()
                break
            except OSError:
                time.sleep(0.05)
        request = f"GET {args.path} HTTP/1.1\r\nHost: x\r\n\r\n".encode()

        # Warm up: one connection, a few requests, so lazily built tables
        # and the first worker thread are not counted against connections.
        warm = socket.create_connection(("127.0.0.1", port))
        for _ in range(3):
            warm.sendall(request)
            time.sleep(0.05)
        warm.close()
        time.sleep(0.5)
        before = status(proc.pid, "VmRSS")

        conns = []
        for i in range(args.n):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(request)
            conns.append(s)
        # Read every reply (its head is enough to know it came).
        for s in conns:
            got = b""
            while b"\r\n\r\n" not in got:
                chunk = s.recv(65536)
                if not chunk:
                    sys.exit("server closed a connection")
                got += chunk
            if not got.startswith(b"HTTP/1.1 200"):
                sys.exit("unexpected reply: %r" % got[:80])
        time.sleep(1.0)
        after = status(proc.pid, "VmRSS")
        threads = status(proc.pid, "Threads")
        per = (after - before) * 1024 / args.n
        print(f"connections: {args.n}")
        print(f"RSS before: {before} KiB, after: {after} KiB")
        print(f"growth per idle connection: {per:.0f} bytes")
        print(f"server threads while idle: {threads}")
        for s in conns:
            s.close()
    finally:
        proc.kill()
        proc.wait()
        os.rmdir(lib)


if __name__ == "__main__":
    main()

"""Shared pieces of the load scripts: the scenario library on disk, starting
Tarnwell and nginx side by side, and what /proc says about them.

Every server runs as a child of the script, with its files in one temporary
folder; nothing is left behind and nothing outside that folder is touched.
"""

import os
import re
import shutil
import socket
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
CLK_TCK = os.sysconf("SC_CLK_TCK")

# Scenario files, relative to the library root unless said otherwise.
S5_DIR = "s5/dir"               # 5,000 files; also packed into s5.iso
S6_DIR = "s6"                   # 500 images, each with .txt and .png beside it
S7_DEEP = "s7/a/b/c/d/e/f/g/h"  # eight levels, 4 KiB file at the bottom; also s7.iso
BIG = "big.bin"                 # 1 GiB; also packed into big.iso


def die(msg):
    sys.exit(f"{os.path.basename(sys.argv[0])}: {msg}")


def need(*tools):
    path = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"
    os.environ["PATH"] = path
    missing = [t for t in tools if not shutil.which(t)]
    if missing:
        die("needs " + ", ".join(missing))


def tarnwell_binary(arg):
    b = os.path.abspath(arg or os.path.join(SRC, "build", "tarnwell"))
    if not os.access(b, os.X_OK):
        die(f"no {b}; build first (make build)")
    return b


# ---- the library ------------------------------------------------------------

def _write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def _mkiso(tree, image):
    subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-R", "-o", image, tree],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_library(root, big=True):
    """Builds (once: a finished folder is reused) the files of every scenario
    under root: root/lib is the library, root/work the working directory with
    templates/ and static/. Returns (lib, work)."""
    lib, work = os.path.join(root, "lib"), os.path.join(root, "work")
    # The pages as this tree has them, also when the library is reused.
    shutil.rmtree(os.path.join(work, "templates"), ignore_errors=True)
    shutil.copytree(os.path.join(SRC, "templates"), os.path.join(work, "templates"))
    done = os.path.join(root, ".complete-big" if big else ".complete")
    if os.path.exists(done) or (not big and os.path.exists(os.path.join(root, ".complete-big"))):
        return lib, work
    os.makedirs(lib, exist_ok=True)
    # nginx's workers run as an unprivileged user and must read everything.
    os.chmod(root, 0o755)
    rnd = os.urandom(100 * 1024)
    text = rnd.hex().encode()
    _write(os.path.join(work, "static", "asset.css"), text[:4096])
    _write(os.path.join(work, "static", "page100k.css"), text[: 100 * 1024])

    # S5: names of mixed length and shape, sizes of every unit.
    d = os.path.join(lib, S5_DIR)
    os.makedirs(d, exist_ok=True)
    for i in range(5000):
        name = f"Track {i:04d} - {'extended ' * (i % 3)}mix.ogg" if i % 5 else f"IMG_{i:05d}.JPG"
        with open(os.path.join(d, name), "wb") as f:
            f.write(rnd[: (i * 37) % 3000])
    _mkiso(os.path.join(lib, "s5"), os.path.join(lib, "s5.iso"))

    # S6: the images themselves are never opened by the listing.
    d = os.path.join(lib, S6_DIR)
    os.makedirs(d, exist_ok=True)
    for i in range(500):
        stem = os.path.join(d, f"Disc {i:03d} collection")
        _write(stem + ".iso", rnd[:2048])
        _write(stem + ".txt", (f"Disc {i} of the collection: " + "notes " * (20 + i % 40) + "\n").encode())
        _write(stem + ".png", rnd[:512])

    # S7: every level holds a few siblings, so the walk reads real directories.
    d = os.path.join(lib, "s7")
    for level in S7_DEEP.split("/")[1:]:
        for j in range(12):
            _write(os.path.join(d, f"sibling-{j:02d}.dat"), rnd[:100])
        d = os.path.join(d, level)
    _write(os.path.join(d, "file.txt"), text[:4096])
    _mkiso(os.path.join(lib, "s7"), os.path.join(lib, "s7.iso"))

    if big:
        bigsrc = os.path.join(root, "bigsrc")
        os.makedirs(bigsrc, exist_ok=True)
        with open(os.path.join(bigsrc, BIG), "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(1024):
                f.write(block)
        _mkiso(bigsrc, os.path.join(lib, "big.iso"))
        os.replace(os.path.join(bigsrc, BIG), os.path.join(lib, BIG))
        os.rmdir(bigsrc)
    open(done, "w").close()
    return lib, work


def warm(lib):
    """Reads every library file once, so both servers start from a warm page cache."""
    for dirpath, _, files in os.walk(lib):
        for f in files:
            with open(os.path.join(dirpath, f), "rb") as fh:
                while fh.read(1 << 22):
                    pass


# ---- servers ------------------------------------------------------------------

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def ports(n):
    """n ports: PORT_BASE, PORT_BASE+1, ... when set, else free ones."""
    base = os.environ.get("PORT_BASE")
    return [int(base) + i for i in range(n)] if base else [free_port() for _ in range(n)]


def wait_up(port, proc, what):
    for _ in range(400):
        if proc.poll() is not None:
            die(f"{what} ended at start-up (status {proc.returncode})")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.025)
    die(f"{what} on port {port} did not come up")


def pinned(cpus, cmd):
    """cmd run on the given processors only ("2,3"), or anywhere when cpus is None."""
    return ["taskset", "-c", cpus] + cmd if cpus else cmd


def start_tarnwell(binary, lib, work, port, env=None, cpus=None):
    e = dict(os.environ)
    e.update(env or {})
    p = subprocess.Popen(pinned(cpus, [binary, "-dir", lib, "-addr", f"127.0.0.1:{port}"]), cwd=work,
                         stdout=subprocess.DEVNULL, env=e)
    wait_up(port, p, "tarnwell")
    return p


def start_nginx(root, lib, work, port, workers="auto", nopush="on", cpus=None):
    """nginx in the foreground (daemon off) with its prefix, pid file and
    temporary folders under root/nginx-<nopush>; nopush is "on" or "off"
    (tcp_nopush: whether a reply's head waits to go out with its body)."""
    prefix = os.path.join(root, f"nginx-{nopush}")
    os.makedirs(prefix, exist_ok=True)
    with open(os.path.join(HERE, "nginx.conf")) as f:
        conf = f.read()
    for k, v in {"@PORT@": str(port), "@LIB@": lib, "@STATIC@": os.path.join(work, "static"),
                 "@PREFIX@": prefix, "@WORKERS@": str(workers),
                 "@NOPUSH@": nopush}.items():
        conf = conf.replace(k, v)
    path = os.path.join(prefix, "nginx.conf")
    with open(path, "w") as f:
        f.write(conf)
    p = subprocess.Popen(pinned(cpus, ["nginx", "-p", prefix, "-c", path]), stdout=subprocess.DEVNULL)
    wait_up(port, p, "nginx")
    return p


def stop(proc):
    if proc and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def fetch(port, path, headers=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


# ---- /proc ----------------------------------------------------------------------

def family(pid):
    """The process and its children (nginx: the master and its workers)."""
    out = [pid]
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            out += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return out


def cpu_seconds(pids):
    """utime + stime of the processes, all their threads (also ended ones) included."""
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / CLK_TCK


def status_kb(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def rss_kb(pids):
    return sum(status_kb(p, "VmRSS") for p in pids)


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


# ---- load -------------------------------------------------------------------------

def wrk(url, seconds, threads=2, conns=64, headers=(), cpus=None):
    """Runs wrk; gives (requests, requests per second, failed replies)."""
    cmd = pinned(cpus, ["wrk", f"-t{threads}", f"-c{conns}", f"-d{seconds}s", "--timeout", "10s"])
    for h in headers:
        cmd += ["-H", h]
    out = subprocess.run(cmd + [url], check=True, capture_output=True, text=True).stdout
    reqs = int(re.search(r"(\d+) requests in", out).group(1))
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errs = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    failed = (int(bad.group(1)) if bad else 0) + (sum(int(x) for x in errs.groups()) if errs else 0)
    return reqs, rps, failed


def median(xs):
    s = sorted(xs)
    n = len(s)
    return s[n // 2] if n % 2 else (s[n // 2 - 1] + s[n // 2]) / 2

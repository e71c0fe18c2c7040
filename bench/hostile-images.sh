#!/usr/bin/env bash
# What crafted images cost the server: peak and remaining RSS and time of
# one request (or 8 at once) on a freshly started server, for
#   - a directory that is its own subdirectory, browsed 10,000 and 100,000
#     levels deep (URLs of 40 KB and 400 KB),
#   - a 32 MiB image whose root holds ~982,000 records (/browse/ once,
#     /file/ of its last record 8 times in parallel),
#   - a real tree 10,000 levels deep (the breadcrumb trail of its bottom).
# Usage: bench/hostile-images.sh [build-dir or server binary]   (default: build)
# Env:   PORT (listen port, default a free one), MEM_LIMIT_KB (address-space
#        limit for the server, default 8 GiB, so a runaway server dies
#        instead of taking the machine), DEEP (levels of the real tree, 10000)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
arg=${1:-$here/build}
if [ -d "$arg" ]; then bin=$arg/tarnwell; else bin=$arg; fi
[ -x "$bin" ] || { echo "no $bin; build first (make build)" >&2; exit 1; }
command -v curl >/dev/null || { echo "needs curl" >&2; exit 1; }

MEM_LIMIT_KB=${MEM_LIMIT_KB:-8388608}
DEEP=${DEEP:-10000}

tmp=$(mktemp -d /tmp/tw-hostile-XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

freeport() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
port=${PORT:-$(freeport)}

mkdir -p "$tmp/lib"
gen=$here/bench/hostile-iso.py
python3 "$gen" loop "$tmp/lib/loop.iso"
python3 "$gen" huge "$tmp/lib/huge.iso" 32 2>/dev/null
python3 "$gen" deep "$tmp/lib/deep.iso" "$DEEP"

start() {
  (cd "$here" && ulimit -v "$MEM_LIMIT_KB" && exec "$bin" -dir "$tmp/lib" -addr "127.0.0.1:$port") \
    >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$port/static/" && return 0; sleep 0.05; done
  echo "server did not come up" >&2; exit 1
}
stop() { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; pid=; }
kb() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$pid/status" 2>/dev/null || echo "-"; }

# Status and body size of one GET; the path comes on standard input, since a
# 400 KB URL is too long for a command-line argument.
fetch() {
  printf '%s' "$1" | python3 -c '
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", '"$port"', timeout=600)
c.request("GET", sys.stdin.read())
r = c.getresponse()
n = 0
while True:
    b = r.read(1 << 20)
    if not b: break
    n += len(b)
print(r.status, n)'
}

levels() {  # "/SUB" repeated
  local part=$1 n=$2
  python3 -c "import sys; sys.stdout.write('$part' * $n)"
}

# One scenario on a fresh server: label, parallel count, URL path.
measure() {
  local label=$1 par=$2 url=$3
  start
  local base; base=$(kb VmRSS)
  local t0; t0=$(date +%s.%N)
  local out=$tmp/out
  : >"$out"
  local clients=()
  for _ in $(seq "$par"); do
    { fetch "$url" || echo "failed -"; } >>"$out" &
    clients+=($!)
  done
  for c in "${clients[@]}"; do wait "$c" || true; done
  local t1; t1=$(date +%s.%N)
  local alive=up
  kill -0 "$pid" 2>/dev/null || alive=DEAD
  local peak after
  peak=$(kb VmHWM)
  sleep 1
  after=$(kb VmRSS)
  printf '%-34s %-12s %8.2fs  idle %6s KB  peak %8s KB  after %8s KB  server %s\n' \
    "$label" "$(sort "$out" | uniq -c | awk '{printf "%sx%s/%s ", $1, $2, $3}')" \
    "$(awk -v a="$t0" -v b="$t1" 'BEGIN{print b-a}')" "$base" "$peak" "$after" "$alive"
  stop
}

echo "binary: $bin"
measure "loop /browse/ 10,000 levels" 1 "/browse/loop.iso$(levels /SUB 10000)"
measure "loop /browse/ 100,000 levels" 1 "/browse/loop.iso$(levels /SUB 100000)"
measure "loop /file/ 100,000 levels" 1 "/file/loop.iso$(levels /SUB 100000)/X"
measure "huge dir /browse/" 1 "/browse/huge.iso/"
measure "huge dir /file/ x8 parallel" 8 "/file/huge.iso/Z"
measure "real tree /browse/ $DEEP levels" 1 "/browse/deep.iso$(levels /A "$DEEP")"

#!/usr/bin/env bash
# Side-by-side file serving figures for tarnwell and nginx on loopback:
#   1. /raw/ of a 1 GiB file, one download at a time (curl, MB/s, best of N)
#   2. /static/ of a 4 KiB asset over keep-alive connections (wrk, requests/s)
# Usage: bench/fileserve-vs-nginx.sh [build-dir]   (default: build)
# Env:   RUNS (downloads per server, 3), DURATION (wrk seconds, 10),
#        THREADS / CONNS (wrk, 4 / 64), NGINX_WORKERS (1; "auto" for all cores)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
bin=$build/tarnwell
[ -x "$bin" ] || { echo "no $bin; build first (make build)" >&2; exit 1; }
command -v nginx >/dev/null || PATH=$PATH:/usr/sbin
command -v nginx >/dev/null && command -v wrk >/dev/null && command -v curl >/dev/null ||
  { echo "needs nginx, wrk and curl" >&2; exit 1; }

RUNS=${RUNS:-3}
DURATION=${DURATION:-10}
THREADS=${THREADS:-4}
CONNS=${CONNS:-64}
NGINX_WORKERS=${NGINX_WORKERS:-1}

tmp=$(mktemp -d /tmp/tw-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

freeport() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
waitport() {
  for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0; sleep 0.05; done
  echo "server on port $1 did not come up" >&2; exit 1
}

mkdir -p "$tmp/lib" "$tmp/work/static" "$tmp/nginx"
chmod 755 "$tmp"  # nginx workers run as an unprivileged user
cp -r "$here/templates" "$tmp/work/"
head -c $((1 << 30)) /dev/zero > "$tmp/lib/big.bin"
head -c 4096 /dev/urandom | base64 -w 76 | head -c 4096 > "$tmp/work/static/asset.css"
cat "$tmp/lib/big.bin" > /dev/null  # both servers start from a warm page cache

tw_port=$(freeport)
(cd "$tmp/work" && exec "$bin" -dir "$tmp/lib" -addr "127.0.0.1:$tw_port" >/dev/null 2>"$tmp/tw.err") &
pids+=($!)
ng_port=$(freeport)
sed -e "s|@PORT@|$ng_port|" -e "s|@ROOT@|$tmp|g" -e "s|@PREFIX@|$tmp/nginx|g" \
    -e "s|@WORKERS@|$NGINX_WORKERS|" "$here/bench/fileserve-nginx.conf" > "$tmp/nginx/nginx.conf"
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
pids+=($!)
waitport "$tw_port"
waitport "$ng_port"

# Both must send the same bytes before their speed means anything.
for p in "$tw_port" "$ng_port"; do
  len=$(curl -s -o /dev/null -w '%{size_download}' "http://127.0.0.1:$p/static/asset.css")
  [ "$len" = 4096 ] || { echo "port $p sent $len bytes of the asset" >&2; exit 1; }
done

best_download() {
  local best=0 s
  for _ in $(seq "$RUNS"); do
    s=$(curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$1/raw/big.bin")
    best=$(python3 -c "print(max($best, $s))")
  done
  python3 -c "print(f'{$best / 1e6:.0f}')"
}

rps() {
  wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" "http://127.0.0.1:$1/static/asset.css" |
    awk '/Requests\/sec/ {print int($2)}'
}

echo "1 GiB /raw/ download, MB/s (best of $RUNS):"
echo "  tarnwell $(best_download "$tw_port")"
echo "  nginx    $(best_download "$ng_port")   (worker_processes $NGINX_WORKERS, sendfile on)"
echo "4 KiB /static/ asset, keep-alive requests/s (wrk -t$THREADS -c$CONNS -d${DURATION}s):"
echo "  tarnwell $(rps "$tw_port")"
echo "  nginx    $(rps "$ng_port")"

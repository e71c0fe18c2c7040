#!/usr/bin/env bash
# Side-by-side file serving figures for tarnwell and nginx on loopback:
#   1. /raw/ of a 1 GiB file, one download at a time (curl, MB/s, best of N)
#   2. /static/ of a 4 KiB asset over keep-alive connections (wrk, requests/s)
# Usage: bench/fileserve-vs-nginx.sh [build-dir]   (default: build)
# Env:   RUNS (turns per server, 3), DURATION (wrk seconds, 5),
#        THREADS / CONNS (wrk, 4 / 64), NGINX_WORKERS ("auto", nginx's own
#        default of one worker per core; 1 for a single worker)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
bin=$build/tarnwell
[ -x "$bin" ] || { echo "no $bin; build first (make build)" >&2; exit 1; }
command -v nginx >/dev/null || PATH=$PATH:/usr/sbin
command -v nginx >/dev/null && command -v wrk >/dev/null && command -v curl >/dev/null ||
  { echo "needs nginx, wrk and curl" >&2; exit 1; }

RUNS=${RUNS:-3}
DURATION=${DURATION:-5}
THREADS=${THREADS:-4}
CONNS=${CONNS:-64}
NGINX_WORKERS=${NGINX_WORKERS:-auto}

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
  echo "server on port $1 did not come up" >&2; cat "$tmp/tw.err" "$tmp/nginx/error.log" >&2 2>/dev/null; exit 1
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

# The two servers take turns, and each keeps its best figure, so load from
# elsewhere on the machine hits both alike.
best() { python3 -c "print(max($1, $2))"; }

tw_dl=0; ng_dl=0; tw_rps=0; ng_rps=0
download() { curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$1/raw/big.bin"; }
rps() {
  wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" "http://127.0.0.1:$1/static/asset.css" |
    awk '/Requests\/sec/ {print int($2)}'
}
# Other work on the machine moves both figures; say how busy it was.
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for _ in $(seq "$RUNS"); do
  tw_dl=$(best "$tw_dl" "$(download "$tw_port")")
  ng_dl=$(best "$ng_dl" "$(download "$ng_port")")
done
for _ in $(seq "$RUNS"); do
  tw_rps=$(best "$tw_rps" "$(rps "$tw_port")")
  ng_rps=$(best "$ng_rps" "$(rps "$ng_port")")
done

load_after=$(cut -d' ' -f1-3 /proc/loadavg)

mbs() { python3 -c "print(f'{$1 / 1e6:.0f}')"; }
echo "1 GiB /raw/ download, MB/s (best of $RUNS, taking turns):"
echo "  tarnwell $(mbs "$tw_dl")"
echo "  nginx    $(mbs "$ng_dl")   (worker_processes $NGINX_WORKERS, sendfile on)"
echo "4 KiB /static/ asset, keep-alive requests/s (wrk -t$THREADS -c$CONNS -d${DURATION}s, best of $RUNS):"
echo "  tarnwell $tw_rps"
echo "  nginx    $ng_rps"
echo "load average: $load_before before, $load_after after ($(nproc) cores)"

#!/usr/bin/env bash
# Delivery rate of a 1 GiB file out of an image (/file/) against the same file
# lying on disk (/raw/, and nginx when it is installed), one download at a time
# on loopback, from a warm page cache; and the server's memory while it sends.
# Usage: bench/download-bench.sh [build-dir]   (default: build)
# Env:   RUNS (downloads per route, 5), SIZE_MB (file size, 1024)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
bin=$build/tarnwell
[ -x "$bin" ] || { echo "no $bin; build first (make build)" >&2; exit 1; }
command -v xorriso >/dev/null && command -v curl >/dev/null || { echo "needs xorriso and curl" >&2; exit 1; }
command -v nginx >/dev/null || PATH=$PATH:/usr/sbin

RUNS=${RUNS:-5}
SIZE_MB=${SIZE_MB:-1024}

tmp=$(mktemp -d /tmp/tw-dlbench-XXXXXX)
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
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

mkdir -p "$tmp/lib" "$tmp/src" "$tmp/work" "$tmp/nginx"
chmod 755 "$tmp"  # nginx workers run as an unprivileged user
cp -r "$here/templates" "$tmp/work/"
# Random bytes, so nothing along the way can take a shortcut on the content.
head -c $((SIZE_MB << 20)) /dev/urandom > "$tmp/src/big.bin"
xorriso -as mkisofs -quiet -R -o "$tmp/lib/disc.iso" "$tmp/src" 2>/dev/null
mv "$tmp/src/big.bin" "$tmp/lib/big.bin"
cat "$tmp/lib/disc.iso" "$tmp/lib/big.bin" > /dev/null  # warm page cache for every contender

port=$(freeport)
(cd "$tmp/work" && exec "$bin" -dir "$tmp/lib" -addr "127.0.0.1:$port" >/dev/null 2>"$tmp/tw.err") &
twpid=$!
pids+=($twpid)
waitport "$port"

routes=("tarnwell /file/|http://127.0.0.1:$port/file/disc.iso/big.bin"
        "tarnwell /raw/ |http://127.0.0.1:$port/raw/big.bin")
if command -v nginx >/dev/null && [ -f "$here/bench/fileserve-nginx.conf" ]; then
  ng_port=$(freeport)
  sed -e "s|@PORT@|$ng_port|" -e "s|@ROOT@|$tmp|g" -e "s|@PREFIX@|$tmp/nginx|g" \
      -e "s|@WORKERS@|1|" "$here/bench/fileserve-nginx.conf" > "$tmp/nginx/nginx.conf"
  nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
  pids+=($!)
  waitport "$ng_port"
  routes+=("nginx         |http://127.0.0.1:$ng_port/raw/big.bin")
fi

# Same bytes from every route before any speed means anything.
want=$(cmp -s <(curl -s "http://127.0.0.1:$port/file/disc.iso/big.bin") "$tmp/lib/big.bin" && echo same || echo differ)
[ "$want" = same ] || { echo "/file/ did not deliver the file unchanged" >&2; exit 1; }

rss_before=$(rss_kb "$twpid")
peak=$rss_before
declare -A best
for r in "${routes[@]}"; do
  name=${r%%|*} url=${r#*|}
  best[$name]=0
  for _ in $(seq "$RUNS"); do
    curl -s -o /dev/null -w '%{speed_download}\n' "$url" > "$tmp/speed" &
    cpid=$!
    while kill -0 "$cpid" 2>/dev/null; do
      now=$(rss_kb "$twpid"); [ "$now" -gt "$peak" ] && peak=$now
      sleep 0.02
    done
    wait "$cpid"
    best[$name]=$(python3 -c "print(max(${best[$name]}, $(cat "$tmp/speed")))")
  done
done

echo "${SIZE_MB} MiB download over loopback, MB/s (best of $RUNS):"
for r in "${routes[@]}"; do
  name=${r%%|*}
  python3 -c "print(f'  $name {${best[$name]} / 1e6:8.0f}')"
done
file=${best["tarnwell /file/"]} raw=${best["tarnwell /raw/ "]}
python3 -c "print(f'  /file/ vs /raw/: {100 * $file / $raw:.1f}%')"
[ -n "${ng_port:-}" ] && python3 -c "print(f'  /file/ vs nginx: {100 * $file / ${best["nginx         "]}:.1f}%')"
echo "tarnwell RSS: ${rss_before} KiB before, ${peak} KiB at most while sending"

#!/usr/bin/env bash
# Two Tarnwell instances behind Debian's nginx, run with the shipped
# deploy/nginx/tarnwell.conf (ports and cache folder put in), all on
# 127.0.0.1 under one temporary folder. Checks through the proxy: the pages,
# a file out of an image and ranges of a whole image byte for byte, the cache,
# compression, and that every request is still answered once one instance is
# gone.
#
#   nginx-front.sh TARNWELL_BINARY SOURCE_DIR
#
# Exit status 77 (skipped) only when nginx is not installed.
set -euo pipefail
tw=$(realpath "${1:?usage: nginx-front.sh TARNWELL_BINARY SOURCE_DIR}")
src=$(realpath "${2:?usage: nginx-front.sh TARNWELL_BINARY SOURCE_DIR}")
. "$src/tests/deploy/lib.sh"

nginx=$(command -v nginx || true)
[ -n "$nginx" ] || { [ -x /usr/sbin/nginx ] && nginx=/usr/sbin/nginx; }
if [ -z "$nginx" ]; then
  echo "SKIP: nginx is not installed (apt-get install nginx); the proxy front was not tested"
  exit 77
fi
command -v xorriso >/dev/null || fail "xorriso is needed to make the test image"

tmp=$(mktemp -d)
logs=$tmp/logs
ngx=$tmp/nginx
mkdir -p "$logs" "$ngx/temp" "$ngx/cache"
BODY=$tmp/body HEAD=$tmp/head
on_exit() {
  local rc=$?
  stop_started "$logs"
  if [ "$rc" != 0 ]; then
    echo "--- nginx error log" >&2; tail -n 30 "$ngx/error.log" >&2 2>/dev/null || true
    echo "--- nginx access log" >&2; tail -n 30 "$ngx/access.log" >&2 2>/dev/null || true
  fi
  rm -rf "$tmp"
  exit "$rc"
}
trap on_exit EXIT
exit_on_signals

step "library with one image of 3.5 MiB (ranges cross nginx's 1 MiB pieces)"
tree=$tmp/tree lib=$tmp/lib
mkdir -p "$tree/DATA" "$tree/DOCS" "$lib/Shelf"
head -c 3157000 /dev/urandom > "$tree/DATA/BIG.BIN"
printf 'Read me through the proxy.\n' > "$tree/DOCS/README.TXT"
xorriso -as mkisofs -quiet -R -J -V PROXYTEST -o "$lib/Shelf/disc.iso" "$tree" 2>/dev/null
printf 'A disc for the proxy test.\n' > "$lib/Shelf/disc.txt"
iso=$lib/Shelf/disc.iso
size=$(stat -c %s "$iso")

step "two instances and nginx"
tw_start a "$tw" "$src" "$lib" "$logs"
tw_start b "$tw" "$src" "$lib" "$logs"
ok "instances on ports $TW_PORT_a and $TW_PORT_b"

# The shipped config with the test's addresses and cache folder. Each edit
# must hit, so a change to the config cannot quietly leave the test checking
# something else.
conf=$src/deploy/nginx/tarnwell.conf
edit() {  # edit FIXED_TEXT REPLACEMENT COUNT
  local n
  n=$(grep -cF -- "$1" "$ngx/tarnwell.conf" || true)
  [ "$n" = "$3" ] || fail "deploy/nginx/tarnwell.conf: expected $3 line(s) with '$1', found $n"
  awk -v from="$1" -v to="$2" '{ while ((i = index($0, from)) > 0) $0 = substr($0, 1, i - 1) to substr($0, i + length(from)); print }' \
    "$ngx/tarnwell.conf" > "$ngx/edit" && mv "$ngx/edit" "$ngx/tarnwell.conf"
}
start_nginx() {
  local port=$1 i
  cp "$conf" "$ngx/tarnwell.conf"
  edit 'server 127.0.0.1:8081 ' "server 127.0.0.1:$TW_PORT_a " 1
  edit 'server 127.0.0.1:8082 ' "server 127.0.0.1:$TW_PORT_b " 1
  edit '    listen 80;' "    listen 127.0.0.1:$port;" 2
  edit '    listen [::]:80;' '' 2
  edit '/var/cache/nginx/tarnwell' "$ngx/cache" 1
  {
    # Workers of a master started by root would otherwise run as nobody,
    # who cannot enter this folder.
    [ "$(id -u)" = 0 ] && echo 'user root;'
    cat <<EOF
daemon off;
worker_processes 2;
pid $ngx/nginx.pid;
error_log $ngx/error.log warn;
events { worker_connections 256; }
http {
    log_format up '\$request \$status up=\$upstream_addr/\$upstream_status cache=\$upstream_cache_status';
    access_log $ngx/access.log up;
    client_body_temp_path $ngx/temp/body;
    proxy_temp_path $ngx/temp/proxy;
    fastcgi_temp_path $ngx/temp/fastcgi;
    uwsgi_temp_path $ngx/temp/uwsgi;
    scgi_temp_path $ngx/temp/scgi;
    include $ngx/tarnwell.conf;
}
EOF
  } > "$ngx/nginx.conf"
  : > "$ngx/error.log"
  "$nginx" -p "$ngx" -c "$ngx/nginx.conf" -e "$ngx/error.log" &
  echo $! > "$logs/nginx.pid"
  for ((i = 0; i < 300; i++)); do
    curl -s -o /dev/null "http://127.0.0.1:$port/static/" && return 0
    if ! kill -0 "$(cat "$logs/nginx.pid")" 2>/dev/null; then
      rm -f "$logs/nginx.pid"
      grep -q 'Address already in use' "$ngx/error.log" && return 1
      cat "$ngx/error.log" >&2
      fail "nginx did not start"
    fi
    sleep 0.1
  done
  fail "nginx did not answer within 30 s"
}
for ((try = 0; ; try++)); do
  port=$(free_port) || fail "no free port in ${TW_TEST_PORTS:-20000-32000}"
  start_nginx "$port" && break
  [ "$try" -lt 5 ] || fail "nginx: every port tried was taken"
done
base=http://127.0.0.1:$port
ok "nginx on port $port"

step "pages through the proxy"
fetch "$base/"
[ "$CODE" = 200 ] && grep -q 'Shelf' "$BODY" || fail "/ gave $CODE without the folder Shelf"
ok "library page"
fetch "$base/Shelf/"
[ "$CODE" = 200 ] && grep -q 'disc.iso' "$BODY" && grep -q 'A disc for the proxy test.' "$BODY" ||
  fail "/Shelf/ gave $CODE without the image and its description"
ok "folder page with the image and its description"
fetch "$base/browse/Shelf/disc.iso/DATA"
[ "$CODE" = 200 ] && grep -q 'BIG.BIN' "$BODY" || fail "/browse/Shelf/disc.iso/DATA gave $CODE without BIG.BIN"
ok "browse page"
# A folder under /raw/ answers 200 with its listing, not a range; the
# piecewise fetch has to pass that through whole.
fetch "$base/raw/Shelf/"
[ "$CODE" = 200 ] && grep -q 'disc.txt' "$BODY" || fail "/raw/Shelf/ gave $CODE without its listing"
ok "folder listing under /raw/"
fetch "$base/Shelf/" -H 'Accept-Encoding: gzip'
[ "$CODE" = 200 ] && [ "$(header Content-Encoding)" = gzip ] || fail "page not compressed (code $CODE)"
gzip -dc < "$BODY" | grep -q 'A disc for the proxy test.' || fail "compressed page does not unpack to the page"
ok "pages are compressed for clients that accept gzip"

step "a file out of the image, byte for byte, cached on the second fetch"
for want in MISS HIT; do
  fetch "$base/file/Shelf/disc.iso/DATA/BIG.BIN"
  [ "$CODE" = 200 ] || fail "/file/ gave $CODE"
  cmp -s "$BODY" "$tree/DATA/BIG.BIN" || fail "/file/ body differs from the file in the image ($want)"
  [ "$(header X-Cache-Status)" = "$want" ] || fail "/file/ X-Cache-Status '$(header X-Cache-Status)', wanted $want"
  [ -z "$(header Content-Encoding)" ] || fail "/file/ was compressed"
  ok "/file/ $(stat -c %s "$BODY") bytes equal, $want"
done

step "ranges of the whole image, byte for byte"
mib=1048576
# A suffix range (-N), an open one (N-), and ranges inside one piece, across
# a piece boundary and over several pieces.
for spec in 0-99 $((mib - 10))-$((mib + 9)) $((mib + 5))-$((3 * mib + 7)) -500 $((size - 10))-; do
  first=${spec%-*} last=${spec#*-}
  if [ -z "$first" ]; then from=$((size - last)) to=$((size - 1))
  elif [ -z "$last" ]; then from=$first to=$((size - 1))
  else from=$first to=$last; fi
  for want in MISS HIT; do
    fetch "$base/raw/Shelf/disc.iso" -H "Range: bytes=$spec"
    [ "$CODE" = 206 ] || fail "range $spec gave $CODE"
    [ "$(header Content-Range)" = "bytes $from-$to/$size" ] || fail "range $spec: Content-Range '$(header Content-Range)'"
    bytes "$iso" "$from" $((to - from + 1)) | cmp -s - "$BODY" || fail "range $spec: bytes differ"
    cache=$(header X-Cache-Status)
    [ "$want" = MISS ] || [ "$cache" = HIT ] || fail "range $spec: second fetch X-Cache-Status '$cache'"
  done
  ok "range $spec ($((to - from + 1)) bytes) equal, then a cache hit"
done
fetch "$base/raw/Shelf/disc.iso" -H "Range: bytes=0-9,$((2 * mib))-$((2 * mib + 9))"
[ "$CODE" = 206 ] || fail "two ranges gave $CODE"
multipart_ok "$BODY" "$(header Content-Type)" "$iso" 0-9 $((2 * mib))-$((2 * mib + 9)) || fail "two ranges: wrong multipart reply"
ok "two ranges in one request: a multipart reply of exactly those bytes"
fetch "$base/raw/Shelf/disc.iso"
[ "$CODE" = 200 ] && cmp -s "$BODY" "$iso" || fail "whole image through the proxy: code $CODE or bytes differ"
ok "whole image ($size bytes) equal"

step "static assets cached"
for want in MISS HIT; do
  fetch "$base/static/style.css"
  [ "$CODE" = 200 ] && cmp -s "$BODY" "$src/static/style.css" || fail "/static/style.css: code $CODE or bytes differ"
  [ "$(header X-Cache-Status)" = "$want" ] || fail "/static/ X-Cache-Status '$(header X-Cache-Status)', wanted $want"
done
ok "/static/style.css equal, MISS then HIT"

grep -q "up=127.0.0.1:$TW_PORT_a" "$ngx/access.log" && grep -q "up=127.0.0.1:$TW_PORT_b" "$ngx/access.log" ||
  fail "requests did not reach both instances"
ok "both instances served requests"

step "one instance stopped: every request still answered"
kill "$TW_PID_a" && wait "$TW_PID_a" 2>/dev/null || true
rm -f "$logs/a.pid"
for ((i = 0; i < 12; i++)); do
  # Pages and ranges not cached yet, so each one needs an instance.
  for path in / /Shelf/ /browse/Shelf/disc.iso/DOCS "/file/Shelf/disc.iso/DOCS/README.TXT?n=$i"; do
    fetch "$base$path"
    [ "$CODE" = 200 ] || fail "$path gave $CODE with one instance stopped"
  done
  cmp -s "$BODY" "$tree/DOCS/README.TXT" || fail "/file/ README.TXT differs with one instance stopped"
  from=$((i * 4099 + 7))
  fetch "$base/raw/Shelf/disc.iso?n=$i" -H "Range: bytes=$from-$((from + 99))"
  [ "$CODE" = 206 ] || fail "range at $from gave $CODE with one instance stopped"
  bytes "$iso" "$from" 100 | cmp -s - "$BODY" || fail "range at $from differs with one instance stopped"
done
ok "60 requests after the stop, all answered"

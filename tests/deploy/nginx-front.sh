#!/usr/bin/env bash
# Two Tarnwell instances behind Debian's nginx as its package installs it,
# set up with the README's steps and the shipped deploy/nginx/tarnwell.conf,
# changed only in the instances' addresses and the listen port. Checks
# through the front: `nginx -t`, the pages, a file out of an image and ranges
# of a whole image byte for byte, the cache, compression, the guard (a
# client that stops reading is dropped while the instances stay healthy, the
# per-address connection limit answers 503, the page rate limit 429), the
# password block once enabled, and that every request is still answered once
# one instance is gone.
#
#   nginx-front.sh TARNWELL_BINARY SOURCE_DIR
#
# nginx runs with Debian's own /etc/nginx/nginx.conf and paths, in a mount
# namespace of its own: /etc/nginx is a copy there (so the README's steps
# can be followed without touching the machine's nginx), and /var/cache,
# /var/lib/nginx and /var/log/nginx start empty, as on a machine where
# nothing made /var/cache/nginx. Needs root (as nginx's master does);
# exit status 77 (skipped) when not root or when nginx is not installed.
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
if [ "$(id -u)" != 0 ]; then
  echo "SKIP: not root; Debian's nginx runs its master as root and its workers as www-data"
  exit 77
fi
if [ -z "${TW_NGINX_NAMESPACE:-}" ]; then
  TW_NGINX_NAMESPACE=1 exec unshare --mount --propagation private bash "$0" "$@" ||
    fail "unshare --mount: a mount namespace is needed to run nginx on its own paths"
fi
command -v xorriso >/dev/null || fail "xorriso is needed to make the test image"
command -v htpasswd >/dev/null || fail "htpasswd is needed (apt-get install apache2-utils)"

tmp=$(mktemp -d)
logs=$tmp/logs
mkdir -p "$logs"
BODY=$tmp/body HEAD=$tmp/head
on_exit() {
  local rc=$?
  stop_started "$logs"
  if [ "$rc" != 0 ]; then
    echo "--- nginx error log" >&2; tail -n 30 /var/log/nginx/error.log >&2 2>/dev/null || true
    echo "--- nginx access log" >&2; tail -n 30 /var/log/nginx/access.log >&2 2>/dev/null || true
  fi
  rm -rf "$tmp"
  exit "$rc"
}
trap on_exit EXIT
exit_on_signals

step "Debian's nginx in a mount namespace of its own"
cp -a /etc/nginx "$tmp/etc-nginx"
mount --bind "$tmp/etc-nginx" /etc/nginx
for d in /var/cache /var/lib/nginx /var/log/nginx; do
  [ -d "$d" ] && mount -t tmpfs -o mode=755 tmpfs "$d"
done
# conf.d and sites-enabled as the package leaves them, whatever this machine
# has added; Debian's default site goes, as the README says (it would take
# port 80).
find /etc/nginx/conf.d /etc/nginx/sites-enabled -mindepth 1 -delete
# The harness's own changes to nginx.conf: a pid file apart from the
# machine's nginx, and an access log that names the instance of each request.
sed -i -e "s|^pid .*|pid $tmp/nginx.pid;|" \
  -e 's|^\(\s*\)access_log /var/log/nginx/access.log;|\1log_format up "$request $status up=$upstream_addr/$upstream_status cache=$upstream_cache_status";\n\1access_log /var/log/nginx/access.log up;|' \
  /etc/nginx/nginx.conf
grep -q "^pid $tmp/nginx.pid;" /etc/nginx/nginx.conf && grep -q 'access_log /var/log/nginx/access.log up;' /etc/nginx/nginx.conf ||
  fail "/etc/nginx/nginx.conf is not Debian's: no pid or access_log line to redirect"
ok "/etc/nginx copied, /var/cache, /var/lib/nginx, /var/log/nginx empty"

step "library with one image of 3.5 MiB (ranges cross nginx's 1 MiB pieces)"
tree=$tmp/tree lib=$tmp/lib
mkdir -p "$tree/DATA" "$tree/DOCS" "$lib/Shelf"
head -c 3157000 /dev/urandom > "$tree/DATA/BIG.BIN"
printf 'Read me through the proxy.\n' > "$tree/DOCS/README.TXT"
xorriso -as mkisofs -quiet -R -J -V PROXYTEST -o "$lib/Shelf/disc.iso" "$tree" 2>/dev/null
printf 'A disc for the proxy test.\n' > "$lib/Shelf/disc.txt"
iso=$lib/Shelf/disc.iso
size=$(stat -c %s "$iso")

step "two instances and nginx, set up as the README says"
tw_start a "$tw" "$src" "$lib" "$logs"
tw_start b "$tw" "$src" "$lib" "$logs"
ok "instances on ports $TW_PORT_a and $TW_PORT_b"

site=/etc/nginx/conf.d/tarnwell.conf
# The shipped file with the test's addresses. Each edit must hit, so a
# change to the file cannot quietly leave the test checking something else.
edit() {  # edit FIXED_TEXT REPLACEMENT COUNT
  local n
  n=$(grep -cF -- "$1" "$site" || true)
  [ "$n" = "$3" ] || fail "deploy/nginx/tarnwell.conf: expected $3 line(s) with '$1', found $n"
  awk -v from="$1" -v to="$2" '{ while ((i = index($0, from)) > 0) $0 = substr($0, 1, i - 1) to substr($0, i + length(from)); print }' \
    "$site" > "$tmp/edit" && cat "$tmp/edit" > "$site"
}
put_site() {  # put_site PORT
  cp "$src/deploy/nginx/tarnwell.conf" "$site"
  edit 'server 127.0.0.1:8081 ' "server 127.0.0.1:$TW_PORT_a " 1
  edit 'server 127.0.0.1:8082 ' "server 127.0.0.1:$TW_PORT_b " 1
  edit '    listen 80;' "    listen 127.0.0.1:$1;" 2
  edit '    listen [::]:80;' '' 2
}
nginx_pid() { cat "$tmp/nginx.pid"; }
start_nginx() {
  local port=$1 i
  put_site "$port"
  : > /var/log/nginx/error.log
  "$nginx" -g 'daemon off;' &
  echo $! > "$logs/nginx.pid"
  for ((i = 0; i < 300; i++)); do
    curl -s -o /dev/null "http://127.0.0.1:$port/static/" && return 0
    if ! kill -0 "$(cat "$logs/nginx.pid")" 2>/dev/null; then
      rm -f "$logs/nginx.pid"
      grep -q 'Address already in use' /var/log/nginx/error.log && return 1
      cat /var/log/nginx/error.log >&2
      fail "nginx did not start"
    fi
    sleep 0.1
  done
  fail "nginx did not answer within 30 s"
}

port=$(free_port) || fail "no free port in ${TW_TEST_PORTS:-20000-32000}"
put_site "$port"
out=$("$nginx" -t 2>&1) && fail "nginx -t passed before the cache folder was made: the test does not start from Debian's paths"
grep -qF '"/var/cache/nginx/tarnwell" failed' <<<"$out" || { printf '%s\n' "$out" >&2; fail "nginx -t failed for another reason"; }
install -d -o www-data -g www-data -m 750 /var/cache/nginx/tarnwell
out=$("$nginx" -t 2>&1) || { printf '%s\n' "$out" >&2; fail "nginx -t"; }
ok "nginx -t: fails without /var/cache/nginx/tarnwell, passes once the README's install -d made it"
for ((try = 0; ; try++)); do
  start_nginx "$port" && break
  [ "$try" -lt 5 ] || fail "nginx: every port tried was taken"
  port=$(free_port) || fail "no free port in ${TW_TEST_PORTS:-20000-32000}"
done
base=http://127.0.0.1:$port
ok "nginx on port $port, workers as $(ps -o user= --ppid "$(nginx_pid)" | sort -u | tr '\n' ' ')"

# hold COUNT PATH FROM SECONDS [LOOK]: COUNT clients from address FROM that
# each ask for PATH and, once its head has come (status 200), read nothing
# more for SECONDS; then each reads what is left and tells whether the front
# had dropped it ("dropped"), sent it all ("complete") or still holds it
# ("open"). Prints "ready" once every head has come, and with LOOK, LOOK
# seconds after that, "still open" or "closed early" for the first client
# (the kernel's view of the connection; nothing is read). Their receive window is
# small, so an unread reply stalls after a few KiB instead of filling the
# kernel's buffers. Run in the background only: perl takes the place of the
# subshell, so that its PID is the one to end.
hold() {
  exec perl -e '
    use strict; use Socket qw(:all); use IO::Handle; STDOUT->autoflush(1);
    my ($n, $port, $path, $from, $hold, $look) = @ARGV;
    my @c;
    for my $i (1 .. $n) {
      socket(my $s, PF_INET, SOCK_STREAM, 0) or die "socket: $!\n";
      setsockopt($s, SOL_SOCKET, SO_RCVBUF, pack("i", 4096));
      setsockopt($s, IPPROTO_TCP, TCP_MAXSEG, pack("i", 1460));
      bind($s, pack_sockaddr_in(0, inet_aton($from))) or die "bind $from: $!\n";
      connect($s, pack_sockaddr_in($port, inet_aton("127.0.0.1"))) or die "connect: $!\n";
      syswrite($s, "GET $path HTTP/1.1\r\nHost: iso.example.org\r\n\r\n");
      push @c, { s => $s };
    }
    for my $c (@c) {
      my $buf = "";
      while (index($buf, "\r\n\r\n") < 0) {
        sysread($c->{s}, $buf, 4096, length $buf) or die "closed before a head\n";
      }
      $buf =~ m{^HTTP/1\.1 200 } or die "status: " . substr($buf, 0, index($buf, "\r\n")) . "\n";
      ($c->{len}) = $buf =~ /^Content-Length: (\d+)\r$/mi or die "no Content-Length\n";
      $c->{got} = length($buf) - index($buf, "\r\n\r\n") - 4;
    }
    print "ready\n";
    if ($look) {
      sleep $look;
      $hold -= $look;
      # The first byte of TCP_INFO is the state: 1 established, 8 closed by the peer.
      my $info = getsockopt($c[0]{s}, IPPROTO_TCP, TCP_INFO);
      print((defined $info && unpack("C", $info) == 1) ? "still open\n" : "closed early\n");
    }
    sleep $hold;
    for my $c (@c) {
      my $state = "open";
      for (;;) {
        my $rin = "";
        vec($rin, fileno($c->{s}), 1) = 1;
        last unless select($rin, undef, undef, 5);
        my $r = sysread($c->{s}, my $chunk, 65536);
        if (!$r) { $state = "dropped"; last; }
        $c->{got} += $r;
        if ($c->{got} >= $c->{len}) { $state = "complete"; last; }
      }
      print "$state $c->{got} of $c->{len}\n";
    }
  ' "$1" "$port" "$2" "$3" "$4" "${5:-0}"
}
# wait_for FILE TEXT SECONDS: until FILE holds a line starting with TEXT.
wait_for() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -q "^$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

step "a client that stops reading a download (dropped by the front after send_timeout)"
# Held past the front's 60 s send_timeout while the other checks run (none
# of which reloads nginx); still open after 45 s, gone by 75 s. Its end is
# looked at last.
hold 1 /raw/Shelf/disc.iso 127.0.0.4 75 45 > "$tmp/stalled" 2>&1 &
echo $! > "$logs/stalled.pid"
wait_for "$tmp/stalled" ready 30 || { cat "$tmp/stalled" >&2; fail "the stalled client got no head"; }
stalled_at=$SECONDS
for inst in a b; do
  port_var=TW_PORT_$inst
  fetch "http://127.0.0.1:${!port_var}/Shelf/" --max-time 5
  [ "$CODE" = 200 ] || fail "instance $inst gave $CODE directly while a client stalls on the front"
done
ok "stalled; both instances answer directly meanwhile"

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
# The page, the script, the style sheet and an icon are compressed.
for path in /Shelf/ /static/app.js /static/style.css /static/icons/disc.svg; do
  fetch "$base$path" -H 'Accept-Encoding: gzip'
  [ "$CODE" = 200 ] && [ "$(header Content-Encoding)" = gzip ] ||
    fail "$path not compressed (code $CODE, $(header Content-Type))"
  gzip -t < "$BODY" || fail "$path: not a gzip stream"
done
gzip -dc < "$BODY" | cmp -s - "$src/static/icons/disc.svg" || fail "the compressed icon does not unpack to the icon"
ok "page, script, style sheet and icons compressed for clients that accept gzip"

step "a file out of the image, byte for byte, cached on the second fetch"
for want in MISS HIT; do
  fetch "$base/file/Shelf/disc.iso/DATA/BIG.BIN"
  [ "$CODE" = 200 ] || fail "/file/ gave $CODE"
  cmp -s "$BODY" "$tree/DATA/BIG.BIN" || fail "/file/ body differs from the file in the image ($want)"
  [ "$(header X-Cache-Status)" = "$want" ] || fail "/file/ X-Cache-Status '$(header X-Cache-Status)', wanted $want"
  [ -z "$(header Content-Encoding)" ] || fail "/file/ was compressed"
  ok "/file/ $(stat -c %s "$BODY") bytes equal, $want"
done
[ -n "$(find /var/cache/nginx/tarnwell -type f)" ] || fail "nothing in /var/cache/nginx/tarnwell"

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
  fetch "$base/static/favicon.svg"
  [ "$CODE" = 200 ] && cmp -s "$BODY" "$src/static/favicon.svg" || fail "/static/favicon.svg: code $CODE or bytes differ"
  [ "$(header X-Cache-Status)" = "$want" ] || fail "/static/ X-Cache-Status '$(header X-Cache-Status)', wanted $want"
done
ok "/static/favicon.svg equal, MISS then HIT"

grep -q "up=127.0.0.1:$TW_PORT_a" /var/log/nginx/access.log && grep -q "up=127.0.0.1:$TW_PORT_b" /var/log/nginx/access.log ||
  fail "requests did not reach both instances"
ok "both instances served requests"

step "page requests per address: a burst, then 429"
args=()
for ((i = 0; i < 150; i++)); do args+=(-o /dev/null "$base/Shelf/?r=$i"); done
codes=$(curl -s --interface 127.0.0.3 -w '%{http_code}\n' "${args[@]}")
passed=$(grep -c '^200$' <<<"$codes" || true)
limited=$(grep -c '^429$' <<<"$codes" || true)
[ "$passed" -ge 51 ] && [ "$limited" -ge 1 ] && [ $((passed + limited)) = 150 ] ||
  fail "150 quick page requests from one address: $passed answered, $limited 429, wanted at least 51 answered and the rest 429"
fetch "$base/static/style.css" --interface 127.0.0.3
[ "$CODE" = 200 ] || fail "an asset after the page limit gave $CODE (only pages are limited)"
ok "150 quick page requests: $passed answered, $limited 429; assets not limited"

step "connections per address: 32 requests under way, the next one 503"
hold 32 /raw/Shelf/disc.iso 127.0.0.1 300 > "$tmp/hogs" 2>&1 &
echo $! > "$logs/hogs.pid"
wait_for "$tmp/hogs" ready 30 || { cat "$tmp/hogs" >&2; fail "32 downloads from one address were not all started"; }
fetch "$base/static/style.css"
[ "$CODE" = 503 ] || fail "the 33rd request from 127.0.0.1 gave $CODE, wanted 503"
fetch "$base/static/style.css" --interface 127.0.0.2
[ "$CODE" = 200 ] || fail "a request from another address gave $CODE while 127.0.0.1 is at its limit"
kill "$(cat "$logs/hogs.pid")" && { wait "$(cat "$logs/hogs.pid")" 2>/dev/null || true; }
rm -f "$logs/hogs.pid"
for ((i = 0; i < 50; i++)); do
  fetch "$base/static/style.css"
  [ "$CODE" = 200 ] && break
  sleep 0.1
done
[ "$CODE" = 200 ] || fail "127.0.0.1 still refused ($CODE) after its downloads ended"
ok "32 downloads held, the 33rd request 503, another address served, served again once they end"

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

step "the client that stopped reading"
wait_for "$tmp/stalled" '\(dropped\|complete\|open\) ' $((120 - (SECONDS - stalled_at))) ||
  { cat "$tmp/stalled" >&2; fail "the stalled client did not report"; }
rm -f "$logs/stalled.pid"
grep -qx 'still open' "$tmp/stalled" || fail "the stalled client was closed before the send_timeout: $(cat "$tmp/stalled")"
grep -q '^dropped' "$tmp/stalled" || fail "the front did not drop a client that stopped reading: $(tail -n 1 "$tmp/stalled")"
fetch "http://127.0.0.1:$TW_PORT_b/Shelf/" --max-time 5
[ "$CODE" = 200 ] || fail "instance b gave $CODE directly after the stalled client was dropped"
ok "open after 45 s, dropped by 75 s ($(tail -n 1 "$tmp/stalled") bytes); instance b answers directly"

step "a private library: the password block enabled"
# The README's steps (htpasswd asks for the password; -b takes it here).
htpasswd -b -c /etc/nginx/tarnwell.htpasswd reader 'open sesame' 2>/dev/null
chown root:www-data /etc/nginx/tarnwell.htpasswd
chmod 640 /etc/nginx/tarnwell.htpasswd
edit '    # auth_basic "Tarnwell";' '    auth_basic "Tarnwell";' 1
edit '    # auth_basic_user_file /etc/nginx/tarnwell.htpasswd;' '    auth_basic_user_file /etc/nginx/tarnwell.htpasswd;' 1
out=$("$nginx" -t 2>&1) || { printf '%s\n' "$out" >&2; fail "nginx -t with the password block"; }
kill -HUP "$(nginx_pid)"
for ((i = 0; i < 100; i++)); do
  fetch "$base/"
  [ "$CODE" = 401 ] && break
  sleep 0.1
done
[ "$CODE" = 401 ] && [ "$(header WWW-Authenticate)" = 'Basic realm="Tarnwell"' ] ||
  fail "without credentials / gave $CODE ($(header WWW-Authenticate)) after the reload"
# /static/favicon.svg is in the cache: the password guards cached answers too.
for path in / /static/favicon.svg /file/Shelf/disc.iso/DOCS/README.TXT; do
  fetch "$base$path"
  [ "$CODE" = 401 ] || fail "$path without credentials gave $CODE"
  fetch "$base$path" -u 'reader:wrong'
  [ "$CODE" = 401 ] || fail "$path with a wrong password gave $CODE"
  fetch "$base$path" -u 'reader:open sesame'
  [ "$CODE" = 200 ] || fail "$path with the password gave $CODE"
done
cmp -s "$BODY" "$tree/DOCS/README.TXT" || fail "/file/ with the password: bytes differ"
ok "401 without or with a wrong password, 200 with it, cached routes included"

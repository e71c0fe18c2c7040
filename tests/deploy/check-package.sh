#!/usr/bin/env bash
# Checks of what Tarnwell ships (make check-package, run by make test): the
# man page renders clean, lintian finds no errors in the .deb, the package
# holds what it should, systemd-analyze accepts its unit, the package's binary
# serves from its own unpacked tree, and make install / make uninstall leave
# nothing behind, with the default prefix and another.
#
#   check-package.sh BUILD PACKAGE_BUILD
set -euo pipefail
build=$(realpath "${1:?usage: check-package.sh BUILD PACKAGE_BUILD}")
pkgbuild=$(realpath "${2:?usage: check-package.sh BUILD PACKAGE_BUILD}")
src=$(cd "$(dirname "$0")/../.." && pwd)
. "$src/tests/deploy/lib.sh"

version=$(cat "$pkgbuild/VERSION")
deb=$build/tarnwell_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no package $deb (make deb)"

tmp=$(mktemp -d)
logs=$tmp/logs
mkdir -p "$logs"
BODY=$tmp/body HEAD=$tmp/head
trap 'stop_started "$logs"; rm -rf "$tmp"' EXIT
exit_on_signals

# quiet_ok WHAT COMMAND...: the command must succeed and print nothing on
# standard error (standard output is dropped).
quiet_ok() {
  local what=$1 out
  shift
  out=$("$@" 2>&1 >/dev/null) || { printf '%s\n' "$out" >&2; fail "$what"; }
  [ -z "$out" ] || { printf '%s\n' "$out" >&2; fail "$what: warnings"; }
}

# serves_from WORKDIR BINARY NAME: the binary, started in WORKDIR, answers the
# library page and the style sheet of a small library.
serves_from() {
  local wd=$1 bin=$2 name=$3 pid
  [ -d "$tmp/lib/Shelf" ] || mkdir -p "$tmp/lib/Shelf"
  tw_start "$name" "$bin" "$wd" "$tmp/lib" "$logs"
  local port_var=TW_PORT_$name pid_var=TW_PID_$name
  fetch "http://127.0.0.1:${!port_var}/"
  [ "$CODE" = 200 ] && grep -q Shelf "$BODY" || fail "$name: the library page gave $CODE"
  fetch "http://127.0.0.1:${!port_var}/static/style.css"
  [ "$CODE" = 200 ] || fail "$name: the style sheet gave $CODE"
  pid=${!pid_var}
  kill "$pid" && { wait "$pid" 2>/dev/null || true; }
  rm -f "$logs/$name.pid"
}

step "man page"
quiet_ok "groff -ww -man -z doc/tarnwell.1" groff -ww -man -z "$src/doc/tarnwell.1"
quiet_ok "man -l doc/tarnwell.1" env LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$src/doc/tarnwell.1"
ok "doc/tarnwell.1 renders without warnings"

step "lintian $(basename "$deb") ($(stat -c %s "$deb") bytes)"
rc=0
report=$(lintian --fail-on error --display-info --tag-display-limit 0 "$deb" 2>&1) || rc=$?
printf '%s\n' "$report" | grep -v -e '^$' -e 'running with root privileges' || true
[ "$rc" = 0 ] || fail "lintian reports errors (status $rc)"
ok "lintian: no errors"

step "package contents"
# The pages' files as they lie in the source tree, under share/tarnwell/.
pages() { (cd "$src" && find templates -name '*.html' && find static -type f) | sed 's|^|share/tarnwell/|'; }
expected() {
  printf '%s\n' etc/default/tarnwell usr/lib/systemd/system/tarnwell.service usr/bin/tarnwell \
    usr/share/doc/tarnwell/changelog.gz usr/share/doc/tarnwell/copyright \
    usr/share/doc/tarnwell/examples/nginx-tarnwell.conf usr/share/man/man1/tarnwell.1.gz
  pages | sed 's|^|usr/|'
}
diff <(expected | LC_ALL=C sort) \
  <(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./||' | LC_ALL=C sort) ||
  fail "the package's files differ from the expected list (< expected, > in the package)"
root=$tmp/root
dpkg-deb -x "$deb" "$root"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/default/tarnwell || fail "/etc/default/tarnwell is not a conffile"
grep -qx 'TARNWELL_DIR=/srv/iso' "$root/etc/default/tarnwell" && grep -qx 'TARNWELL_ADDR=:8080' "$root/etc/default/tarnwell" ||
  fail "/etc/default/tarnwell lacks the default library or address"
depends=$(dpkg-deb -f "$deb" Depends)
case $depends in *libicu*libstdc++*) ;; *) fail "Depends lacks ICU or libstdc++: $depends" ;; esac
ok "files, conffile, defaults; Depends: $depends"

step "systemd unit"
# verify resolves the command, the man page and the targets under --root:
# the unpacked package plus the host's targets.
mkdir -p "$root/usr/lib/systemd/system"
cp -a /usr/lib/systemd/system/*.target "$root/usr/lib/systemd/system/"
quiet_ok "systemd-analyze verify" env MANPATH="$root/usr/share/man" \
  systemd-analyze verify --root="$root" /usr/lib/systemd/system/tarnwell.service
ok "systemd-analyze verify: clean"
security=$(systemd-analyze security --offline=true --threshold=20 "$root/usr/lib/systemd/system/tarnwell.service" 2>&1) ||
  { printf '%s\n' "$security" >&2; fail "systemd-analyze security: exposure above 2.0"; }
ok "$(printf '%s\n' "$security" | grep -o 'Overall exposure level.*')"

step "the package's binary serves from its unpacked tree"
serves_from "$root/usr/share/tarnwell" "$root/usr/bin/tarnwell" pkg
ok "library page and style sheet from usr/share/tarnwell"

step "make install / make uninstall"
for prefix in "" /opt/tarnwell; do
  dest=$tmp/dest
  rm -rf "$dest"
  p=${prefix:-/usr/local}
  make -s -C "$src" install BUILD="$build" DESTDIR="$dest" ${prefix:+PREFIX="$prefix"} >/dev/null
  diff <({ printf '%s\n' bin/tarnwell share/man/man1/tarnwell.1 share/tarnwell/install-manifest; pages; } |
           LC_ALL=C sort) \
       <(cd "$dest$p" && find . -type f | sed 's|^\./||' | LC_ALL=C sort) ||
    fail "PREFIX=$p: installed files differ from the list"
  quiet_ok "installed man page" env LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$dest$p/share/man/man1/tarnwell.1"
  serves_from "$dest$p/share/tarnwell" "$dest$p/bin/tarnwell" inst
  make -s -C "$src" uninstall BUILD="$build" DESTDIR="$dest" ${prefix:+PREFIX="$prefix"} >/dev/null
  left=$(cd "$dest$p" && find . -mindepth 1)
  [ -z "$left" ] || fail "PREFIX=$p: uninstall left $left"
  ok "PREFIX=$p: installed, served, uninstalled without a trace"
done

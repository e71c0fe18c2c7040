#!/usr/bin/env bash
# Checks of what Tarnwell ships (make check-package, run by make test): the
# man page renders clean, lintian finds no errors or warnings in the .deb and
# its -dbgsym package, the package holds what it should and its maintainer
# scripts do what the units need, systemd-analyze accepts its units, the
# service's command passes the defaults for empty settings, the package's
# binary serves from its own unpacked tree, and make install / make
# uninstall leave nothing behind, with the default prefix and another.
#
#   check-package.sh BUILD      (make build's folder, where make deb leaves the packages)
set -euo pipefail
build=$(realpath "${1:?usage: check-package.sh BUILD}")
src=$(cd "$(dirname "$0")/../.." && pwd)
. "$src/tests/deploy/lib.sh"

# The project() version, which CMake wrote to the build folder; make deb
# refuses to build when debian/changelog says otherwise.
version=$(cat "$build/VERSION")
arch=$(dpkg --print-architecture)
deb=$build/tarnwell_${version}_$arch.deb
dbgsym=$build/tarnwell-dbgsym_${version}_$arch.deb
dsc=$build/tarnwell_$version.dsc
[ -f "$deb" ] && [ -f "$dbgsym" ] && [ -f "$dsc" ] || fail "no packages $deb, $dbgsym and $dsc (make deb)"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package's version is not $version"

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

# stripped FILE: no symbol table and no debugging information.
stripped() { ! readelf -S "$1" | grep -q -e '\.symtab' -e '\.debug_info'; }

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

step "lintian $(basename "$deb") ($(stat -c %s "$deb") bytes), $(basename "$dbgsym") ($(stat -c %s "$dbgsym") bytes), $(basename "$dsc")"
# Errors and warnings fail; pedantic and informational tags are shown
# (debian/tarnwell.lintian-overrides explains the ones that are expected).
rc=0
report=$(lintian --fail-on error,warning --pedantic --display-info --tag-display-limit 0 "$deb" "$dbgsym" "$dsc" 2>&1) || rc=$?
printf '%s\n' "$report" | grep -v -e '^$' -e 'running with root privileges' || true
[ "$rc" = 0 ] || fail "lintian reports errors or warnings (status $rc)"
ok "lintian: no errors, no warnings"

step "package contents"
# The pages' files as they lie in the source tree, under share/tarnwell/.
pages() { (cd "$src" && find templates -name '*.html' && find static -type f) | sed 's|^|share/tarnwell/|'; }
expected() {
  printf '%s\n' etc/default/tarnwell lib/systemd/system/tarnwell.service lib/systemd/system/tarnwell.socket \
    usr/bin/tarnwell usr/share/doc/tarnwell/changelog.gz usr/share/doc/tarnwell/copyright \
    usr/share/doc/tarnwell/examples/nginx/tarnwell.conf usr/share/lintian/overrides/tarnwell \
    usr/share/man/man1/tarnwell.1.gz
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
cmp -s "$root/usr/share/doc/tarnwell/examples/nginx/tarnwell.conf" "$src/deploy/nginx/tarnwell.conf" ||
  fail "the nginx example is not deploy/nginx/tarnwell.conf"
grep -qx 'License: Expat' "$root/usr/share/doc/tarnwell/copyright" || fail "copyright: no Expat licence"
depends=$(dpkg-deb -f "$deb" Depends)
case $depends in *libicu*libjemalloc*libstdc++*) ;; *) fail "Depends lacks ICU, jemalloc or libstdc++: $depends" ;; esac
ok "files, conffile, defaults, example, licence; Depends: $depends"

# The binary carries no symbols; its debugging information is in the
# -dbgsym package under its build ID.
stripped "$root/usr/bin/tarnwell" || fail "usr/bin/tarnwell is not stripped"
id=$(readelf -n "$root/usr/bin/tarnwell" | sed -n 's/.*Build ID: *//p')
[ -n "$id" ] || fail "usr/bin/tarnwell has no build ID"
dpkg-deb -c "$dbgsym" > "$tmp/dbgsym-files"
grep -q "usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug$" "$tmp/dbgsym-files" ||
  fail "the -dbgsym package has no debugging information for build ID $id"
ok "binary stripped ($(stat -c %s "$root/usr/bin/tarnwell") bytes), its debugging information in $(basename "$dbgsym")"

# Maintainer scripts: nothing is enabled or started on installation, an
# upgrade try-restarts a running service and leaves the socket alone (it
# holds the connections meanwhile), removal stops both, purge forgets both.
ctl=$tmp/control
dpkg-deb -e "$deb" "$ctl"
if [ -e "$ctl/preinst" ] && grep -q deb-systemd-invoke "$ctl/preinst"; then fail "preinst stops a unit before an upgrade"; fi
invoked=$(grep -ho "deb-systemd-invoke [a-z-]* '[^']*'" "$ctl/postinst" | tr -d "'" | LC_ALL=C sort -u)
[ "$invoked" = "deb-systemd-invoke try-restart tarnwell.service" ] ||
  fail "postinst should only try-restart tarnwell.service; it runs: ${invoked:-nothing}"
# debhelper's form for units it does not enable only repeats what the
# administrator enabled, under "debian-installed"; one such block per unit.
[ "$(grep -c "if deb-systemd-helper debian-installed 'tarnwell\.\(service\|socket\)'" "$ctl/postinst")" = 2 ] ||
  fail "postinst may enable a unit (not debhelper's form for units left disabled)"
grep -q 'deb-systemd-invoke stop tarnwell.socket tarnwell.service' "$ctl/prerm" ||
  fail "prerm does not stop the socket and the service on removal"
for unit in tarnwell.service tarnwell.socket; do
  grep -q "deb-systemd-helper purge '$unit'" "$ctl/postrm" || fail "postrm does not forget $unit on purge"
done
ok "maintainer scripts: nothing enabled or started, try-restart on upgrade, stop on removal"

step "systemd units"
# verify resolves the commands, the man page and the targets under --root:
# the unpacked package plus the host's targets and the shell that the
# service's command runs in.
mkdir -p "$root/usr/lib/systemd/system" "$root/bin"
cp -a /usr/lib/systemd/system/*.target "$root/usr/lib/systemd/system/"
cp "$(realpath /bin/sh)" "$root/bin/sh"
for unit in tarnwell.service tarnwell.socket; do
  quiet_ok "systemd-analyze verify $unit" env MANPATH="$root/usr/share/man" \
    systemd-analyze verify --root="$root" "/lib/systemd/system/$unit"
done
ok "systemd-analyze verify: both units clean"
security=$(systemd-analyze security --offline=true --threshold=20 "$root/lib/systemd/system/tarnwell.service" 2>&1) ||
  { printf '%s\n' "$security" >&2; fail "systemd-analyze security: exposure above 2.0"; }
ok "$(printf '%s\n' "$security" | grep -o 'Overall exposure level.*')"

# The service's command as systemd hands it to the shell ($$ is a dollar
# sign), with the server swapped for a printf of its arguments: settings as
# given, defaults for settings left out or left empty.
line=$(sed -n 's/^ExecStart=//p' "$root/lib/systemd/system/tarnwell.service")
case $line in "/bin/sh -c '"*"'") ;; *) fail "ExecStart is not a /bin/sh -c '...' command: $line" ;; esac
script=${line#"/bin/sh -c '"}
script=${script%"'"}
script=${script//'$$'/'$'}
case $script in "exec /usr/bin/tarnwell "*) ;; *) fail "ExecStart's shell does not exec /usr/bin/tarnwell: $script" ;; esac
script=${script/#'exec /usr/bin/tarnwell'/'printf "%s|"'}
while IFS=';' read -r settings want; do
  # shellcheck disable=SC2086 # the settings are words for env
  got=$(env -i $settings sh -c "$script")
  [ "$got" = "$want" ] || fail "ExecStart with '$settings' passes '$got', wanted '$want'"
done <<'CASES'
TARNWELL_DIR=/srv/lib TARNWELL_ADDR=127.0.0.1:9000;-dir|/srv/lib|-addr|127.0.0.1:9000|
OTHER=x;-dir|/srv/iso|-addr|:8080|
TARNWELL_DIR= TARNWELL_ADDR=;-dir|/srv/iso|-addr|:8080|
TARNWELL_ADDR=[::1]:8090;-dir|/srv/iso|-addr|[::1]:8090|
CASES
ok "ExecStart: settings passed as given, defaults for those left out or empty"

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
  stripped "$dest$p/bin/tarnwell" || fail "PREFIX=$p: bin/tarnwell is not stripped"
  quiet_ok "installed man page" env LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$dest$p/share/man/man1/tarnwell.1"
  size=$(stat -c %s "$dest$p/bin/tarnwell")
  serves_from "$dest$p/share/tarnwell" "$dest$p/bin/tarnwell" inst
  make -s -C "$src" uninstall BUILD="$build" DESTDIR="$dest" ${prefix:+PREFIX="$prefix"} >/dev/null
  left=$(cd "$dest$p" && find . -mindepth 1)
  [ -z "$left" ] || fail "PREFIX=$p: uninstall left $left"
  ok "PREFIX=$p: installed (binary stripped, $size bytes), served, uninstalled without a trace"
done

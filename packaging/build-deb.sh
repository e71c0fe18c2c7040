#!/usr/bin/env bash
# Builds OUTDIR/tarnwell_VERSION_ARCH.deb from a finished build folder
# (make deb makes one with the distribution's hardening flags).
#
#   build-deb.sh BUILD OUTDIR
#
# The version is the CMake project version, which the configure step writes to
# BUILD/VERSION; the dependencies are computed by dpkg-shlibdeps from the
# binary. Needs dpkg-dev (dpkg-shlibdeps, dpkg-gencontrol) and binutils
# (strip); runs as any user (the package's files belong to root:root through
# dpkg-deb --root-owner-group).
set -euo pipefail
umask 022

build=$(cd "${1:?usage: build-deb.sh BUILD OUTDIR}" && pwd)
out=$(cd "${2:?usage: build-deb.sh BUILD OUTDIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)

[ -f "$build/VERSION" ] || { echo "build-deb: no $build/VERSION; configure the build first" >&2; exit 1; }
[ -x "$build/tarnwell" ] || { echo "build-deb: no $build/tarnwell; build first" >&2; exit 1; }
version=$(cat "$build/VERSION")
arch=$(dpkg --print-architecture)
deb=$out/tarnwell_${version}_${arch}.deb

work=$build/deb
rm -rf "$work"
stage=$work/root
mkdir -p "$stage" "$work/debian"

# Timestamps of the files and of the changelog entry: the last commit when
# the tree is a git checkout, so the same commit builds the same package.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH

# The same files as make install, under /usr.
PREFIX=/usr DESTDIR=$stage "$here/install.sh" install "$build/tarnwell" >/dev/null
rm "$stage/usr/share/tarnwell/install-manifest"
strip --remove-section=.comment --remove-section=.note --strip-unneeded "$stage/usr/bin/tarnwell"
gzip -9n "$stage/usr/share/man/man1/tarnwell.1"

doc=$stage/usr/share/doc/tarnwell
install -D -m 644 "$here/copyright" "$doc/copyright"
install -D -m 644 "$src/deploy/nginx/tarnwell.conf" "$doc/examples/nginx-tarnwell.conf"
# Under /usr, where systemd looks on every merged-/usr system; bookworm's
# lintian takes /usr/lib as well as /lib.
install -D -m 644 "$here/tarnwell.service" "$stage/usr/lib/systemd/system/tarnwell.service"
install -D -m 644 "$here/tarnwell.default" "$stage/etc/default/tarnwell"

maintainer=$(sed -n 's/^Maintainer: //p' "$here/control" | head -n 1)
cat > "$work/debian/changelog" <<EOF
tarnwell ($version) unstable; urgency=medium

  * Tarnwell $version, built from its source tree; the history of the
    changes is the project's git log.

 -- $maintainer  $(date -R -u -d "@$SOURCE_DATE_EPOCH")
EOF
gzip -9nc "$work/debian/changelog" > "$doc/changelog.gz"
chmod 644 "$doc/changelog.gz"
cp "$here/control" "$work/debian/control"

mkdir -p "$stage/DEBIAN"
for s in postinst prerm postrm; do
  install -m 755 "$here/$s" "$stage/DEBIAN/$s"
done
echo /etc/default/tarnwell > "$stage/DEBIAN/conffiles"

# dpkg-shlibdeps and dpkg-gencontrol read debian/ under the current folder.
(
  cd "$work"
  # What the maintainer scripts call (deb-systemd-invoke).
  echo 'misc:Depends=init-system-helpers (>= 1.54~)' > debian/substvars
  dpkg-shlibdeps -Tdebian/substvars -e"$stage/usr/bin/tarnwell"
  dpkg-gencontrol -ptarnwell -P"$stage" -Tdebian/substvars -fdebian/files
)

(cd "$stage" && find . -type f ! -path './DEBIAN/*' ! -path './etc/*' -printf '%P\0' |
  LC_ALL=C sort -z | xargs -0 md5sum) > "$stage/DEBIAN/md5sums"
chmod 644 "$stage/DEBIAN/md5sums" "$stage/DEBIAN/control" "$stage/DEBIAN/conffiles"
find "$stage" -newermt "@$SOURCE_DATE_EPOCH" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

rm -f "$deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "built $deb ($(stat -c %s "$deb") bytes)"

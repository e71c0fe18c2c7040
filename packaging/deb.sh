#!/usr/bin/env bash
# make deb: the Debian package from debian/, built by dpkg-buildpackage in a
# copy of the tree under WORK, so that the build leaves the tree as it was
# and its results (which dpkg-buildpackage writes next to the tree it
# builds) land in WORK, not beside the checkout. The .deb and -dbgsym
# package are then moved to OUT, with the source package (.dsc and
# .tar.xz) made from the same copy before the build.
#
#   deb.sh WORK OUT
set -euo pipefail
work=${1:?usage: deb.sh WORK OUT}
out=${2:?usage: deb.sh WORK OUT}
src=$(cd "$(dirname "$0")/.." && pwd)
cd "$src"

version=$(dpkg-parsechangelog -S Version)
project=$(sed -n 's/^project(tarnwell VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
[ "$version" = "$project" ] || {
  echo "deb.sh: debian/changelog is at $version but CMakeLists.txt's project() at $project;" >&2
  echo "        add a changelog entry: dch -v $project" >&2
  exit 1
}

rm -rf "$work"
tree=$work/tarnwell-$version
mkdir -p "$tree" "$out"
# The files of the checkout as they are now, without the build folders
# (git's ignore list), or the whole tree when it is not a git checkout.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf - | tar -C "$tree" -xf -
else
  tar --exclude='./build*' -cf - . | tar -C "$tree" -xf -
fi

(cd "$work" && dpkg-source -b "tarnwell-$version")
(cd "$tree" && dpkg-buildpackage -us -uc -b)

arch=$(dpkg --print-architecture)
for f in "tarnwell_${version}_$arch.deb" "tarnwell-dbgsym_${version}_$arch.deb" \
  "tarnwell_$version.dsc" "tarnwell_$version.tar.xz"; do
  mv "$work/$f" "$out/"
  echo "built $out/$f ($(stat -c %s "$out/$f") bytes)"
done

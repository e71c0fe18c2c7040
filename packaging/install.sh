#!/usr/bin/env bash
# Installs Tarnwell under $DESTDIR$PREFIX, or removes what an earlier install
# put there.
#
#   install.sh install BINARY     the binary in bin/ (stripped of its
#                                 debugging information and symbols), the
#                                 pages' templates and assets in
#                                 share/tarnwell/, the man page in
#                                 share/man/man1/
#   install.sh uninstall          removes exactly the files and folders that
#                                 install wrote down in its manifest
#
# The manifest (share/tarnwell/install-manifest) lists every file install
# wrote and every folder it had to make, relative to the prefix, so uninstall
# needs neither the source tree nor the same version of it.
set -Eeuo pipefail

PREFIX=${PREFIX:-/usr/local}
DESTDIR=${DESTDIR:-}
root=$DESTDIR$PREFIX
manifest_rel=share/tarnwell/install-manifest
src=$(cd "$(dirname "$0")/.." && pwd)

die() { echo "install.sh: $*" >&2; exit 1; }

# Every file install puts down, one "SOURCE<tab>TARGET<tab>MODE" line each,
# TARGET relative to the prefix.
file_list() {
  local bin=$1 f
  printf '%s\t%s\t%s\n' "$bin" bin/tarnwell 755
  for f in "$src"/templates/*.html; do
    printf '%s\t%s\t%s\n' "$f" "share/tarnwell/templates/${f##*/}" 644
  done
  (cd "$src" && find static -type f | LC_ALL=C sort) | while IFS= read -r f; do
    printf '%s\t%s\t%s\n' "$src/$f" "share/tarnwell/$f" 644
  done
  printf '%s\t%s\t%s\n' "$src/doc/tarnwell.1" share/man/man1/tarnwell.1 644
}

# Makes the folders of a target, writing down each one that did not exist yet
# (parents first, so removal goes children first).
make_dirs() {
  local rel=$1 d=${1%/*} missing=()
  while [ "$d" != "$rel" ] && [ -n "$d" ] && [ ! -d "$root/$d" ]; do
    missing=("$d" "${missing[@]}")
    [ "${d%/*}" = "$d" ] && break
    d=${d%/*}
  done
  for d in "${missing[@]}"; do
    mkdir -m 755 "$root/$d"
    printf 'dir %s\n' "$d" >> "$manifest"
  done
}

# Removes what a manifest lists: files first, then folders from the deepest
# up; a folder that now holds something else stays, and says so.
remove_listed() {
  local manifest=$1 line i
  local -a entries
  mapfile -t entries < "$manifest"
  for line in "${entries[@]}"; do
    [ "${line%% *}" = file ] || continue
    rm -f "$root/${line#file }"
    echo "removed $root/${line#file }"
  done
  for ((i = ${#entries[@]} - 1; i >= 0; i--)); do
    line=${entries[i]}
    [ "${line%% *}" = dir ] || continue
    if rmdir "$root/${line#dir }" 2>/dev/null; then
      echo "removed $root/${line#dir }/"
    else
      echo "kept $root/${line#dir }/ (not empty)"
    fi
  done
}

do_install() {
  local bin=${1:?usage: install.sh install BINARY} s t m
  [ -x "$bin" ] || die "no binary at $bin (build first)"
  if [ -f "$root/$manifest_rel" ]; then
    echo "replacing the install in $root"
    do_uninstall
  fi
  work=$(mktemp -d)
  manifest=$work/m
  : > "$manifest"
  # All or nothing: a failure half way (no permission, disk full) takes back
  # what was already put down.
  trap 'echo "install failed; taking back what was installed" >&2; remove_listed "$manifest" >/dev/null; rm -rf "$work"' ERR
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$root"
  file_list "$bin" > "$work/list"
  while IFS=$'\t' read -r s t m; do
    make_dirs "$t"
    if [ "$t" = bin/tarnwell ]; then
      install -s -m "$m" "$s" "$root/$t"
    else
      install -m "$m" "$s" "$root/$t"
    fi
    printf 'file %s\n' "$t" >> "$manifest"
    echo "installed $root/$t"
  done < "$work/list"
  printf 'file %s\n' "$manifest_rel" >> "$manifest"
  install -m 644 "$manifest" "$root/$manifest_rel"
  trap - ERR
}

do_uninstall() {
  [ -f "$root/$manifest_rel" ] || die "nothing to uninstall: no $root/$manifest_rel"
  local copy
  copy=$(mktemp)
  cp "$root/$manifest_rel" "$copy"
  remove_listed "$copy"
  rm -f "$copy"
}

case ${1:-} in
  install) shift; do_install "$@" ;;
  uninstall) do_uninstall ;;
  *) die "usage: install.sh install BINARY | uninstall" ;;
esac

#!/usr/bin/env bash
# The pages in headless Chromium: installs the test's npm packages from the
# lockfile when they are missing or stale, then runs it.
#   run.sh SERVER-BINARY OUTDIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
server=${1:?usage: run.sh SERVER-BINARY OUTDIR}
out=${2:?usage: run.sh SERVER-BINARY OUTDIR}
for tool in node npm xorriso unzip bsdtar; do
  command -v "$tool" >/dev/null || { echo "browser test: $tool is needed" >&2; exit 1; }
done
# Builds that test at the same time share one node_modules.
exec 9<"$here/package-lock.json"
flock 9
if ! cmp -s "$here/package-lock.json" "$here/node_modules/.tw-lock" 2>/dev/null; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$here/package-lock.json" "$here/node_modules/.tw-lock"
fi
flock -u 9
exec node "$here/run.mjs" --server "$server" --source "$here/../.." --out "$out"

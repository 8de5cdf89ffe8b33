#!/usr/bin/env bash
# Makes (once) and prints the path of a cached Debian 12 root tarball with
# the essential packages, apt and QEL_RUNTIME_PACKAGES from tools/deps.sh,
# made by mmdebstrap from this machine's apt sources. The cache key is the
# package list, so a changed list makes a new root.
#   QEL_ROOT_CACHE   cache folder (default /var/cache/qel-runtime-root)
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
source "$src/tools/deps.sh"
cache=${QEL_ROOT_CACHE:-/var/cache/qel-runtime-root}
key=$(printf '%s\n' bookworm "${QEL_RUNTIME_PACKAGES[@]}" | sha256sum | cut -c1-16)
tarball=$cache/bookworm-$key.tar
if [ ! -s "$tarball" ]; then
  mkdir -p "$cache"
  sources=()
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -s "$f" ] && sources+=("$f")
  done
  partial=$cache/partial-$key.tar
  include=$(IFS=,; echo "${QEL_RUNTIME_PACKAGES[*]}")
  mmdebstrap --quiet --variant=apt --include="$include" bookworm "$partial" "${sources[@]}" >&2
  mv "$partial" "$tarball"
fi
echo "$tarball"

#!/usr/bin/env bash
# Prints the size of the release executable (embedded resources included),
# each resource's share, and the shared libraries it needs, against the goal
# of 6 MiB:
#   tools/release/size.sh [BINARY]     (default build/release/app/qel)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$root/build/release/app/qel}
qelres=${QELRES:-$(dirname "$bin")/../tools/qelres}
goal=$((6 * 1024 * 1024))
size=$(stat -c %s "$bin")
printf '%s: %d bytes (%.2f MiB), goal under 6 MiB: %s\n' "$bin" "$size" "$(awk -v s="$size" 'BEGIN { print s / 1048576 }')" \
  "$([ "$size" -lt "$goal" ] && echo met || echo MISSED)"
if [ -x "$qelres" ]; then
  echo "embedded resources (type id bytes):"
  "$qelres" list "$bin" | sed 's/^/  /'
fi
echo "shared libraries needed (NEEDED):"
readelf -dW "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/  \1/p'
echo "resolved here (ldd):"
ldd "$bin" | sed 's/^[[:space:]]*/  /'
[ "$size" -lt "$goal" ]

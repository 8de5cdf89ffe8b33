#!/usr/bin/env bash
# The release qel on a machine that has only what QEL needs at run time: a
# clean Debian 12 root made by mmdebstrap from the apt sources this machine
# uses, holding the essential packages, apt and QEL_RUNTIME_PACKAGES
# (tools/deps.sh) and nothing else. The root is cached as a tarball, keyed by
# the package list, and unpacked afresh for every run. Checks there:
#   - every shared library of qel resolves (ldd),
#   - qel --version answers with the version record,
#   - qel --reg writes and reads the registry store,
#   - a plain start (start-up, product description, language file) exits 0.
# Not yet here: qel --silent against the simulator and the window under Xvfb
# (GTK, WebKit and the extension) need the unattended run and the window.
#   tools/release/runtime-root.sh [BINARY]      (default build/release/app/qel)
# Environment: QEL_ROOT_CACHE   cache folder (default /var/cache/qel-runtime-root)
#              QEL_ROOT_KEEP=1  leave the unpacked root for a look (path printed)
# Needs root (chroot). Not part of test.sh: the first run downloads about
# 60 MiB of packages; later runs take seconds.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
source "$src/tools/deps.sh"
qel_install_release_deps
bin=$(realpath "${1:-$src/build/release/app/qel}")
[ -f "$bin" ] || { echo "no release executable at $bin (cmake --workflow --preset release)"; exit 1; }

tarball=$(bash "$src/tools/release/debian-root.sh")
work=$(mktemp -d "${TMPDIR:-/tmp}/qel-runtime-root.XXXXXX")
cleanup() {
  mountpoint -q "$work/proc" && umount "$work/proc"
  if [ "${QEL_ROOT_KEEP:-0}" = 1 ]; then echo "root kept at $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
tar -C "$work" -xf "$tarball"
mount -t proc proc "$work/proc"
install -D -m 0755 "$bin" "$work/opt/qel/qel"
in_root() { chroot "$work" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"; }

failed=0
echo "== libraries"
libs=$(in_root ldd /opt/qel/qel)
echo "$libs" | sed 's/^[[:space:]]*/  /'
if grep -q "not found" <<<"$libs"; then echo "FAILED: a library does not resolve"; failed=1; fi
echo "== qel --version"
if version=$(in_root /opt/qel/qel --version); then echo "  $version"; else echo "FAILED: qel --version"; failed=1; fi
echo "== qel --reg"
if in_root /opt/qel/qel --reg add 'HKLM\Software\Probe' /v Ran /d yes /f >/dev/null &&
   in_root /opt/qel/qel --reg query 'HKLM\Software\Probe' /v Ran | grep -q "Ran    REG_SZ    yes"; then
  echo "  round trip: ok"
else
  echo "FAILED: qel --reg round trip"; failed=1
fi
echo "== qel (the start-up, no window yet)"
code=0
in_root /opt/qel/qel >/dev/null 2>&1 || code=$?
log=$(find "$work/tmp" -path '*/Tessaravine/QEL/zxQEL.log*' -type f -exec cat {} + 2>/dev/null || true)
if [ $code = 0 ] && grep -q " - exit!" <<<"$log"; then
  echo "  started, read its product description and language file, exited 0"
else
  echo "FAILED: qel exited with $code"; tail -5 <<<"$log"; failed=1
fi
[ $failed = 0 ] && echo "runtime-only root: ok"
exit $failed

#!/usr/bin/env bash
# The Debian package of the vendor-side tools (qel-vendor-tools: qel-brand,
# qelres, qelreg, vendor-sim, qel-download), built by CPack from the release
# build, checked by lintian (no errors allowed), then installed with apt in
# a clean Debian 12 root (tools/release/debian-root.sh), run, purged, and
# the root searched for anything the package left behind.
#   tools/release/package.sh            (prints the package's path last)
# Needs root (chroot); the root's apt fetches the package's dependencies.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
cd "$src"
source tools/deps.sh
qel_install_deps
qel_install_release_deps
cmake --preset release >/dev/null
cmake --build --preset release -j "$(qel_jobs)"
(cd build/release && cpack -G DEB >/dev/null)
deb=$(ls -t build/release/qel-vendor-tools_*.deb | head -1)
echo "== $deb"
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'
dpkg-deb --contents "$deb"

echo "== lintian"
set +e
lintian --tag-display-limit 0 "$deb" | tee build/release/lintian.txt
set -e
if grep -q '^E:' build/release/lintian.txt; then echo "FAILED: lintian reports errors"; exit 1; fi

echo "== install, run, remove in a clean root"
tarball=$(bash tools/release/debian-root.sh)
work=$(mktemp -d "${TMPDIR:-/tmp}/qel-package-root.XXXXXX")
cleanup() {
  mountpoint -q "$work/proc" && umount "$work/proc"
  rm -rf "$work"
}
trap cleanup EXIT
tar -C "$work" -xf "$tarball"
mount -t proc proc "$work/proc"
cp /etc/resolv.conf "$work/etc/resolv.conf"
cp "$deb" "$work/tmp/"
in_root() { chroot "$work" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root DEBIAN_FRONTEND=noninteractive "$@"; }
# apt without a terminal of its own (the root has no /dev/pts).
apt_in_root() { in_root apt-get -o Dpkg::Use-Pty=0 "$@"; }
list() { in_root find / -xdev \( -path /proc -o -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/cache -o -path /var/log -o -path /tmp \) -prune -o -print | sort; }
apt_in_root update -qq
apt_in_root install -y -qq --no-install-recommends binutils >/dev/null  # so the lists compare the package alone
list >"$work/tmp/before"
apt_in_root install -y -qq --no-install-recommends "/tmp/$(basename "$deb")" >/dev/null
for tool in qel-brand qelres qelreg vendor-sim qel-download; do
  in_root sh -c "command -v $tool" >/dev/null || { echo "FAILED: $tool not installed"; exit 1; }
done
in_root qelres list /usr/bin/qelres >/dev/null 2>&1 || true
in_root qel-brand --help >/dev/null
in_root qelreg add 'HKLM\Software\Probe' /v Ran /d yes /f >/dev/null
in_root qelreg query 'HKLM\Software\Probe' /v Ran | grep -q "REG_SZ    yes"
in_root rm -rf /var/lib/qel  # the registry store written just now is no file of the package
echo "  installed and ran"
apt_in_root purge -y -qq qel-vendor-tools >/dev/null
apt_in_root autoremove -y -qq --purge >/dev/null
list >"$work/tmp/after"
if ! diff "$work/tmp/before" "$work/tmp/after"; then echo "FAILED: files left after removal"; exit 1; fi
echo "  removed cleanly"
echo "$deb"

#!/usr/bin/env bash
# Builds QEL and runs it with the embedded product description and settings,
# in a sandbox system root under .demo/ so nothing outside this folder is
# touched, and prints where the log went. (The embedded settings point at
# the vendor-service simulator's loopback addresses.)
set -euo pipefail
cd "$(dirname "$0")"
source tools/deps.sh
qel_install_deps

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

demo=$PWD/.demo
mkdir -p "$demo/root/var/lib" "$demo/root/opt" "$demo/home" "$demo/tmp" "$demo/run"
chmod 700 "$demo/tmp" "$demo/run"
export QEL_SYSROOT=$demo/root HOME=$demo/home TMPDIR=$demo/tmp XDG_RUNTIME_DIR=$demo/run
export XDG_DATA_HOME=$demo/home/.local/share XDG_CONFIG_HOME=$demo/home/.config XDG_DESKTOP_DIR=$demo/home/Desktop

run=("$build/app/qel" "$@")
if [ "$(id -u)" != 0 ]; then
  echo "qel needs administrator rights (root); running it through sudo"
  run=(sudo -E "${run[@]}")
fi
set +e
"${run[@]}"
code=$?
set -e
echo "qel exited with $code"
echo "log files: $(ls -1 "$TMPDIR"/Tessaravine/QEL/ 2>/dev/null | sed "s|^|$TMPDIR/Tessaravine/QEL/|" | tr '\n' ' ')"
exit $code

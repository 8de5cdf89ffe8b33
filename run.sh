#!/usr/bin/env bash
# Builds QEL and runs it with the embedded product description and settings,
# in a sandbox system root under .demo/ so nothing outside this folder is
# touched, and prints the log file of this run. (The embedded settings point
# at the vendor-service simulator's loopback addresses.)
#
# Never calls sudo: missing Debian packages are named with the apt-get
# command to run as root, and qel itself tells when it needs root. QEL_JOBS
# limits the build jobs (default: the number of CPUs).
set -euo pipefail
cd "$(dirname "$0")"
source tools/deps.sh
qel_install_deps

build=build/release
cmake --preset release >/dev/null
cmake --build --preset release -j "$(qel_jobs)"

demo=$PWD/.demo
mkdir -p "$demo/root/var/lib" "$demo/root/opt" "$demo/home" "$demo/tmp" "$demo/run"
chmod 700 "$demo/tmp" "$demo/run"
export QEL_SYSROOT=$demo/root HOME=$demo/home TMPDIR=$demo/tmp XDG_RUNTIME_DIR=$demo/run
export XDG_DATA_HOME=$demo/home/.local/share XDG_CONFIG_HOME=$demo/home/.config XDG_DESKTOP_DIR=$demo/home/Desktop

# The log files this run writes are those changed after this mark.
logs=$TMPDIR/Tessaravine/QEL
mark=$demo/.run-started
touch "$mark"
set +e
"$build/app/qel" "$@"
code=$?
set -e
echo "qel exited with $code"
written=$(find "$logs" -maxdepth 1 -type f -newer "$mark" 2>/dev/null | sort)
if [ -n "$written" ]; then
  echo "log file of this run: $(echo "$written" | tr '\n' ' ')"
else
  echo "this run wrote no log file (in $logs)"
fi
exit $code

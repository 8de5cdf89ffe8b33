#!/usr/bin/env bash
# Builds QEL and runs it against the embedded default: the vendor-service
# simulator on loopback, with a sandbox system root under .demo/ so nothing
# outside this folder is touched. Prints where the log went.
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

sim_pid=""
cleanup() { [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null; true; }
trap cleanup EXIT
if [ -x "$build/tools/vendor-sim/vendor-sim" ] && [ -f tools/vendor-sim/demo.json ]; then
  "$build/tools/vendor-sim/vendor-sim" --scenario tools/vendor-sim/demo.json --ca-dir "$build/testca" \
    --hosts-file "$demo/hosts" --ready-file "$demo/sim.ready" >"$demo/vendor-sim.log" 2>&1 &
  sim_pid=$!
  for _ in $(seq 1 100); do [ -f "$demo/sim.ready" ] && break; sleep 0.1; done
  export QEL_HOSTS=$demo/hosts
  printf '{"ca_bundle": "%s"}\n' "$PWD/$build/testca/ca.pem" > "$demo/settings.json"
  export QEL_SETTINGS=$demo/settings.json
  echo "vendor-sim running (log: $demo/vendor-sim.log)"
fi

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

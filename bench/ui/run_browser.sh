#!/usr/bin/env bash
# Builds bench_browser and the simulator in an optimised build without
# sanitizers, starts a private Xvfb and the simulator's product web service,
# and runs the benchmark against its banner page; both are stopped by PID.
#   bench/ui/run_browser.sh [runs]      QEL_BENCH_BUILD_DIR: build folder
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QEL_BENCH_BUILD_DIR:-$root/build/bench}
cmake -S "$root" --preset release -B "$build" >/dev/null
cmake --build "$build" --target bench_browser vendor-sim >/dev/null
work=$(mktemp -d)
xpid=""; spid=""
cleanup() {
  [ -n "$spid" ] && kill "$spid" 2>/dev/null && wait "$spid" 2>/dev/null || true
  [ -n "$xpid" ] && kill "$xpid" 2>/dev/null && wait "$xpid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xpid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$work/display")"
echo '{"prodweb": {}}' >"$work/scenario.json"
"$build/tools/vendor-sim/vendor-sim" --ready-file "$work/ready.json" --cache "$work/cache" \
  --tls-dir "$build/testca" "$work/scenario.json" >/dev/null 2>&1 &
spid=$!
for _ in $(seq 100); do [ -s "$work/ready.json" ] && break; sleep 0.1; done
port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["services"]["prodweb"]["port"])' "$work/ready.json")
export HOME="$work" XDG_RUNTIME_DIR="$work" GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1
"$build/bench/ui/bench_browser" "http://127.0.0.1:$port/web/banner.html" "${1:-15}"

#!/usr/bin/env bash
# Builds bench_ui in an optimised build without sanitizers and runs it under
# its own Xvfb: process start to first painted frame of the skinned window
# against a plain GTK window, and the peak memory of both; then qel's whole
# start-up to its first painted start page against both.
#   bench/ui/run.sh [runs]      QEL_BENCH_BUILD_DIR: build folder
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QEL_BENCH_BUILD_DIR:-$root/build/bench}
cmake -S "$root" --preset release -B "$build" >/dev/null
cmake --build "$build" --target bench_ui bench_qel >/dev/null
"$build/bench/ui/bench_ui" "$@"
# qel's whole start-up to its first painted start page against the same floor.
"$build/bench/ui/bench_qel" "$@"

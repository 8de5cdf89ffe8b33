#!/usr/bin/env bash
# Builds bench_md5 in the release preset (optimised, no sanitizers) and runs it:
# FileMd5 against `openssl dgst -md5` on a 1 GiB file.
#   bench/md5/run.sh [file] [MiB]      QEL_BENCH_BUILD_DIR: build folder
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QEL_BENCH_BUILD_DIR:-$root/build/bench}
cmake -S "$root" --preset release -B "$build" >/dev/null
cmake --build "$build" --target bench_md5 >/dev/null
"$build/bench/bench_md5" "$@"

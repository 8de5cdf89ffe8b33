#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, -fsanitize=fuzzer,address,undefined)
# and runs each for QEL_FUZZ_SECONDS (20 by default). Exit status non-zero
# when a target finds a crash; the reproducer is left in the build folder.
#   QEL_FUZZ_BUILD_DIR  build folder (default: build/fuzz in the tree)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath -m "${QEL_FUZZ_BUILD_DIR:-$here/../build/fuzz}")
seconds=${QEL_FUZZ_SECONDS:-20}

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build"

for target in fuzz_http_response fuzz_url; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  echo "== $target (${seconds}s)"
  log="$build/$target.log"
  if ! (cd "$build" && "./$target" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
          "$corpus" "$here/corpus/$target" >"$log" 2>&1); then
    tail -n 40 "$log"
    echo "$target failed"
    exit 1
  fi
  tail -n 8 "$log"
done

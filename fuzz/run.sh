#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, -fsanitize=fuzzer,address,undefined)
# and runs each for QEL_FUZZ_SECONDS (20 by default), printing one line per
# target ("fuzz_url: N runs in S s, no crash"). Exit status non-zero when a
# target finds a crash: its report is shown and the reproducer is left in the
# build folder. The build's and each target's full output are in the build
# folder (build.log, <target>.log).
#   QEL_FUZZ_BUILD_DIR  build folder (default: build/fuzz in the tree)
#   QEL_JOBS            build jobs (default: the number of CPUs)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath -m "${QEL_FUZZ_BUILD_DIR:-$here/../build/fuzz}")
seconds=${QEL_FUZZ_SECONDS:-20}
mkdir -p "$build"

# The "fuzz" preset of the top-level project; a folder once configured from
# fuzz/ alone is configured anew.
if grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$here" "$build/CMakeCache.txt" 2>/dev/null; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
if ! { cmake -S "$here/.." --preset fuzz -B "$build" &&
       cmake --build "$build" -j "${QEL_JOBS:-$(nproc)}"; } >"$build/build.log" 2>&1; then
  tail -n 40 "$build/build.log"
  echo "the fuzz targets did not build"
  exit 1
fi

for target in fuzz_http_response fuzz_url; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  log="$build/$target.log"
  if ! (cd "$build/fuzz" && "./$target" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
          "$corpus" "$here/corpus/$target" >"$log" 2>&1); then
    # The report of the crash, without the dictionary libFuzzer appends.
    sed '/Recommended dictionary/,$d' "$log" | tail -n 60
    echo "$target found a crash; reproducer and log in $build"
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  echo "$target: ${runs:-?} runs in $seconds s, no crash"
done

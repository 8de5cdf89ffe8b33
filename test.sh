#!/usr/bin/env bash
# Installs what is missing (as root; another user is shown the apt-get
# command), builds QEL with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs the whole test suite under CTest. Then the crash tests run again
# in a build without sanitizers (QEL_PLAIN_CRASH=0 skips that), the network
# parsers run briefly under libFuzzer, clang checks the lock annotations
# (QEL_TSA=0 skips that), and the tests labelled "threads" run again under
# ThreadSanitizer (QEL_TSAN=0 skips that).
#
# Run as root the suite runs fully; run by another user the tests that need
# root are skipped, each with its reason. QEL_JOBS limits the parallel jobs
# of builds and test runs (default: the number of CPUs). Passing tests are
# counted, not listed: the output shows every failure with its output and
# ends with a summary. The full logs are in build/test-logs/.
set -euo pipefail
cd "$(dirname "$0")"
source tools/deps.sh
qel_install_deps
# Every peer of the suite is on loopback, and QEL sends every request through
# the proxy its environment names: a proxy of the caller's shell (which
# apt-get above may have needed) would take the tests' requests elsewhere.
# The proxy tests set their own.
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY no_proxy NO_PROXY

jobs=$(qel_jobs)
started=$SECONDS
logs=build/test-logs
mkdir -p "$logs"
summary=()
failed=()

# build NAME DIR [cmake arguments]: configures and builds (only $targets
# when set); on failure shows the errors and stops.
build() {
  local name=$1 dir=$2
  shift 2
  local log=$logs/build-$name.log
  echo "== building $dir ($jobs jobs)"
  if ! { cmake -S . -B "$dir" -G Ninja "$@" && cmake --build "$dir" -j "$jobs" ${targets:+--target $targets}; } >"$log" 2>&1; then
    grep -E "error|FAILED|Error" "$log" | head -n 40 || true
    tail -n 20 "$log"
    echo "== the $name build failed; its log: $log"
    exit 1
  fi
}

# tests NAME DIR [ctest arguments]: runs the tests; shows what did not pass,
# with its output, and keeps a summary line.
tests() {
  local name=$1 dir=$2
  shift 2
  local log=$logs/$name.log status=0
  echo "== tests: $name"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 "$@" >"$log" 2>&1 || status=$?
  # Everything but the start lines and the lines of cases that passed or were skipped.
  grep -vE '^ *Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*(Passed|\*\*\*Skipped) +[0-9.]+ sec$' "$log" |
    grep -vE '^(Test project |Internal ctest |Label Time Summary:|Total Test time|\s*(unit|threads) +=|\s*$)' || true
  local passed skipped broken
  passed=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$' "$log" || true)
  skipped=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*Skipped +[0-9.]+ sec$' "$log" || true)
  broken=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*(\*\*\*Failed|\*\*\*Timeout|\*\*\*Exception|\*\*\*Not Run|Not Run)' "$log" || true)
  summary+=("$name: $passed passed, $broken failed, $skipped skipped")
  if [ "$status" -ne 0 ]; then failed+=("$name"); fi
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# --- the whole suite with AddressSanitizer and UndefinedBehaviorSanitizer ---
asan=${QEL_BUILD_DIR:-build/asan}
build asan "$asan" --preset asan
# The release build (stripped, hardened): the suite checks its protections.
build release build/release --preset release
tests asan "$asan" ${CTEST_ARGS:-}

# --- the crash handler as the product runs it: a build without sanitizers of
# just the crash tests (QEL_PLAIN_CRASH=0 skips it; the ASan run above has
# run them already, with ASAN_OPTIONS that leave the signals to the handler) ---
if [ "${QEL_PLAIN_CRASH:-1}" = "1" ]; then
  targets="crash_test crash_child vendor-sim" build plain build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_SANITIZE=
  tests plain build/plain -L crash
fi

# --- the parsers of network input under libFuzzer, briefly ---
echo "== fuzzing"
if QEL_FUZZ_SECONDS=${QEL_FUZZ_SECONDS:-15} QEL_FUZZ_BUILD_DIR=build/fuzz QEL_JOBS=$jobs bash fuzz/run.sh \
    >"$logs/fuzz.log" 2>&1; then
  summary+=("fuzz: $(grep -E '^fuzz_[a-z_]+: [0-9]+ runs' "$logs/fuzz.log" | tr '\n' ';' | sed 's/;$//; s/;/, /g')")
else
  cat "$logs/fuzz.log"
  summary+=("fuzz: FAILED (see above)")
  failed+=(fuzz)
fi

# --- the lock annotations, checked by clang (-Wthread-safety -Werror): the
# tree is compiled once; nothing of this build runs (QEL_TSA=0 skips it) ---
if [ "${QEL_TSA:-1}" = "1" ]; then
  build tsa build/tsa --preset tsa
  summary+=("lock annotations: clang -Wthread-safety clean")
fi

# --- the tests labelled "threads" with ThreadSanitizer ---
if [ "${QEL_TSAN:-1}" = "1" ]; then
  build tsan build/tsan --preset tsan
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" tests tsan build/tsan -L threads
fi

elapsed=$((SECONDS - started))
echo
echo "== summary ($(id -un)$([ "$(id -u)" = 0 ] || echo ', tests that need root skipped'), $jobs jobs, $((elapsed / 60)) min $((elapsed % 60)) s)"
for line in "${summary[@]}"; do echo "   $line"; done
if [ ${#failed[@]} -gt 0 ]; then
  echo "   FAILED: ${failed[*]} (logs in $logs/)"
  exit 1
fi
echo "   all passed"

#!/usr/bin/env bash
# Installs what is missing, builds QEL with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the whole test suite under CTest.
# Then the network parsers run briefly under libFuzzer, and the tests
# labelled "threads" again under ThreadSanitizer (QEL_TSAN=0 skips that).
set -euo pipefail
cd "$(dirname "$0")"
source tools/deps.sh
qel_install_deps

jobs=$(nproc)
build=${QEL_BUILD_DIR:-build/asan}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZE=address >/dev/null
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600 ${CTEST_ARGS:-}

# The crash handler as the product runs it: a build without sanitizers of
# just the crash tests (QEL_PLAIN_CRASH=0 skips it; the ASan run above has
# run them already, with ASAN_OPTIONS that leave the signals to the handler).
if [ "${QEL_PLAIN_CRASH:-1}" = "1" ]; then
  plain=build/plain
  cmake -S . -B "$plain" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_SANITIZE= >/dev/null
  cmake --build "$plain" -j "$jobs" --target crash_test crash_child vendor-sim
  ctest --test-dir "$plain" -j "$jobs" --output-on-failure --timeout 600 -L crash
fi

# The parsers of network input under libFuzzer, briefly.
QEL_FUZZ_SECONDS=${QEL_FUZZ_SECONDS:-15} QEL_FUZZ_BUILD_DIR=build/fuzz bash fuzz/run.sh

if [ "${QEL_TSAN:-1}" = "1" ]; then
  tsan=build/tsan
  cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZE=thread >/dev/null
  cmake --build "$tsan" -j "$jobs"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir "$tsan" -j "$jobs" --output-on-failure --timeout 600 -L threads
fi

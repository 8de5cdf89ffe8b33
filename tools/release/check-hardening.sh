#!/usr/bin/env bash
# Checks the protections of a release executable with readelf, as
# hardening-check does, and the separate debug file beside it:
#   tools/release/check-hardening.sh [BINARY]     (default build/release/app/qel)
# Prints one line per property and exits non-zero when one is missing.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$root/build/release/app/qel}
if [ ! -f "$bin" ]; then
  echo "no release executable at $bin: build it with 'cmake --preset release && cmake --build --preset release'"
  exit 1
fi
failed=0
check() {  # NAME RESULT(0 = yes) DETAIL
  if [ "$2" = 0 ]; then echo "$1: yes${3:+ ($3)}"; else echo "$1: NO${3:+ ($3)}"; failed=1; fi
}
header=$(readelf -hW "$bin")
segments=$(readelf -lW "$bin")
dynamic=$(readelf -dW "$bin")
dynsyms=$(readelf --dyn-syms -W "$bin")
sections=$(readelf -SW "$bin")

grep -q 'Type:[[:space:]]*DYN' <<<"$header" && grep -q 'FLAGS_1.*PIE' <<<"$dynamic"
check "Position Independent Executable" $?
grep -q '__stack_chk_fail' <<<"$dynsyms"
check "Stack protected" $?
fortified=$(grep -oE '__[a-z0-9_]+_chk@' <<<"$dynsyms" | grep -v __stack_chk | sort -u | tr -d @ | tr '\n' ' ')
[ -n "$fortified" ]
check "Fortify Source functions" $? "${fortified% }"
level=""
cache=$(dirname "$bin")/../CMakeCache.txt
if [ -f "$cache" ] && grep -q '^QEL_HARDEN:BOOL=ON' "$cache"; then
  grep -q '^QEL_FORTIFY_3:INTERNAL=1' "$cache" && level=3 || level=2
fi
if [ -n "$level" ]; then
  [ "$level" -ge 2 ]
  check "Fortify level" $? "_FORTIFY_SOURCE=$level"
fi
grep -q 'GNU_RELRO' <<<"$segments"
check "Read-only relocations" $?
grep -qE '\(FLAGS\).*BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic"
check "Immediate binding" $?
stack=$(grep 'GNU_STACK' <<<"$segments")
[ -n "$stack" ] && ! grep -qE 'RWE' <<<"$stack"
check "Non-executable stack" $?
! grep -qE '\] \.symtab ' <<<"$sections"
check "Stripped" $?
id=$(readelf -nW "$bin" | sed -n 's/.*Build ID: //p')
[ -n "$id" ]
check "Build id" $? "$id"
debug="$bin.debug"
if [ -f "$debug" ]; then
  debugId=$(readelf -nW "$debug" 2>/dev/null | sed -n 's/.*Build ID: //p')
  # Read whole first: with pipefail, grep -q leaving early can end readelf
  # with SIGPIPE and fail a file that has its debug information.
  debugSections=$(readelf -SW "$debug" 2>/dev/null)
  [ "$debugId" = "$id" ] && grep -q '\.debug_info' <<<"$debugSections" && grep -q '\.gnu_debuglink' <<<"$sections"
  check "Separate debug file" $? "$debug"
else
  check "Separate debug file" 1 "$debug missing"
fi
exit $failed

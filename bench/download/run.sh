#!/usr/bin/env bash
# The download benchmark: one file (1 GiB) served over loopback by nginx
# (Debian's, with the configuration beside this script), fetched by
#   qel       qel-download with 6 connections
#   qel+md5   the same with the file's MD5 as its digest list (checked at the end)
#   aria2c    aria2c -x6 -s6 -k1M --file-allocation=none
#   aria2c+md5  the same with --checksum=md5=...
#   curl      one connection
# to /dev/shm and to the disk (there the time includes an fsync of the
# file, so it is durable throughput). The tools take turns run by run (the
# machine is noisy); each is run RUNS times, the first run is dropped and
# the medians of the rest are printed: throughput, CPU seconds (user + sys)
# and peak memory, with the ratios against aria2c and the goals. Then the
# resume measurement: qel-download is stopped once half the file is written (SIGTERM, and
# SIGKILL), started again, and the bytes nginx sent twice are printed.
#
#   bench/download/run.sh [RUNS]      (default 5; 0: the resume measurement only)
# Environment: QEL_BENCH_BUILD_DIR  Release build folder (default build/h11-rel)
#              QEL_BENCH_DIR        work folder on the disk (default build/h11-bench)
#              QEL_BENCH_MIB        file size in MiB (default 1024)
# Run by hand, as root (it installs the bench-only tools it lacks).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/bench/download
build=${QEL_BENCH_BUILD_DIR:-$root/build/h11-rel}
work=${QEL_BENCH_DIR:-$root/build/h11-bench}
runs=${1:-5}
mib=${QEL_BENCH_MIB:-1024}
size=$((mib * 1048576))
shm=$(mktemp -d /dev/shm/qel-bench.XXXXXX)
nginx_pid=

cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill -TERM "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$shm"
}
trap cleanup EXIT

# --- bench-only tools (not dependencies of QEL) ---
need=()
command -v aria2c >/dev/null || need+=(aria2)
command -v nginx >/dev/null || need+=(nginx-light)
[ -x /usr/bin/time ] || need+=(time)
command -v python3 >/dev/null || need+=(python3)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]}" >&2
  apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
fi

# --- qel-download, optimised, without sanitizers ---
cmake -S "$root" --preset release -B "$build" >/dev/null
cmake --build "$build" --target qel-download >/dev/null
qel=$build/tools/qel-download/qel-download

# --- the file ---
mkdir -p "$work/www" "$work/nginx/tmp" "$work/out"
file=$work/www/bench.bin
if [ "$(stat -c %s "$file" 2>/dev/null || echo 0)" != "$size" ] || [ ! -s "$file.md5" ]; then
  echo "making a ${mib} MiB file" >&2
  head -c "$size" /dev/urandom >"$file.tmp"
  mv "$file.tmp" "$file"
  md5sum "$file" | awk '{print toupper($1)}' >"$file.md5"
fi
md5=$(cat "$file.md5")
md5_lower=$(echo "$md5" | tr 'A-F' 'a-f')
cat "$file" >/dev/null  # into the page cache

# --- nginx ---
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed -e "s|@PREFIX@|$work/nginx|g" -e "s|@ROOT@|$work/www|g" -e "s|@PORT@|$port|g" \
  "$here/nginx.conf" >"$work/nginx/nginx.conf"
: >"$work/nginx/access.log"
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
url=http://127.0.0.1:$port/bench.bin
for _ in $(seq 100); do
  curl -s -o /dev/null -r 0-0 "$url" && break
  sleep 0.05
done
curl -s -o /dev/null -r 0-0 "$url" || { echo "nginx does not answer" >&2; exit 1; }

now_ns() { date +%s%N; }

# run_tool TOOL DEST_FOLDER -> prints "seconds cpu_seconds peak_kib exit"
run_tool() {
  local tool=$1 dest=$2 out=$2/bench.bin
  rm -f "$out" "$out.~P2S" "$out.aria2"
  sync
  local cmd
  case $tool in
    qel) cmd=("$qel" "$url" -d "$dest" -t 6 -q) ;;
    qel+md5) cmd=("$qel" "$url" -d "$dest" -t 6 -q -m "$md5") ;;
    aria2c) cmd=(aria2c -x6 -s6 -k1M --file-allocation=none -q -d "$dest" -o bench.bin
                 --allow-overwrite=true --auto-file-renaming=false "$url") ;;
    aria2c+md5) cmd=(aria2c -x6 -s6 -k1M --file-allocation=none -q -d "$dest" -o bench.bin
                     --allow-overwrite=true --auto-file-renaming=false "--checksum=md5=$md5_lower" "$url") ;;
    curl) cmd=(curl -sS -o "$out" "$url") ;;
    # The digest alone, of the file as the download left it (in the page
    # cache or on tmpfs): the time the overlapped check is measured against.
    openssl-md5) cp "$file" "$out"; sync; cmd=(openssl dgst -md5 "$out") ;;
  esac
  local t0 t1 status=0
  t0=$(now_ns)
  /usr/bin/time -f "%U %S %M" -o "$work/time.txt" "${cmd[@]}" >/dev/null 2>"$work/stderr.txt" || status=$?
  # On the disk the file must be on the disk: time its fsync too.
  [ "$dest" = "$shm" ] || sync "$out" 2>/dev/null || true
  t1=$(now_ns)
  local got
  got=$(stat -c %s "$out" 2>/dev/null || echo 0)
  if [ "$got" != "$size" ] && [ "$status" = 0 ]; then status=99; fi
  read -r user sys peak < <(tail -1 "$work/time.txt")
  echo "$(( (t1 - t0) / 1000 )) $user $sys $peak $status"
}

tools=(qel qel+md5 aria2c aria2c+md5 curl openssl-md5)
results=$work/results.txt
: >"$results"
echo "file ${mib} MiB, ${runs} runs of each tool (the first dropped), $url" >&2
for run in $(seq "$runs"); do
  for dest in shm disk; do
    folder=$shm
    [ "$dest" = disk ] && folder=$work/out
    for tool in "${tools[@]}"; do
      line=$(run_tool "$tool" "$folder")
      echo "$run $dest $tool $line" >>"$results"
      echo "  run $run $dest $tool: $line" >&2
      if [ "$run" = 1 ] && [ "${line##* }" = 0 ]; then
        got_md5=$(md5sum "$folder/bench.bin" | awk '{print toupper($1)}')
        [ "$got_md5" = "$md5" ] || { echo "$tool wrote a wrong file to $dest" >&2; exit 1; }
      fi
    done
  done
done
rm -f "$shm/bench.bin" "$work/out/bench.bin"

# --- resume: stop at half the file, start again ---
# Prints what nginx sent in each run, what the partial file claimed when
# the second run began, and the bytes sent twice (both runs minus the file).
resume() {
  local signal=$1 out=$shm/bench.bin
  rm -f "$out" "$out.~P2S"
  : >"$work/nginx/access.log"
  "$qel" "$url" -d "$shm" -t 6 -q -m "$md5" >/dev/null 2>&1 &
  # Half the file written (pwrite counts in wchar; socket reads count nowhere).
  local pid=$! wchar=0
  while [ "$wchar" -lt $((size / 2)) ] && [ -r "/proc/$pid/io" ]; do
    wchar=$(awk '/^wchar/ {print $2}' "/proc/$pid/io" 2>/dev/null || echo 0)
    wchar=${wchar:-0}
  done
  kill "-$signal" "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  sleep 0.3  # nginx logs an answer when its connection has closed
  local first claimed
  first=$(awk '{s += $2} END {print s + 0}' "$work/nginx/access.log")
  claimed=$(python3 - "$out.~P2S" "$size" <<'EOF2'
import os, struct, sys
path, size = sys.argv[1], int(sys.argv[2])
try:
    data = open(path, "rb").read()[size:]
    n = struct.unpack("<I", data[-4:])[0]
    print(sum(struct.unpack_from("<qqq", data, 24 * i)[2] for i in range(n)) if len(data) == 24 * n + 4 else 0)
except (OSError, struct.error):
    print(0)
EOF2
)
  : >"$work/nginx/access.log"
  local t0 t1 status=0
  t0=$(now_ns)
  "$qel" "$url" -d "$shm" -t 6 -q -m "$md5" >/dev/null 2>&1 || status=$?
  t1=$(now_ns)
  sleep 0.3
  local second
  second=$(awk '{s += $2} END {print s + 0}' "$work/nginx/access.log")
  python3 - "$signal" "$status" "$first" "$claimed" "$second" "$size" "$(( (t1 - t0) / 1000 ))" <<'EOF2'
import sys
signal, status = sys.argv[1], int(sys.argv[2])
first, claimed, second, size, us = (int(v) for v in sys.argv[3:])
again = first + second - size
mib = lambda b: f"{b / 1048576:.1f} MiB"
print(f"resume after SIG{signal} at half the file: second run exit {status} in {us / 1e6:.2f} s; "
      f"sent {mib(first)} + {mib(second)}, the partial file claimed {mib(claimed)}; "
      f"sent twice {mib(again)} = {100.0 * again / size:.2f}% of the file (goal under 2%)")
EOF2
}

if [ "$runs" -gt 0 ]; then
echo
python3 - "$results" "$size" <<'EOF'
import statistics, sys
path, size = sys.argv[1], int(sys.argv[2])
rows = {}
failed = {}
for line in open(path):
    run, dest, tool, us, user, sys_, peak, status = line.split()
    if status != "0":
        failed.setdefault((dest, tool), []).append(status)
        continue
    if run == "1":
        continue
    rows.setdefault((dest, tool), []).append((int(us) / 1e6, float(user) + float(sys_), int(peak) / 1024))
mib = size / 1048576
med = {}
for key, values in rows.items():
    med[key] = tuple(statistics.median(v[i] for v in values) for i in range(3))
tools = ["qel", "qel+md5", "aria2c", "aria2c+md5", "curl", "openssl-md5"]
for dest, title in (("shm", "to /dev/shm"), ("disk", "to the disk (with fsync)")):
    print(f"{title}: medians of {len(next(iter(rows.values()), []))} runs")
    print(f"  {'tool':<11} {'MiB/s':>8} {'seconds':>8} {'CPU s':>7} {'peak MiB':>9} {'speed/aria2c':>13} {'CPU/aria2c':>11}")
    for tool in tools:
        if (dest, tool) not in med:
            print(f"  {tool:<11} failed: {failed.get((dest, tool))}")
            continue
        t, cpu, peak = med[(dest, tool)]
        ref = "aria2c+md5" if tool.endswith("+md5") else "aria2c"
        rt, rcpu, _ = med.get((dest, ref), (0, 0, 0))
        speed = f"{rt / t:.2f}" if rt else "-"
        cpur = f"{cpu / rcpu:.2f}" if rcpu else "-"
        print(f"  {tool:<11} {mib / t:8.0f} {t:8.2f} {cpu:7.2f} {peak:9.1f} {speed:>13} {cpur:>11}")
    print()

def goal(text, ok):
    print(f"  [{'met' if ok else 'MISSED'}] {text}")
print("goals:")
g = lambda d, t: med.get((d, t))
if g("shm", "qel") and g("shm", "aria2c"):
    r = g("shm", "aria2c")[0] / g("shm", "qel")[0]
    goal(f"to /dev/shm at least 1.4 x aria2c's throughput: {r:.2f} x", r >= 1.4)
for d in ("shm", "disk"):
    if g(d, "qel+md5") and g(d, "aria2c+md5"):
        a, b = g(d, "qel+md5")[0], g(d, "aria2c+md5")[0]
        goal(f"{d}: download + MD5 in less time than aria2c --checksum: {a:.2f} s vs {b:.2f} s", a < b)
for d in ("shm", "disk"):
    for t, ref in (("qel", "aria2c"), ("qel+md5", "aria2c+md5")):
        if g(d, t) and g(d, ref):
            goal(f"{d}: CPU time of {t} at most {ref}'s: {g(d, t)[1]:.2f} s vs {g(d, ref)[1]:.2f} s", g(d, t)[1] <= g(d, ref)[1])
if g("disk", "qel") and g("disk", "aria2c"):
    r = g("disk", "aria2c")[0] / g("disk", "qel")[0]
    goal(f"to the disk at least aria2c's durable throughput: {r:.2f} x", r >= 1.0)
peak = max((g(d, t)[2] for d in ("shm", "disk") for t in ("qel", "qel+md5") if g(d, t)), default=0)
goal(f"peak memory under 48 MiB (with the MD5 check): {peak:.1f} MiB", 0 < peak < 48)
# The check overlapped with the download: at the end only what was not
# hashed yet remains.
if g("shm", "qel+md5") and g("shm", "qel") and g("shm", "openssl-md5"):
    both, alone, digest = g("shm", "qel+md5")[0], g("shm", "qel")[0], g("shm", "openssl-md5")[0]
    slower = max(alone, digest)
    goal(f"shm: download + MD5 at most 1.15 x the slower of the download alone ({alone:.2f} s) and "
         f"openssl dgst -md5 ({digest:.2f} s): {both:.2f} s = {both / slower:.2f} x", both <= 1.15 * slower)
if g("shm", "qel+md5") and g("shm", "aria2c+md5"):
    a, b = g("shm", "qel+md5")[0], g("shm", "aria2c+md5")[0]
    goal(f"shm: download + MD5 at least 2 x faster than aria2c --checksum: {b / a:.2f} x", b >= 2 * a)
EOF
fi
echo
resume TERM
resume KILL

# --- start-up: the time a 1-byte and a 64 MiB file take, beyond qel's own
# pauses (the 200 ms before a connection's first request and the 100 ms
# cancel check of an attempt), against aria2c's and curl's whole time ---
head -c 1 "$file" >"$work/www/tiny.bin"
head -c 67108864 "$file" >"$work/www/mid.bin"
startup=$work/startup.txt
: >"$startup"
for run in $(seq 7); do
  for name in tiny.bin mid.bin; do
    for tool in qel aria2c curl; do
      rm -f "$shm/$name" "$shm/$name.~P2S" "$shm/$name.~P2V"
      case $tool in
        qel) cmd=("$qel" "http://127.0.0.1:$port/$name" -d "$shm" -t 6 -q) ;;
        aria2c) cmd=(aria2c -x6 -s6 -k1M --file-allocation=none -q -d "$shm" -o "$name" "http://127.0.0.1:$port/$name") ;;
        curl) cmd=(curl -sS -o "$shm/$name" "http://127.0.0.1:$port/$name") ;;
      esac
      t0=$(now_ns)
      "${cmd[@]}" >/dev/null 2>&1 || true
      t1=$(now_ns)
      echo "$run $name $tool $(( (t1 - t0) / 1000 ))" >>"$startup"
    done
  done
done
rm -f "$shm/tiny.bin" "$shm/mid.bin"
echo
python3 - "$startup" <<'EOF'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    run, name, tool, us = line.split()
    if run != "1":
        rows.setdefault((name, tool), []).append(int(us) / 1e6)
pauses = 0.3
print(f"start-up, medians of {len(next(iter(rows.values())))} runs (qel's own pauses: {pauses:.1f} s)")
for name, title in (("tiny.bin", "1 byte"), ("mid.bin", "64 MiB")):
    q, a, c = (statistics.median(rows[(name, t)]) for t in ("qel", "aria2c", "curl"))
    beyond = q - pauses
    print(f"  {title:>7}: qel {q:.3f} s ({beyond:.3f} s beyond its pauses), aria2c {a:.3f} s, curl {c:.3f} s"
          f"  [{'met' if beyond <= a else 'MISSED'}] beyond the pauses at most aria2c's time")
EOF

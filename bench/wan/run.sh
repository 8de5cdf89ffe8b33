#!/usr/bin/env bash
# The WAN benchmark: one file served by nginx in one network namespace and
# fetched from another, across a link shaped by linkshaper (beside this
# script; a forwarder in a third namespace between two veth pairs: delay,
# rate, loss). Nothing leaves the machine: the addresses (10.77.0.1 server,
# 10.77.0.2 client) exist only inside the namespaces, which are removed on
# exit. The kernel's netem is used instead when it is there.
#
# Conditions: 20 ms RTT; 80 ms; 80 ms + 0.5 % loss; 80 ms over HTTPS;
# 200 Mbit/s at 40 ms. Tools, taking turns run by run:
#   qel      qel-download with 6 connections
#   aria2c   aria2c -x6 -s6 -k1M --file-allocation=none
#   curl     one connection
# Printed per condition and tool: medians of wall time, CPU (user + sys),
# peak memory, bytes the server sent; the ratios to aria2c and the goals
# (time at most 1.05x aria2c's, CPU at most aria2c's). Then the resume
# cost at 80 ms: qel-download is killed (SIGKILL) at random points and
# started again; bytes sent twice per kill against twice the
# bandwidth-delay product plus 512 KiB.
#
#   bench/wan/run.sh [RUNS]           (default 3)
# Environment: QEL_BENCH_BUILD_DIR  Release build folder (default build/h11-rel)
#              QEL_WAN_DIR          work folder (default build/wan-bench)
#              QEL_WAN_MIB          file size in MiB (default 256)
#              QEL_WAN_CONDITIONS   names to run (default: rtt20 rtt80 loss80 tls80 rate200)
#              QEL_WAN_KILLS        kills of the resume measurement (default 3; 0: none)
#              QEL_WAN_QEL_ARGS     more options for qel-download (e.g. --log: its log goes to
#                                   zxQEL.log in the temporary folder)
# Run by hand, as root.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/bench/wan
build=${QEL_BENCH_BUILD_DIR:-$root/build/h11-rel}
work=${QEL_WAN_DIR:-$root/build/wan-bench}
runs=${1:-3}
mib=${QEL_WAN_MIB:-256}
size=$((mib * 1048576))
conditions=${QEL_WAN_CONDITIONS:-rtt20 rtt80 loss80 tls80 rate200}
kills=${QEL_WAN_KILLS:-3}
read -r -a qel_args <<<"${QEL_WAN_QEL_ARGS:-}"
tag=$$
S=qelw-s$tag M=qelw-m$tag C=qelw-c$tag
nginx_pid= shaper_pid=

cleanup() {
  for pid in $shaper_pid $nginx_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for ns in $C $M $S; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "/etc/netns/$C"
}
trap cleanup EXIT

need=()
command -v aria2c >/dev/null || need+=(aria2)
command -v nginx >/dev/null || need+=(nginx-light)
command -v ethtool >/dev/null || need+=(ethtool)
command -v openssl >/dev/null || need+=(openssl)
[ -x /usr/bin/time ] || need+=(time)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]}" >&2
  apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_SANITIZE= -DQEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target qel-download >/dev/null
qel=$build/tools/qel-download/qel-download
mkdir -p "$work/www" "$work/nginx/tmp" "$work/out"
cc -O2 -o "$work/linkshaper" "$here/linkshaper.c"

file=$work/www/bench.bin
if [ "$(stat -c %s "$file" 2>/dev/null || echo 0)" != "$size" ] || [ ! -s "$file.md5" ]; then
  echo "making a ${mib} MiB file" >&2
  head -c "$size" /dev/urandom >"$file.tmp"
  mv "$file.tmp" "$file"
  md5sum "$file" | awk '{print toupper($1)}' >"$file.md5"
fi
md5=$(cat "$file.md5")

# --- the namespaces: server -- (forwarder) -- client ---
ip netns add $S
ip netns add $M
ip netns add $C
ip link add qws0 netns $S type veth peer name qws1 netns $M
ip link add qwc0 netns $C type veth peer name qwc1 netns $M
for pair in "$S qws0" "$M qws1" "$M qwc1" "$C qwc0"; do
  set -- $pair
  # Frames the forwarder reads must be single, checksummed packets.
  ip netns exec "$1" ethtool -K "$2" tx off tso off gso off gro off >/dev/null 2>&1 || true
  ip -n "$1" link set "$2" up
done
ip -n $M link set qws1 promisc on
ip -n $M link set qwc1 promisc on
for ns in $S $M $C; do ip -n "$ns" link set lo up; done
ip -n $S addr add 10.77.0.1/24 dev qws0
ip -n $C addr add 10.77.0.2/24 dev qwc0
mkdir -p "/etc/netns/$C"
printf '127.0.0.1 localhost\n10.77.0.1 wan.qel.test\n' >"/etc/netns/$C/hosts"
inc() { ip netns exec $C "$@"; }

netem=0
if ip netns exec $M tc qdisc add dev qws1 root netem delay 1ms 2>/dev/null; then
  netem=1
  ip netns exec $M tc qdisc del dev qws1 root
fi

# --- nginx (plain and TLS) ---
if [ ! -s "$work/nginx/cert.pem" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=wan.qel.test \
    -addext subjectAltName=DNS:wan.qel.test -keyout "$work/nginx/key.pem" -out "$work/nginx/cert.pem" 2>/dev/null
fi
sed -e "s|@PREFIX@|$work/nginx|g" -e "s|@ROOT@|$work/www|g" "$here/nginx.conf" >"$work/nginx/nginx.conf"
: >"$work/nginx/access.log"
ip netns exec $S nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  ip netns exec $S curl -s -o /dev/null -r 0-0 http://10.77.0.1:8080/bench.bin && break
  sleep 0.05
done

# shape RTT_MS RATE_MBIT LOSS_PERCENT
shape() {
  if [ -n "$shaper_pid" ]; then
    kill -TERM "$shaper_pid" 2>/dev/null || true
    wait "$shaper_pid" 2>/dev/null || true
    shaper_pid=
  fi
  if [ "$netem" = 1 ]; then
    local half rate=()
    half=$(awk -v r="$1" 'BEGIN {print r / 2}')
    [ "$2" != 0 ] && rate=(rate "${2}mbit")
    for dev in qws1 qwc1; do
      ip netns exec $M tc qdisc replace dev $dev root netem delay "${half}ms" loss "$3%" "${rate[@]}" limit 100000
    done
    ip netns exec $M ip link add qwbr type bridge 2>/dev/null || true
    ip -n $M link set qws1 master qwbr
    ip -n $M link set qwc1 master qwbr
    ip -n $M link set qwbr up
    return
  fi
  ip netns exec $M "$work/linkshaper" qws1 qwc1 "$1" "$2" "$3" 2>>"$work/shaper.log" &
  shaper_pid=$!
  for _ in $(seq 100); do
    inc curl -s -o /dev/null -r 0-0 --max-time 2 http://wan.qel.test:8080/bench.bin && return
    sleep 0.05
  done
  echo "the shaped link does not carry" >&2
  exit 1
}

now_ns() { date +%s%N; }
sent_bytes() { sleep 0.3; awk '{s += $2} END {print s + 0}' "$work/nginx/access.log"; }

# run_tool TOOL URL -> "wall_us user sys peak_kib status sent"
run_tool() {
  local tool=$1 url=$2 out=$work/out/bench.bin cmd
  rm -f "$out" "$out.~P2S" "$out.~P2V" "$out.aria2"
  case $tool in
    qel) cmd=("$qel" "$url" -d "$work/out" -t 6 -q --ca-bundle "$work/nginx/cert.pem" "${qel_args[@]}") ;;
    aria2c) cmd=(aria2c -x6 -s6 -k1M --file-allocation=none -q -d "$work/out" -o bench.bin
                 --allow-overwrite=true --auto-file-renaming=false --ca-certificate="$work/nginx/cert.pem" "$url") ;;
    curl) cmd=(curl -sS --cacert "$work/nginx/cert.pem" -o "$out" "$url") ;;
  esac
  : >"$work/nginx/access.log"
  local t0 t1 status=0
  t0=$(now_ns)
  inc /usr/bin/time -f "%U %S %M" -o "$work/time.txt" "${cmd[@]}" >/dev/null 2>"$work/stderr.txt" || status=$?
  t1=$(now_ns)
  [ "$(stat -c %s "$out" 2>/dev/null || echo 0)" = "$size" ] || [ "$status" != 0 ] || status=99
  read -r user sys peak < <(tail -1 "$work/time.txt")
  echo "$(( (t1 - t0) / 1000 )) $user $sys $peak $status $(sent_bytes)"
}

results=$work/results.txt
: >"$results"
echo "file ${mib} MiB, ${runs} runs per tool and condition, forwarder: $([ $netem = 1 ] && echo netem || echo linkshaper)" >&2
for cond in $conditions; do
  case $cond in
    rtt20) shape 20 0 0; url=http://wan.qel.test:8080/bench.bin ;;
    rtt80) shape 80 0 0; url=http://wan.qel.test:8080/bench.bin ;;
    loss80) shape 80 0 0.5; url=http://wan.qel.test:8080/bench.bin ;;
    tls80) shape 80 0 0; url=https://wan.qel.test:8443/bench.bin ;;
    rate200) shape 40 200 0; url=http://wan.qel.test:8080/bench.bin ;;
    *) echo "unknown condition $cond" >&2; exit 2 ;;
  esac
  for run in $(seq "$runs"); do
    for tool in qel aria2c curl; do
      line=$(run_tool "$tool" "$url")
      echo "$cond $tool $run $line" >>"$results"
      echo "  $cond run $run $tool: $line" >&2
      if [ "$run" = 1 ] && [ "$(echo "$line" | awk '{print $5}')" = 0 ]; then
        [ "$(md5sum "$work/out/bench.bin" | awk '{print toupper($1)}')" = "$md5" ] ||
          { echo "$tool wrote a wrong file ($cond)" >&2; exit 1; }
      fi
    done
  done
done

# --- resume cost: SIGKILL at random points of a download at 80 ms ---
resume=$work/resume.txt
: >"$resume"
if [ "$kills" -gt 0 ]; then
  shape 80 0 0
  median_ms=$(awk '$1 == "rtt80" && $2 == "qel" && $8 == 0 {print int($4 / 1000)}' "$results" | sort -n |
              awk '{v[NR] = $1} END {print NR ? v[int((NR + 1) / 2)] : 3000}')
  for k in $(seq "$kills"); do
    out=$work/out/bench.bin
    rm -f "$out" "$out.~P2S" "$out.~P2V"
    : >"$work/nginx/access.log"
    # A random moment between 10 % and 90 % of qel's median time at 80 ms
    # (the file is reserved at the start, so written bytes tell nothing).
    at=$(awk -v m="$median_ms" -v r="$RANDOM" 'BEGIN {printf "%.3f", m * (0.1 + 0.8 * r / 32768) / 1000}')
    # Not through inc: $! must be qel itself (ip netns exec execs it), not a subshell.
    ip netns exec $C "$qel" http://wan.qel.test:8080/bench.bin -d "$work/out" -t 6 -q -m "$md5" >/dev/null 2>&1 &
    pid=$!
    sleep "$at"
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    status=0
    inc "$qel" http://wan.qel.test:8080/bench.bin -d "$work/out" -t 6 -q -m "$md5" >/dev/null 2>&1 || status=$?
    sent=$(sent_bytes)
    echo "$k $at $status $sent" >>"$resume"
    echo "  resume kill $k after $at s: exit $status, sent $sent" >&2
  done
fi

python3 - "$results" "$resume" "$size" <<'EOF'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
size = int(sys.argv[3])
rtt = {"rtt20": 20, "rtt80": 80, "loss80": 80, "tls80": 80, "rate200": 40}
conds = []
for r in rows:
    if r[0] not in conds: conds.append(r[0])
med, lines = {}, []
for c in conds:
    for tool in ("qel", "aria2c", "curl"):
        rs = [r for r in rows if r[0] == c and r[1] == tool]
        ok = [r for r in rs if r[7] == "0"]
        if not ok:
            lines.append((c, tool, None, len(rs))); continue
        med[(c, tool)] = (statistics.median(int(r[3]) / 1e6 for r in ok),
                          statistics.median(float(r[4]) + float(r[5]) for r in ok),
                          statistics.median(int(r[6]) / 1024 for r in ok),
                          statistics.median(int(r[8]) / 1048576 for r in ok))
        lines.append((c, tool, med[(c, tool)], len(rs) - len(ok)))
print(f"{'condition':9} {'tool':7} {'wall s':>8} {'CPU s':>7} {'peak MiB':>9} {'sent MiB':>9} {'x aria2c time':>14} {'x aria2c CPU':>13} {'fails':>6}")
for c, tool, m, fails in lines:
    if m is None:
        print(f"{c:9} {tool:7} all {fails} runs failed"); continue
    a = med.get((c, "aria2c"))
    rt = f"{m[0] / a[0]:.2f}" if a else "-"
    rc = f"{m[1] / a[1]:.2f}" if a and a[1] > 0 else "-"
    print(f"{c:9} {tool:7} {m[0]:8.2f} {m[1]:7.2f} {m[2]:9.1f} {m[3]:9.1f} {rt:>14} {rc:>13} {fails:6}")
print("goals: qel's time <= 1.05x aria2c's and its CPU <= aria2c's at every condition")
for c in conds:
    q, a = med.get((c, "qel")), med.get((c, "aria2c"))
    if q and a:
        print(f"  {c:9} time {q[0] / a[0]:.2f}x {'met' if q[0] <= 1.05 * a[0] else 'MISSED'},"
              f" CPU {q[1] / a[1] if a[1] else 0:.2f}x {'met' if q[1] <= a[1] else 'MISSED'}")
res = [l.split() for l in open(sys.argv[2]) if l.strip()]
if res:
    q = med.get(("rtt80", "qel"))
    bdp = size / q[0] * 0.080 if q else None
    twice = [int(r[3]) - size for r in res if r[2] == "0"]
    print(f"resume at 80 ms, {len(res)} kills ({len(twice)} ended well): bytes sent twice per kill "
          + ", ".join(f"{t / 1024:.0f} KiB" for t in twice))
    if bdp and twice:
        bound = 2 * bdp + 512 * 1024
        m = statistics.median(twice)
        print(f"  goal: at most 2 x BDP + 512 KiB = {bound / 1024:.0f} KiB (BDP at qel's own 80 ms rate"
              f" {bdp / 1024:.0f} KiB); median {m / 1024:.0f} KiB: {'met' if m <= bound else 'MISSED'}")
EOF

#!/usr/bin/env bash
# Memory and CPU of a download through the window: the branded qel on its
# own Xvfb fetches a 1 GiB package from the simulator (install pressed
# through X input, the package is the test installer padded to 1 GiB, so it
# installs and the finished page follows), and qel-download fetches the same
# file from the same simulator with the same number of connections. Printed
# for each (medians of RUNS runs): peak resident memory and CPU seconds
# (user + sys), qel's own process apart from its web processes and from a
# tray helper when one runs, and what the window adds to the engine's
# figures against the goals (under 40 MiB, under 10 % CPU).
#
#   bench/ui/run_download.sh [RUNS]     (default 3)
# Environment: QEL_BENCH_BUILD_DIR  Release build folder (default build/bench)
#              QEL_BENCH_DIR        work folder on the disk (default build/ui-download-bench)
#              QEL_BENCH_MIB        package size in MiB (default 1024)
# Run by hand, as root (qel and its installers run as root).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QEL_BENCH_BUILD_DIR:-$root/build/bench}
work=${QEL_BENCH_DIR:-$root/build/ui-download-bench}
runs=${1:-3}
mib=${QEL_BENCH_MIB:-1024}
size=$((mib * 1048576))
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 1; }
[ -x /usr/bin/time ] || apt-get install -y --no-install-recommends time >/dev/null

cmake -S "$root" --preset release -B "$build" >/dev/null
cmake --build "$build" -j "${QEL_JOBS:-8}" --target qel qel-brand qel-download vendor-sim test-installer qel_webext >/dev/null

mkdir -p "$work"
sim_pid= xvfb_pid= qel_pid=
cleanup() {
  for p in $qel_pid $sim_pid $xvfb_pid; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# --- the package: the test installer padded to the size (an ELF runs with data after it) ---
pkg=$work/VistelaSetup.exe
if [ "$(stat -c %s "$pkg" 2>/dev/null || echo 0)" != "$size" ] || [ "$pkg" -ot "$build/tools/test-installer/test-installer" ]; then
  echo "making a ${mib} MiB package" >&2
  cp "$build/tools/test-installer/test-installer" "$pkg.tmp"
  truncate -s "$size" "$pkg.tmp"
  mv "$pkg.tmp" "$pkg"
  md5sum "$pkg" | awk '{print toupper($1)}' >"$pkg.md5"
fi
md5=$(cat "$pkg.md5")
cat "$pkg" >/dev/null  # into the page cache

# --- the private display ---
exec 9< <(Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp -noreset 2>/dev/null & echo "pid $!")
read -r _ xvfb_pid <&9
read -r display <&9
export DISPLAY=:$display GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1

# --- the simulator ---
path=/cbs_down/vistela/VistelaSetup.exe
runtime="<zxrp><downloader><runtime><name>Vistela</name><version>5.2.0.1</version><download_url>http://cdn.qel.test:{cdn.http}$path</download_url><download_url_x64>http://cdn.qel.test:{cdn.http}$path</download_url_x64><md5>$md5</md5><md5_64>$md5</md5_64></runtime></downloader></zxrp>"
cat >"$work/scenario.json" <<EOF
{"files": {"$path": {"path": "$pkg"}},
 "cdn": {"addresses": ["127.0.0.2", "127.0.0.3"]},
 "platform": {"runtime": "$runtime"}, "prodweb": {"track_id": "trk-bench"}}
EOF
"$build/tools/vendor-sim/vendor-sim" --hosts "$work/hosts" --ready-file "$work/ready.json" \
  --cache "$work/sim-cache" "$work/scenario.json" >/dev/null 2>&1 &
sim_pid=$!
for _ in $(seq 200); do [ -s "$work/ready.json" ] && break; sleep 0.05; done
[ -s "$work/ready.json" ] || { echo "the simulator did not start" >&2; exit 1; }
port() { python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d["services"][sys.argv[2]][sys.argv[3]])' "$work/ready.json" "$1" "$2"; }
cdn_port=$(port cdn port)
platform_port=$(port platform port)
prodweb_tls=$(port prodweb tls_port)
ca=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["ca"])' "$work/ready.json")
export QEL_HOSTS=$work/hosts
connections=$(grep -o 'downloadConnections = [0-9]*' "$root/platform/Settings.h" | grep -o '[0-9]*$')

# --- the branded qel ---
cat >"$work/product.xml" <<EOF
<?xml version="1.0"?><Product><ProductBrand>Tessaravine</ProductBrand><ProductName>Vistela</ProductName><ProductExe>Vistela</ProductExe><ProductID>8001</ProductID><Channel>qel_official</Channel><ServerHost>http://platform.qel.test:$platform_port/</ServerHost><InstallTime>240</InstallTime><Downurl><OnlyUseLocalUrl>0</OnlyUseLocalUrl><Url_Down>http://127.0.0.1:9/local.exe</Url_Down></Downurl></Product>
EOF
cat >"$work/settings.json" <<EOF
{"ca_bundle": "$ca", "product_web_host": "https://www.qel.test:$prodweb_tls", "license_url": "http://127.0.0.1:9/license", "analytics_urls": []}
EOF
"$build/tools/qel-brand/qel-brand" "$build/app/qel" --product "$work/product.xml" -o "$work/VistelaBench" >/dev/null
export QEL_SETTINGS=$work/settings.json

# sample PID OUT: every 100 ms until PID ends, the last peak memory (VmHWM,
# KiB) and CPU ticks of PID and of each descendant, one line per process:
# "role pid peak_kib cpu_ticks" (role: qel, web, tray, other).
sample() {
  python3 - "$1" "$2" <<'EOF'
import os, sys, time
root, out = int(sys.argv[1]), sys.argv[2]
seen = {}
def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []
def role(pid, comm):
    if pid == root: return "qel"
    if comm.startswith("WebKit"): return "web"
    if "tray" in comm.lower(): return "tray"
    return "other"
while os.path.exists(f"/proc/{root}"):
    stack, procs = [root], []
    while stack:
        p = stack.pop(); procs.append(p); stack.extend(children(p))
    for p in procs:
        try:
            comm = open(f"/proc/{p}/comm").read().strip()
            stat = open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()
            hwm = next((int(l.split()[1]) for l in open(f"/proc/{p}/status") if l.startswith("VmHWM:")), 0)
            if stat[0] == "Z": continue
            seen[p] = (role(p, comm), hwm, int(stat[11]) + int(stat[12]))
        except (OSError, IndexError, StopIteration):
            pass
    time.sleep(0.1)
with open(out, "w") as f:
    for p, (r, hwm, ticks) in seen.items():
        f.write(f"{r} {p} {hwm} {ticks}\n")
EOF
}

window_at() {  # prints "X Y" of the window titled Vistela once it is mapped
  for _ in $(seq 200); do
    info=$(xwininfo -name Vistela 2>/dev/null || true)
    if grep -q IsViewable <<<"$info"; then
      echo "$(awk '/Absolute upper-left X/ {print $4}' <<<"$info") $(awk '/Absolute upper-left Y/ {print $4}' <<<"$info")"
      return 0
    fi
    sleep 0.05
  done
  return 1
}

proc_ticks() { awk '{sub(/.*\) /, ""); print $12 + $13}' "/proc/$1/stat"; }

# One window run in a fresh sandbox; prints "seconds qel_kib qel_ticks web_kib web_ticks tray_kib tray_ticks
# download_seconds peak_at_click_kib peak_at_download_end_kib download_ticks".
run_qel() {
  local box
  box=$(mktemp -d /tmp/qel-bench.XXXXXX)
  for sub in home home/.local/share home/.config home/Desktop tmp run var/lib opt; do
    mkdir -p -m 0700 "$box/$sub"
  done
  local log=$box/tmp/Tessaravine/QEL/zxQEL.log t0 t1
  t0=$(date +%s%N)
  QEL_SYSROOT=$box HOME=$box/home TMPDIR=$box/tmp XDG_RUNTIME_DIR=$box/run XDG_CONFIG_HOME=$box/home/.config \
    XDG_DATA_HOME=$box/home/.local/share XDG_DESKTOP_DIR=$box/home/Desktop \
    env -u SUDO_UID -u PKEXEC_UID "$work/VistelaBench" >/dev/null 2>&1 &
  qel_pid=$!
  sample "$qel_pid" "$box/sample.txt" &
  local sampler=$!
  read -r wx wy < <(window_at)
  for _ in $(seq 200); do grep -q ' - MessageLoop' "$log" 2>/dev/null && break; sleep 0.05; done
  sleep 0.5
  # At the click: the peak memory and the CPU up to the start page.
  local rss0 ticks0 hwm1 ticks1 d0 d1
  rss0=$(awk '/^VmHWM:/ {print $2}' "/proc/$qel_pid/status")
  ticks0=$(proc_ticks "$qel_pid")
  d0=$(date +%s%N)
  xdotool mousemove --sync $((wx + 320)) $((wy + 340)) click 1
  # (--sync waits for a movement: the next run's pointer must start elsewhere)
  xdotool mousemove 0 0
  # The end of the download (before the installer's own digest check).
  for _ in $(seq 60000); do grep -q ' - QelWnd OnFinished, result=\[0\].' "$log" 2>/dev/null && break; sleep 0.01; done
  d1=$(date +%s%N)
  ticks1=$(proc_ticks "$qel_pid")
  hwm1=$(awk '/^VmHWM:/ {print $2}' "/proc/$qel_pid/status")
  for _ in $(seq 6000); do grep -q ' - QelWnd Install success.' "$log" 2>/dev/null && break; sleep 0.1; done
  t1=$(date +%s%N)
  sleep 0.5
  kill -TERM "$qel_pid"
  wait "$qel_pid" || true
  qel_pid=
  wait "$sampler"
  # (qel renames its log when it ends)
  cat "$log"* 2>/dev/null | grep -q ' - QelWnd Install success.' || { echo "qel did not finish; its log: $log" >&2; exit 1; }
  python3 - "$box/sample.txt" "$(( (t1 - t0) / 1000000 ))" "$(( (d1 - d0) / 1000000 ))" "$rss0" "$hwm1" \
    "$((ticks1 - ticks0))" <<'EOF'
import sys
sums = {"qel": [0, 0], "web": [0, 0], "tray": [0, 0]}
for line in open(sys.argv[1]):
    role, pid, hwm, ticks = line.split()
    if role in sums:
        sums[role][0] += int(hwm); sums[role][1] += int(ticks)
print(int(sys.argv[2]) / 1000, *(v for r in ("qel", "web", "tray") for v in sums[r]),
      int(sys.argv[3]) / 1000, *sys.argv[4:])
EOF
  [ -n "${QEL_BENCH_KEEP:-}" ] || rm -rf "$box"
}

# One qel-download run; prints "seconds peak_kib cpu_seconds".
run_engine() {
  local out=$work/engine
  rm -rf "$out"
  mkdir -p "$out"
  local t0 t1
  t0=$(date +%s%N)
  /usr/bin/time -f "%U %S %M" -o "$work/time.txt" "$build/tools/qel-download/qel-download" \
    "http://cdn.qel.test:$cdn_port$path" -d "$out" -t "$connections" -q -m "$md5" >/dev/null 2>&1
  t1=$(date +%s%N)
  read -r user sys peak < <(tail -1 "$work/time.txt")
  python3 -c 'import sys; print(int(sys.argv[1]) / 1e9, sys.argv[2], float(sys.argv[3]) + float(sys.argv[4]))' \
    "$((t1 - t0))" "$peak" "$user" "$sys"
  rm -rf "$out"
}

tick=$(getconf CLK_TCK)
: >"$work/results.txt"
echo "package ${mib} MiB, $connections connections, $runs runs of each" >&2
for run in $(seq "$runs"); do
  line=$(run_qel); echo "qel $line" >>"$work/results.txt"; echo "  run $run qel: $line" >&2
  line=$(run_engine); echo "engine $line" >>"$work/results.txt"; echo "  run $run qel-download: $line" >&2
done

python3 - "$work/results.txt" "$tick" <<'EOF'
import statistics, sys
path, tick = sys.argv[1], int(sys.argv[2])
qel, engine = [], []
for line in open(path):
    f = line.split()
    if f[0] == "qel":
        s, qk, qt, wk, wt, tk, tt, ds, rss0, hwm1, dt = map(float, f[1:])
        qel.append((s, qk / 1024, qt / tick, wk / 1024, wt / tick, tk / 1024, tt / tick, ds, rss0 / 1024, hwm1 / 1024,
                    dt / tick))
    else:
        engine.append((float(f[1]), float(f[2]) / 1024, float(f[3])))
m = lambda rows, i: statistics.median(r[i] for r in rows)
print("qel, its own process:")
print(f"  download (click to the package's end)  {m(qel,7):6.2f} s   CPU {m(qel,10):6.2f} s   peak by then {m(qel,9):7.1f} MiB"
      f"   (peak up to the click {m(qel,8):.1f} MiB)")
print(f"  whole run (start to finished page)     {m(qel,0):6.2f} s   CPU {m(qel,2):6.2f} s   peak {m(qel,1):7.1f} MiB"
      f"   (with the installer's own digest check of the package)")
print(f"  web processes                                      CPU {m(qel,4):6.2f} s   peak {m(qel,3):7.1f} MiB (summed)")
print(f"  tray helper                                        CPU {m(qel,6):6.2f} s   peak {m(qel,5):7.1f} MiB")
print(f"qel-download                             {m(engine,0):6.2f} s   CPU {m(engine,2):6.2f} s   peak {m(engine,1):7.1f} MiB")
extra_mib = m(qel,9) - m(engine,1)
extra_cpu = (m(qel,10) - m(engine,2)) / m(engine,2) * 100 if m(engine,2) > 0 else float("nan")
grow = m(qel,9) - m(qel,8)
print(f"the window adds {extra_mib:.1f} MiB (goal under 40; the download itself raised qel's peak by {grow:.1f} MiB) and {extra_cpu:.1f} % CPU (goal under 10 %) to the engine's figures")
EOF

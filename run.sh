#!/usr/bin/env bash
# The demo in one command: installs what is missing (as root; another user
# is shown the apt-get command and the script stops), builds QEL, starts the
# vendor-service simulator with the demo's network (a product with one
# dependent, a banner page and a licence page, packages of a few hundred MiB
# served at a realistic rate), and runs the real qel against it:
#
#   with a display (DISPLAY or WAYLAND_DISPLAY): the window, to click through;
#   without one: `qel --silent --start` with its progress on this terminal,
#   then a second, windowed start on a private X server whose start page is
#   saved as .demo/start-page.png, and which is closed again.
#
# Everything lives under .demo/ (a sandbox system root, home, temporary and
# runtime folders, the packages): nothing outside this folder is touched.
# It ends with a summary (result, time, bytes, the log, the tracking
# document, the analytics batches the simulator received) and stops the
# simulator. Arguments are passed to qel (e.g. ./run.sh --silent --reinstall).
# QEL_JOBS limits the build jobs.
set -euo pipefail
cd "$(dirname "$0")"
source tools/deps.sh
qel_install_deps

cmake --preset release >/dev/null
cmake --build --preset release -j "$(qel_jobs)" --target qel vendor-sim test-installer
build=$PWD/build/release
qel=$build/app/qel

demo=$PWD/.demo
# A fresh sandbox each time; the packages are kept (they take a while to make).
rm -rf "$demo/root" "$demo/home" "$demo/tmp" "$demo/run" "$demo/bin" "$demo/xvfb"
rm -f "$demo/pages-opened.txt" "$demo/start-page.png" "$demo/analytics-batches.json"
mkdir -p "$demo/root/var/lib" "$demo/root/opt" "$demo/root/tmp" "$demo/home/Desktop" "$demo/tmp" "$demo/run" \
  "$demo/bin" "$demo/packages" "$demo/cache"
chmod 700 "$demo/tmp" "$demo/run"
export QEL_SYSROOT=$demo/root HOME=$demo/home TMPDIR=$demo/tmp XDG_RUNTIME_DIR=$demo/run
export XDG_DATA_HOME=$demo/home/.local/share XDG_CONFIG_HOME=$demo/home/.config XDG_DESKTOP_DIR=$demo/home/Desktop

# The packages: the test installer, made as large as a real product's.
package() {  # NAME MIB
  local file=$demo/packages/$1
  if [ ! -f "$file" ] || [ "$file" -ot "$build/tools/test-installer/test-installer" ]; then
    cp "$build/tools/test-installer/test-installer" "$file.part"
    truncate -s "$2M" "$file.part"
    mv "$file.part" "$file"
  fi
  md5sum "$file" | cut -d' ' -f1 | tr a-f A-F
}
main_md5=$(package VistelaSetup.exe 256)
helper_md5=$(package HelperSetup.exe 64)
package NetFxSetup.exe 32 >/dev/null
sed -e "s|@MAIN_PACKAGE@|$demo/packages/VistelaSetup.exe|; s|@HELPER_PACKAGE@|$demo/packages/HelperSetup.exe|" \
    -e "s|@NETFX_PACKAGE@|$demo/packages/NetFxSetup.exe|" \
    -e "s|@MAIN_MD5@|$main_md5|g; s|@HELPER_MD5@|$helper_md5|g" tools/demo/scenario.json >"$demo/scenario.json"

# What the installers do, and a browser that only notes the pages opened.
cat >"$demo/installers.json" <<JSON
{"VistelaSetup.exe": {"exe": "Vistela", "delay_ms": 1500,
   "registry": {"brand": "Tessaravine", "name": "Vistela", "pid": 8001, "version": "5.2.0.1"}},
 "HelperSetup.exe": {"exe": "helper", "delay_ms": 500},
 "NetFxSetup.exe": {"delay_ms": 500}}
JSON
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >> "%s/pages-opened.txt"\n' "$demo" >"$demo/bin/firefox"
chmod 755 "$demo/bin/firefox"
export QEL_TEST_INSTALLER_SCENARIO=$demo/installers.json PATH=$demo/bin:$PATH

# The simulator, on the ports the embedded description and settings name.
rm -f "$demo/ready.json"
"$build/tools/vendor-sim/vendor-sim" --hosts "$demo/hosts" --ready-file "$demo/ready.json" --cache "$demo/cache" \
  --parent $$ "$demo/scenario.json" >"$demo/vendor-sim.log" 2>&1 &
sim=$!
stop_sim() {
  kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null || true
}
trap stop_sim EXIT
for _ in $(seq 100); do [ -s "$demo/ready.json" ] && break; sleep 0.1; done
if [ ! -s "$demo/ready.json" ]; then
  echo "the simulator did not start:" >&2
  cat "$demo/vendor-sim.log" >&2
  exit 1
fi
control=http://127.0.0.1:$(jq -r .control_port "$demo/ready.json")
cat >"$demo/settings.json" <<JSON
{"ca_bundle": "$(jq -r .ca "$demo/ready.json")",
 "license_url": "http://127.0.0.1:18084/web/license.html"}
JSON
export QEL_HOSTS=$demo/hosts QEL_SETTINGS=$demo/settings.json

started=$SECONDS
set +e
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  echo "== the installer window (click through it)"
  "$qel" "$@"
  code=$?
else
  echo "== no display: an unattended install, then the start page on a private X server"
  if [ $# -eq 0 ]; then set -- --silent --start; fi
  "$qel" "$@"
  code=$?
fi
set -e
elapsed=$((SECONDS - started))

# Without a display: a second, windowed start on Xvfb for a picture of the
# start page, closed again.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  mkdir -p "$demo/xvfb"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$demo/xvfb/xvfb.log" 2>&1 3>"$demo/xvfb/display" &
  xvfb=$!
  for _ in $(seq 100); do [ -s "$demo/xvfb/display" ] && break; sleep 0.1; done
  display=:$(head -n1 "$demo/xvfb/display")
  rm -f "$demo/tmp/Tessaravine/QEL/zxQEL.log"
  DISPLAY=$display GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 "$qel" >/dev/null 2>&1 &
  window=$!
  for _ in $(seq 200); do
    grep -q ' - MessageLoop$' "$demo/tmp/Tessaravine/QEL/zxQEL.log" 2>/dev/null && break
    sleep 0.1
  done
  sleep 2
  import -display "$display" -window root -trim +repage "$demo/start-page.png" 2>/dev/null || echo "no screenshot could be taken"
  kill -TERM "$window" 2>/dev/null; wait "$window" 2>/dev/null || true
  kill -TERM "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null || true
fi

# The summary.
curl -s "$control/_sim/requests?service=analytics.batch&timeout_ms=1000" >"$demo/analytics-batches.json" || true
bytes=$(curl -s "$control/_sim/requests?service=cdn&timeout_ms=1000" | jq '[.[].bytes_sent] | add // 0')
product=$(find "$demo" -name 'Vistela.started' -print -quit 2>/dev/null)
echo
echo "== summary"
case $code in
  0) echo "result:            installed (status 0)" ;;
  *) echo "result:            status $code (qel --help lists them)" ;;
esac
echo "time:              ${elapsed} s"
echo "downloaded:        $bytes bytes from the simulated CDN"
echo "product started:   ${product:-no}"
echo "log files:         $(ls "$demo"/tmp/Tessaravine/QEL/zxQEL.log* 2>/dev/null | tr '\n' ' ')"
echo "tracking document: $(ls "$demo"/tmp/QEL_8001_T*.json 2>/dev/null | tr '\n' ' ')"
echo "analytics batches: $demo/analytics-batches.json ($(jq length "$demo/analytics-batches.json" 2>/dev/null || echo 0) received)"
[ -f "$demo/start-page.png" ] && echo "start page:        $demo/start-page.png"
[ -f "$demo/pages-opened.txt" ] && echo "pages opened:      $(tr '\n' ' ' <"$demo/pages-opened.txt")"
exit $code

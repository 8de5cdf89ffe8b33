#!/usr/bin/env bash
# The release qel on a machine that has only what QEL needs at run time: a
# clean Debian 12 root made by mmdebstrap from the apt sources this machine
# uses, holding the essential packages, apt and QEL_RUNTIME_PACKAGES
# (tools/deps.sh) and nothing else. The root is cached as a tarball, keyed by
# the package list, and unpacked afresh for every run. Checks there:
#   - every shared library of qel resolves (ldd), and WebKit's (qel opens
#     WebKit when the window makes its browser views),
#   - qel --version answers with the version record,
#   - qel --reg writes and reads the registry store,
#   - a plain start without a display runs the start-up and exits 0,
#   - qel --silent installs the product from the simulated vendor services
#     (vendor-sim runs outside the root on loopback, which the root shares),
#   - the window starts on an X server outside the root and shows its start
#     page, filled from the simulated runtime description: GTK, WebKit and
#     the page bridge extension load (a WebKit web process of the root maps
#     the extension); a screenshot of the opened extension area, with the
#     install folder the runtime description gave, is left for a look.
#   tools/release/runtime-root.sh [BUILD]      (default build/release)
# Environment: QEL_ROOT_CACHE   cache folder (default /var/cache/qel-runtime-root)
#              QEL_ROOT_KEEP=1  leave the unpacked root for a look (path printed)
# Needs root (chroot, mounts). Not part of test.sh: the first run downloads
# about 250 MiB of packages into an 800 MiB root; later runs take about a
# minute (unpacking the root is most of it).
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
source "$src/tools/deps.sh"
qel_install_release_deps
build=$(realpath "${1:-$src/build/release}")
bin=$build/app/qel
for f in "$bin" "$build/tools/vendor-sim/vendor-sim" "$build/tools/test-installer/test-installer" \
         "$build/tools/qel-brand/qel-brand"; do
  [ -f "$f" ] || { echo "no $f (cmake --workflow --preset release)"; exit 1; }
done

tarball=$(bash "$src/tools/release/debian-root.sh")
work=$(mktemp -d "${TMPDIR:-/tmp}/qel-runtime-root.XXXXXX")
sim=$work.sim
mkdir -p "$sim"
pids=()
# Processes whose root is the unpacked root (qel's WebKit processes end
# after qel).
in_root_pids() {
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$work" ] && echo "${p#/proc/}"
  done
  return 0
}
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  for _ in $(seq 100); do [ -z "$(in_root_pids)" ] && break; sleep 0.1; done
  for m in tmp/.X11-unix dev/shm dev sys proc ""; do if mountpoint -q "$work/$m"; then umount "$work/$m" || true; fi; done
  if findmnt -rn -o TARGET | grep -q "^$work\(/\|$\)"; then
    echo "mounts left under $work (processes: $(in_root_pids | tr '\n' ' ')): not removed"
  elif [ "${QEL_ROOT_KEEP:-0}" = 1 ]; then
    echo "root kept at $work"
  else
    rm -rf --one-file-system "$work" "$sim"
  fi
}
trap cleanup EXIT
tar -C "$work" -xf "$tarball"
# The root is a mount point of its own, as "/" is on a machine: WebKit's
# sandbox (bubblewrap) changes the propagation of "/" and fails otherwise.
mount --bind "$work" "$work"
mount --make-private "$work"
mount -t proc proc "$work/proc"
mount --bind /dev "$work/dev"
mount -t tmpfs -o mode=1777 tmpfs "$work/dev/shm"
mount --bind -o ro /sys "$work/sys"
# The X server's socket, for the sandboxed web processes (no network there).
mkdir -p /tmp/.X11-unix "$work/tmp/.X11-unix"
mount --bind /tmp/.X11-unix "$work/tmp/.X11-unix"
install -D -m 0755 "$bin" "$work/opt/qel/qel"
in_root() { chroot "$work" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"; }

failed=0
echo "== libraries"
libs=$(in_root ldd /opt/qel/qel)
echo "$libs" | sed 's/^[[:space:]]*/  /'
webkit=$(in_root ldd /usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0 2>&1 || true)
if grep -q "not found" <<<"$libs$webkit"; then echo "FAILED: a library does not resolve"; failed=1; fi
grep "not found" <<<"$webkit" | sed 's/^[[:space:]]*/  WebKit: /' || true
echo "== qel --version"
if version=$(in_root /opt/qel/qel --version); then echo "  $version"; else echo "FAILED: qel --version"; failed=1; fi
echo "== qel --reg"
if in_root /opt/qel/qel --reg add 'HKLM\Software\Probe' /v Ran /d yes /f >/dev/null &&
   in_root /opt/qel/qel --reg query 'HKLM\Software\Probe' /v Ran | grep -q "Ran    REG_SZ    yes"; then
  echo "  round trip: ok"
else
  echo "FAILED: qel --reg round trip"; failed=1
fi
echo "== qel without a display (the start-up)"
code=0
in_root /opt/qel/qel >/dev/null 2>&1 || code=$?
log=$(find "$work/tmp" -path '*/Tessaravine/QEL/zxQEL.log*' -type f -exec cat {} + 2>/dev/null || true)
if [ $code = 0 ] && grep -q " - exit!" <<<"$log"; then
  echo "  started, read its product description and language file, exited 0"
else
  echo "FAILED: qel exited with $code"; tail -5 <<<"$log"; failed=1
fi

# --- the simulated vendor services, outside the root ---
installer=$build/tools/test-installer/test-installer
md5=$(md5sum "$installer" | cut -c1-32 | tr a-f A-F)
url="http://cdn.qel.test:{cdn.http}/cbs_down/vistela/VistelaSetup.exe"
cat >"$sim/scenario.json" <<JSON
{"files": {"/cbs_down/vistela/VistelaSetup.exe": {"path": "$installer"}},
 "cdn": {"addresses": ["127.0.0.2", "127.0.0.3"]},
 "platform": {"runtime": "<zxrp><downloader><runtime><name>Vistela</name><version>5.2.0.1</version><download_url>$url</download_url><download_url_x64>$url</download_url_x64><md5>$md5</md5><md5_64>$md5</md5_64><custom_install_path>/opt/Runtime Root Apps/</custom_install_path></runtime></downloader></zxrp>"},
 "prodweb": {"track_id": "trk-root"},
 "analytics": {}}
JSON
"$build/tools/vendor-sim/vendor-sim" --hosts "$work/opt/qel/hosts" --ready-file "$sim/ready.json" \
  --tls-dir "$build/testca" --parent $$ "$sim/scenario.json" >"$sim/sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$sim/ready.json" ] && break; sleep 0.1; done
ready() {  # ready KEY...: a value of the simulator's ready document
  python3 -c 'import json,sys
v=json.load(open(sys.argv[1]))
for k in sys.argv[2:]: v=v[k]
print(v)' "$sim/ready.json" "$@"
}
cp "$(ready ca)" "$work/opt/qel/ca.pem"
cat >"$work/opt/qel/settings.json" <<JSON
{"ca_bundle": "/opt/qel/ca.pem", "license_url": "http://127.0.0.1:9/license",
 "product_web_host": "https://www.qel.test:$(ready services prodweb tls_port)",
 "analytics_urls": ["https://sa.qel.test:$(ready services analytics tls_port)/sa?project=qel"]}
JSON
cat >"$sim/product.xml" <<XML
<Product><ProductBrand>Tessaravine</ProductBrand><ProductName>Vistela</ProductName><ProductExe>Vistela</ProductExe>
<ProductID>8001</ProductID><Channel>qel_official</Channel>
<ServerHost>http://platform.qel.test:$(ready services platform port)/</ServerHost><InstallTime>240</InstallTime>
<Downurl><OnlyUseLocalUrl>0</OnlyUseLocalUrl><Url_Down>http://127.0.0.1:9/local.exe</Url_Down></Downurl></Product>
XML
cat >"$work/opt/qel/installer.json" <<JSON
{"VistelaSetup.exe": {"exe": "Vistela",
  "registry": {"brand": "Tessaravine", "name": "Vistela", "pid": 8001, "version": "5.2.0.1"}}}
JSON
"$build/tools/qel-brand/qel-brand" "$bin" --product "$sim/product.xml" -o "$work/opt/qel/qel-vistela" >/dev/null
in_sim_root() {
  chroot "$work" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root QEL_HOSTS=/opt/qel/hosts \
    QEL_SETTINGS=/opt/qel/settings.json QEL_TEST_INSTALLER_SCENARIO=/opt/qel/installer.json "$@"
}

echo "== qel --silent against the simulator"
code=0
in_sim_root /opt/qel/qel-vistela --silent --install-dir /opt/apps >"$sim/silent.out" 2>&1 || code=$?
installed=$(in_root /opt/qel/qel --reg query 'HKLM\Software\Tessaravine\Vistela' /v Version 2>&1 || true)
if [ $code = 3 ] && grep -q "not available in this build" "$sim/silent.out"; then
  echo "  SKIPPED: this qel has no --silent"
elif [ $code = 0 ] && grep -q "5.2.0.1" <<<"$installed"; then
  echo "  downloaded and installed Vistela 5.2.0.1 into /opt/apps, exited 0"
else
  echo "FAILED: qel --silent exited with $code"; tail -5 "$sim/silent.out"; echo "  $installed"; failed=1
fi

echo "== the window under Xvfb"
Xvfb -displayfd 4 -screen 0 1024x768x24 -nolisten tcp -noreset 4>"$sim/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q . "$sim/display" 2>/dev/null && break; sleep 0.1; done
display=:$(head -n1 "$sim/display")
touch "$sim/mark"
in_sim_root DISPLAY="$display" GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 \
  /opt/qel/qel-vistela >"$sim/window.out" 2>&1 &
qel=$!
pids+=($qel)
log=""
for _ in $(seq 200); do
  log=$(find "$work/tmp" -name zxQEL.log -newer "$sim/mark" 2>/dev/null | head -n1)
  [ -n "$log" ] && grep -q "FilterLanglist select" "$log" && break
  sleep 0.1
done
mapped=""
for _ in $(seq 100); do
  for p in /proc/[0-9]*; do
    if [ "$(readlink "$p/root" 2>/dev/null)" = "$work" ] && grep -q libqelbridge.so "$p/maps" 2>/dev/null; then
      mapped=$(tr '\0' ' ' <"$p/cmdline" | cut -c1-70)
    fi
  done
  [ -n "$mapped" ] && break
  sleep 0.1
done
# The window is centred on the 1024 x 768 screen; its extension area
# (Btn_Modify) shows the install folder from the runtime description.
DISPLAY=$display xdotool mousemove $((192 + 575)) $((164 + 418)) click 1 2>/dev/null || true
sleep 1
shot=${TMPDIR:-/tmp}/qel-runtime-root-window.png
import -display "$display" -window root -crop 640x536+192+164 +repage "$shot" 2>/dev/null || true
if grep -q " - MessageLoop" "$log" 2>/dev/null && [ -n "$mapped" ]; then
  echo "  the window runs its message loop; the page bridge extension is mapped by: $mapped"
  echo "  screenshot of the start page: $shot"
else
  echo "FAILED: the window (extension mapped: ${mapped:-no})"
  tail -5 "$log" 2>/dev/null || true; tail -5 "$sim/window.out"; failed=1
fi

[ $failed = 0 ] && echo "runtime-only root: ok"
exit $failed

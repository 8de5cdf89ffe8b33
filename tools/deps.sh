# The Debian packages QEL builds, tests and runs with; sourced by test.sh and
# run.sh. apt-get runs only when something is missing, and only as root.
QEL_PACKAGES=(
  weston xwayland jq
  build-essential cmake ninja-build pkg-config binutils
  libcurl4-openssl-dev libssl-dev zlib1g-dev libcjson-dev libpugixml-dev
  libsqlite3-dev libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
  openssl nginx-light tinyproxy-bin sqlite3 util-linux procps
  lldb-14 xcompmgr
  libgtk-3-dev libzip-dev fonts-wqy-microhei libwebkit2gtk-4.1-dev
  xvfb xauth xdotool x11-apps x11-utils imagemagick openbox xclip dbus-daemon
)

# What the release qel needs at run time on a user's machine, and nothing
# more: tools/release/runtime-root.sh builds a Debian 12 root with exactly
# these (README lists them too): the window's GTK 3, WebKit2GTK 4.1, the
# skin archive's libzip, fontconfig and the CJK font the skin's text needs.
QEL_RUNTIME_PACKAGES=(
  libc6 libgcc-s1 libstdc++6 zlib1g libcurl4 libssl3 libcjson1 libpugixml1v5 libsqlite3-0
  ca-certificates libgtk-3-0 libwebkit2gtk-4.1-0 libzip4 libfontconfig1 fonts-wqy-microhei
)
# Used only by the release scripts under tools/release/ (they install them).
QEL_RELEASE_PACKAGES=(mmdebstrap lintian dpkg-dev python3)

qel_install_deps() { qel_install_packages "${QEL_PACKAGES[@]}"; }
qel_install_release_deps() { qel_install_packages "${QEL_RELEASE_PACKAGES[@]}"; }

# Installs what is missing when run as root; as another user it prints the
# apt-get command to run as root and fails (it never calls sudo, which a
# Debian machine may not have).
qel_install_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" != 0 ]; then
    echo "missing Debian packages: ${missing[*]}" >&2
    echo "install them as root, then run this again:" >&2
    echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    return 1
  fi
  echo "installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The job limit of builds and test runs: QEL_JOBS, else the number of CPUs.
qel_jobs() {
  echo "${QEL_JOBS:-$(nproc)}"
}

# The Debian packages QEL builds, tests and runs with; sourced by test.sh and
# run.sh. apt-get runs only when something is missing.
QEL_PACKAGES=(
  build-essential cmake ninja-build pkg-config binutils
  libcurl4-openssl-dev libssl-dev zlib1g-dev libcjson-dev libpugixml-dev
  libsqlite3-dev libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
  openssl nginx-light sqlite3 util-linux procps
  lldb-14 xcompmgr
  libgtk-3-dev libzip-dev fonts-wqy-microhei
  xvfb xauth xdotool x11-apps imagemagick
)

qel_install_deps() {
  local missing=()
  for p in "${QEL_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" = 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

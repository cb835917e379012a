# Shared by the project's scripts: paths and installing what is missing.
# shellcheck shell=bash

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# Debian packages: building, testing, and the headless desktop the tests run in.
BUILD_PACKAGES=(
  g++ clang-16 cmake ninja-build pkg-config ccache python3 openssl locales libssl-dev
  libicu-dev libre2-dev nlohmann-json3-dev libcurl4-openssl-dev libcpp-httplib-dev
  libsodium-dev libzip-dev libfmt-dev qt6-base-dev qt6-svg-dev libgl-dev
  libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-16-dev
  libsecret-1-dev libatspi2.0-dev libx11-dev libxtst-dev libxi-dev libxfixes-dev libxres-dev
)
DESKTOP_PACKAGES=(
  xvfb x11-utils dbus dbus-x11 libglib2.0-bin at-spi2-core gsettings-desktop-schemas dconf-gsettings-backend
  openbox gnome-keyring libsecret-tools xdotool xclip fonts-dejavu-core fonts-wqy-zenhei
  fonts-noto-color-emoji fonts-kacst-one
  # Real applications the capture tests read and write: GTK 3 and GTK 4 editors, a VTE terminal
  # and two browsers.
  mousepad gnome-text-editor xfce4-terminal chromium firefox-esr
  # A notification area (an XEmbed tray host) so that the program's tray icon is really there.
  trayer
  # Input methods with Chinese engines (and GTK's module for IBus) for the input sensor's tests.
  ibus ibus-libpinyin ibus-gtk3 fcitx5 fcitx5-chinese-addons
  # Screenshots of the whole desktop (ImageMagick's import) for the loop tests and the demo.
  imagemagick
  # The browser extension's tests drive Chromium with puppeteer-core, installed with npm into the
  # build folder (npm comes with some builds of nodejs; the tests' setup adds Debian's npm
  # only when there is no npm command).
  nodejs
)
# The Windows adapters: the mingw-w64 cross compiler, and Wine to run their smoke programs (on the
# desktop session's display; xcompmgr lets Wine's layered windows blend).
WINDOWS_PACKAGES=(
  g++-mingw-w64-x86-64-posix wine64 wine xcompmgr
)
# What the program itself needs to run on a desktop.
RUN_PACKAGES=(
  libqt6widgets6 libqt6network6 qt6-qpa-plugins libsecret-1-0 gnome-keyring
)

say() { printf '%s\n' "$*" >&2; }

# Installs the Debian packages that are not installed yet, without questions.
install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  say "Installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# The compiler cache lives outside the clone so that fresh clones build fast.
# A folder that another user made (an earlier run as root, say) and that this user cannot write
# is passed over for one in this user's own cache folder.
setup_ccache() {
  export CCACHE_DIR=${CCACHE_DIR:-/var/cache/quillmere-ccache}
  if ! { mkdir -p "$CCACHE_DIR" 2>/dev/null && [ -w "$CCACHE_DIR" ] && [ -x "$CCACHE_DIR" ]; }; then
    export CCACHE_DIR="${XDG_CACHE_HOME:-$HOME/.cache}/quillmere-ccache"
    mkdir -p "$CCACHE_DIR"
  fi
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
  export CCACHE_BASEDIR="$ROOT"
  export CCACHE_NOHASHDIR=1
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-time_macros,include_file_mtime,include_file_ctime}
}

# Configures and builds one preset: every target, or only the ones named after it.
build_preset() {
  local preset=$1; shift
  local targets=()
  [ $# -gt 0 ] && targets=(--target "$@")
  setup_ccache
  (cd "$ROOT" && cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" "${targets[@]}")
}

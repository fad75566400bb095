# Shared by scripts/run and scripts/test: install what is missing, configure
# and build. Sourced, not run.

VELMORA_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
VELMORA_BUILD=${VELMORA_BUILD_DIR:-$VELMORA_ROOT/build}

# Debian packages the build, the application and the tests need.
VELMORA_APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libwebkit2gtk-4.1-dev libgtk-3-dev webkit2gtk-driver
  libcurl4-openssl-dev libssl-dev openssl curl
  nlohmann-json3-dev brotli libbrotli-dev
  libvulkan-dev mesa-vulkan-drivers
  libgtest-dev libgmock-dev libbenchmark-dev file
  xvfb xauth openbox x11-utils wmctrl imagemagick dbus-x11 xclip
  nodejs npm
)

velmora_log() { printf '==> %s\n' "$*" >&2; }

velmora_install_packages() {
  local missing=()
  for p in "${VELMORA_APT_PACKAGES[@]}"; do
    # node and npm may come from outside Debian's archive; accept them as they are.
    if [[ $p == nodejs || $p == npm ]] && command -v "${p/nodejs/node}" >/dev/null 2>&1; then continue; fi
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]} == 0)) && return 0
  velmora_log "installing ${missing[*]}"
  local sudo=()
  ((EUID == 0)) || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# npm ci only when the lock file changed since the last install.
velmora_npm_ci() {
  local dir=$1
  [[ -f $dir/package-lock.json ]] || return 0
  local stamp=$dir/node_modules/.velmora-lock
  if [[ -f $stamp ]] && cmp -s "$dir/package-lock.json" "$stamp"; then return 0; fi
  velmora_log "npm ci in ${dir#"$VELMORA_ROOT"/}"
  (cd "$dir" && npm ci --omit=optional --no-audit --no-fund --loglevel=error >/dev/null)
  cp "$dir/package-lock.json" "$stamp"
}

velmora_build() {
  velmora_install_packages
  velmora_npm_ci "$VELMORA_ROOT"
  if [[ ! -f $VELMORA_BUILD/build.ninja ]]; then
    cmake -S "$VELMORA_ROOT" -B "$VELMORA_BUILD" -G Ninja "$@" >/dev/null
  fi
  cmake --build "$VELMORA_BUILD"
}

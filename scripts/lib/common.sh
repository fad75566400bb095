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
  libvulkan-dev mesa-vulkan-drivers glslc spirv-headers
  libgtest-dev libgmock-dev libbenchmark-dev file ccache
  xvfb xauth openbox x11-utils wmctrl xdotool imagemagick dbus-x11 xclip e2fsprogs
  at-spi2-core python3-gi gir1.2-atspi-2.0  # the accessibility tree, read by the window journeys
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
  if ((EUID == 0)); then
    velmora_log "installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    return
  fi
  # Without a terminal sudo cannot ask for a password: ask it not to try.
  local sudo=(sudo)
  [[ -t 0 ]] || sudo+=(-n)
  if command -v sudo >/dev/null && "${sudo[@]}" true 2>/dev/null; then
    velmora_log "installing ${missing[*]}"
    "${sudo[@]}" apt-get update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    return
  fi
  local why="sudo is not installed"
  if command -v sudo >/dev/null; then
    [[ -t 0 ]] && why="sudo refused" || why="sudo needs a terminal to ask for the password"
  fi
  velmora_log "these Debian packages are missing and cannot be installed from here ($why):"
  velmora_log "  ${missing[*]}"
  velmora_log "install them as root (su - or sudo in a terminal), then run this again:"
  velmora_log "  apt-get install --no-install-recommends ${missing[*]}"
  return 1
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
  # The engine's native part is most of a first build: a compiler cache makes
  # every later first build (a new checkout, a fresh root sharing the cache)
  # cheap. The launchers reach the engine's own CMake project through the
  # environment as well. A launcher already chosen is kept. The locale only
  # changes the language of compiler messages: leaving it out of the key lets
  # a cache serve a build under another one.
  if command -v ccache >/dev/null && [[ -z ${CMAKE_C_COMPILER_LAUNCHER-}${CMAKE_CXX_COMPILER_LAUNCHER-} ]]; then
    export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  fi
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-locale}
  if [[ ! -f $VELMORA_BUILD/build.ninja ]]; then
    cmake -S "$VELMORA_ROOT" -B "$VELMORA_BUILD" -G Ninja >/dev/null
  fi
  cmake --build "$VELMORA_BUILD"
}

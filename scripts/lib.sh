# Shared by the scripts: sourced, never run.

# install_missing PACKAGE...: installs with apt-get those of the Debian packages that are not
# installed yet (as root, or through sudo). Does nothing when all are there.
install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  DEBIAN_FRONTEND=noninteractive $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# configure_build DIR [CMAKE_ARGUMENT...]: configures DIR as the Wine preset does (mingw-w64 i686,
# Ninja, Release, warnings as errors) unless it is configured already.
configure_build() {
  local dir=$1 root
  shift
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  [ -f "$dir/CMakeCache.txt" ] && return 0
  cmake -S "$root" -B "$dir" -G Ninja --toolchain "$root/cmake/mingw-w64-i686.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DPI_WARNINGS_AS_ERRORS=ON "$@" >/dev/null
}

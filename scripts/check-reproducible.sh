#!/usr/bin/env bash
# Builds the helper again in a scratch tree and checks that it is the same, byte for byte, as
# the one given: check-reproducible.sh SOURCE_DIR BUILT_EXE
set -euo pipefail
source_dir="$1"
built="$2"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cmake -S "$source_dir" -B "$scratch" -G Ninja --toolchain "$source_dir/cmake/mingw-w64-i686.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DPI_BUILD_TESTS=OFF >/dev/null
cmake --build "$scratch" --target TarnwickPluginInstaller >/dev/null
if cmp "$built" "$scratch/bin/TarnwickPluginInstaller.exe"; then
  echo "reproducible: $(sha256sum <"$built" | cut -c1-16)"
else
  echo "the two builds differ" >&2
  exit 1
fi

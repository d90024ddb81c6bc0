#!/usr/bin/env bash
# Builds the product again in a scratch tree and checks that the helper and the release archive
# are the same, byte for byte, as those of the given build: check-reproducible.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source_dir="$1"
build="$(cd "$2" && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
configure_build "$scratch/build" -DPI_BUILD_TESTS=OFF
cmake --build "$scratch/build" >/dev/null
for tree in "$build" "$scratch/build"; do
  out="$scratch/package-$([ "$tree" = "$build" ] && echo given || echo again)"
  (cd "$tree" && cpack -B "$out" >/dev/null)
done
status=0
for file in bin/TarnwickPluginInstaller.exe bin/PluginInstallerClient.exe; do
  cmp "$build/$file" "$scratch/build/$file" || status=1
done
archive=$(cd "$scratch/package-given" && ls TarnwickPluginInstaller-*-win32.zip)
cmp "$scratch/package-given/$archive" "$scratch/package-again/$archive" || status=1
if [ $status -ne 0 ]; then
  echo "the two builds differ" >&2
  exit 1
fi
echo "reproducible: helper $(sha256sum <"$build/bin/TarnwickPluginInstaller.exe" | cut -c1-16)," \
  "$archive $(sha256sum <"$scratch/package-given/$archive" | cut -c1-16)"

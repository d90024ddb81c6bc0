#!/usr/bin/env bash
# Checks the release kit as an application's developer meets it: packs it (CPack), checks
# SHA256SUMS, unpacks it into an empty folder and compares its listing with what it must hold
# (nothing missing, nothing of the build or the tests), builds examples/consumer against it
# through find_package alone, and runs that under Wine.
#   check-package.sh BUILD_DIR WINEPREFIX
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "$1" && pwd)"
prefix="$2"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

(cd "$build" && cpack -B "$scratch/out" >/dev/null)
archive=$(ls "$scratch/out"/TarnwickPluginInstaller-*-win32.zip)
name=$(basename "$archive" .zip)
(cd "$scratch/out" && sha256sum -c SHA256SUMS)

mkdir "$scratch/kit"
(cd "$scratch/kit" && unzip -q "$archive")
kit="$scratch/kit/$name"
expected="bin/PluginInstallerClient.exe
bin/TarnwickPluginInstaller.exe
include/plugin_installer/client.h
lib/cmake/PluginInstallerClient/PluginInstallerClientConfig.cmake
lib/cmake/PluginInstallerClient/PluginInstallerClientConfigVersion.cmake
lib/cmake/PluginInstallerClient/PluginInstallerClientTargets-release.cmake
lib/cmake/PluginInstallerClient/PluginInstallerClientTargets.cmake
lib/libPluginInstallerClient.a
lib/libPluginInstallerWin32.a
share/doc/TarnwickPluginInstaller/LICENSE
share/doc/TarnwickPluginInstaller/PERFORMANCE.md
share/doc/TarnwickPluginInstaller/PROTOCOL.md
share/doc/TarnwickPluginInstaller/README.md
share/doc/TarnwickPluginInstaller/ROBUSTNESS.md
share/doc/TarnwickPluginInstaller/performance-chart.svg"
actual=$(cd "$kit" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  echo "the kit's listing differs from what it must hold:" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  exit 1
fi
# Every local file the kit's docs link to is in the kit beside them.
for doc in "$kit"/share/doc/TarnwickPluginInstaller/*.md; do
  for linked in $(grep -oE '\]\(([A-Za-z0-9_./-]+)\)' "$doc" | sed -E 's/^\]\((.*)\)$/\1/' | grep -v '://' | grep -v '^#'); do
    [ -e "$(dirname "$doc")/$linked" ] || { echo "$(basename "$doc") links $linked, which the kit does not hold" >&2; exit 1; }
  done
done
if grep -rlF "$root" "$kit" >/dev/null; then
  echo "the kit names the build machine's source tree:" >&2
  grep -rlF "$root" "$kit" >&2
  exit 1
fi

cmake -S "$root/examples/consumer" -B "$scratch/consumer" -G Ninja --toolchain "$root/cmake/mingw-w64-i686.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$kit" >/dev/null
cmake --build "$scratch/consumer" >/dev/null
made="pi_consumer_$$"
rm -rf "${prefix:?}/drive_c/$made"
mkdir -p "$prefix/drive_c/$made/plugin/presets"
echo one >"$prefix/drive_c/$made/plugin/a.txt"
echo two >"$prefix/drive_c/$made/plugin/presets/b.txt"
# --dev: under Wine every file is owned by the user, so the library's location check would refuse
# the unpacked kit's helper (it does on Windows too, for a kit unpacked where users may write).
reply=$(bash "$root/scripts/wine-run.sh" "$prefix" "$scratch/consumer/consumer.exe" --dev "C:\\$made\\plugin" \
  "C:\\$made\\installed" 2>/dev/null | tr -d '\r')
[ "$reply" = SUCCEEDED ] || { echo "the consumer said: $reply" >&2; exit 1; }
cmp -s "$prefix/drive_c/$made/plugin/presets/b.txt" "$prefix/drive_c/$made/installed/presets/b.txt" ||
  { echo "the consumer's copy is missing" >&2; exit 1; }
rm -rf "${prefix:?}/drive_c/$made"
echo "kit $name: listing, SHA256SUMS and the consumer built with find_package all hold"

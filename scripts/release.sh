#!/usr/bin/env bash
# The release in one command: sets up, builds and runs every test (scripts/test.sh), then packs
# the kit with CPack into build/release. Prints the archive's path and its SHA256SUMS line.
# The archive's time stamps are the last commit's (SOURCE_DATE_EPOCH), so one commit gives one archive.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/test.sh
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 315532800)}"
out="$PWD/build/release"
rm -rf "$out"
(cd build/wine && cpack -B "$out" >/dev/null)
rm -rf "$out/_CPack_Packages"
ls "$out"/TarnwickPluginInstaller-*-win32.zip
cat "$out/SHA256SUMS"

#!/usr/bin/env bash
# The release in one command: sets up, builds and runs every test (scripts/test.sh), then packs
# the kit with CPack into build/release. Prints the archive's path and its SHA256SUMS line.
# The archive's time stamps are the last commit's (SOURCE_DATE_EPOCH), so one commit gives one archive.
# With PI_SIGN_PFX (a PFX file) and PI_SIGN_PASSWORD_FILE (a file holding its password) the helper
# and the console client are signed (Authenticode, SHA-256, signing time = the archive's time).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/test.sh
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 315532800)}"
out="$PWD/build/release"
rm -rf "$out"
if [ -n "${PI_SIGN_PFX:-}" ] && [ -n "${PI_SIGN_PASSWORD_FILE:-}" ]; then
  echo "release: signing with $PI_SIGN_PFX"
else
  echo "release: no certificate (PI_SIGN_PFX and PI_SIGN_PASSWORD_FILE unset): the kit is unsigned"
fi
(cd build/wine && cpack -B "$out" >/dev/null)
rm -rf "$out/_CPack_Packages"
ls "$out"/TarnwickPluginInstaller-*-win32.zip
cat "$out/SHA256SUMS"

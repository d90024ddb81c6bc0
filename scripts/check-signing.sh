#!/usr/bin/env bash
# The signed kit: a throwaway certificate made here with openssl, the kit packed twice with it
# (the same bytes both times), both exes verified with osslsigncode, and a changed byte in a
# signed exe failing the verification.
#   check-signing.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

openssl req -x509 -newkey rsa:2048 -sha256 -days 2 -nodes -subj "/CN=Tarnwick test signing" \
  -addext "extendedKeyUsage=codeSigning" -keyout key.pem -out cert.pem 2>/dev/null
printf 'a throwaway password\n' >password.txt
openssl pkcs12 -export -inkey key.pem -in cert.pem -out kit.pfx -passout file:password.txt
export PI_SIGN_PFX="$scratch/kit.pfx" PI_SIGN_PASSWORD_FILE="$scratch/password.txt" SOURCE_DATE_EPOCH=1766448000

for round in one two; do
  (cd "$build" && cpack -B "$scratch/$round" >/dev/null)
done
archive=$(cd one && ls TarnwickPluginInstaller-*-win32.zip)
cmp "one/$archive" "two/$archive" || { echo "two signed packs of one build differ" >&2; exit 1; }
mkdir kit
(cd kit && unzip -q "../one/$archive")
for exe in TarnwickPluginInstaller PluginInstallerClient; do
  file=$(ls kit/*/bin/$exe.exe)
  osslsigncode verify -in "$file" -CAfile cert.pem >verify.txt 2>&1 ||
    { echo "$exe.exe does not verify:" >&2; cat verify.txt >&2; exit 1; }
  cp "$file" changed.exe
  # A byte of the code changed: the image's hash no longer matches the signature.
  printf '\x90' | dd of=changed.exe bs=1 seek=1100 conv=notrunc 2>/dev/null
  if osslsigncode verify -in changed.exe -CAfile cert.pem >/dev/null 2>&1; then
    echo "a changed $exe.exe still verifies" >&2
    exit 1
  fi
done
# Unsigned without the variables, as before.
unset PI_SIGN_PFX PI_SIGN_PASSWORD_FILE
(cd "$build" && cpack -B "$scratch/plain" >/dev/null)
mkdir plainkit
(cd plainkit && unzip -q "../plain/$archive")
if osslsigncode verify -in "$(ls plainkit/*/bin/TarnwickPluginInstaller.exe)" >/dev/null 2>&1; then
  echo "the kit is signed without a certificate" >&2
  exit 1
fi
echo "signed kit: both exes verify, two packs are the same bytes, a changed byte fails"

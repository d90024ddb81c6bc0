#!/usr/bin/env bash
# Installs what the build and the tests need on Debian: the mingw-w64 i686 cross compilers,
# Wine (32- and 64-bit), CMake, Ninja, the GoogleTest sources, Python, unzip (the release kit's
# archive step and its test), tmux (the console client's terminal test), and osslsigncode and
# openssl (signing the kit, and its test). Does nothing when all is present.
set -euo pipefail

source "$(dirname "$0")/lib.sh"

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  if [ "$(id -u)" -eq 0 ]; then dpkg --add-architecture i386; else sudo dpkg --add-architecture i386; fi
fi
install_missing g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 \
  wine wine32:i386 wine64 cmake ninja-build googletest python3 unzip tmux osslsigncode openssl

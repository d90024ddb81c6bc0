#!/usr/bin/env bash
# Long runs of the pipe fuzzer under Wine.
#   scripts/fuzz.sh SEED COUNT     COUNT generated messages from SEED, across helper restarts
#   scripts/fuzz.sh --soak N       N ordinary requests in one connection, handles and memory watched
# Builds with scripts/build.sh into build/wine, or configures and builds BUILD_DIR when that is set.
# The Wine prefix is BUILD_DIR/wineprefix unless PREFIX names another one. Do not run it while
# ctest runs in the same prefix: the pipe name is machine-wide, so two helpers would mix clients.
# RESUMABLE=1 makes a run that outlasts its sitting: it writes a checkpoint in the prefix every
# 10000 messages, and the same command again (same PREFIX) goes on from it after a stop or a kill.
# Exits with the fuzzer's code: 0 when no fault was seen.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

usage() {
  echo "usage: $0 SEED COUNT | $0 --soak N" >&2
  exit 2
}
[ $# -eq 2 ] || usage
if [ "$1" = "--soak" ]; then
  [[ "$2" =~ ^[0-9]+$ ]] || usage
  args=(--soak "$2")
else
  [[ "$1" =~ ^[0-9]+$ && "$2" =~ ^[0-9]+$ ]] || usage
  args=(--seed "$1" --count "$2")
  if [ -n "${RESUMABLE:-}" ]; then
    args+=(--sandbox "C:\\pi-fuzz-$1-$2" --checkpoint "C:\\pi-fuzz-$1-$2.checkpoint")
  fi
fi

if [ -z "${BUILD_DIR:-}" ]; then
  BUILD_DIR=build/wine
  bash scripts/build.sh
else
  bash scripts/setup.sh
  configure_build "$BUILD_DIR"
  cmake --build "$BUILD_DIR" --target pipe_fuzzer
fi
BUILD_DIR="$(cd "$BUILD_DIR" && pwd)"
PREFIX="${PREFIX:-$BUILD_DIR/wineprefix}"

bash scripts/wine-prefix.sh up "$PREFIX"
echo "pipe_fuzzer ${args[*]} (prefix $PREFIX)"
start=$(date +%s)
set +e
bash scripts/wine-run.sh "$PREFIX" "$BUILD_DIR/bin/pipe_fuzzer.exe" "${args[@]}"
rc=$?
set -e
echo "exit code $rc after $(( $(date +%s) - start )) s"
exit $rc

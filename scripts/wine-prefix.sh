#!/usr/bin/env bash
# wine-prefix.sh up PREFIX   creates the prefix if needed and keeps its wineserver running
# wine-prefix.sh down PREFIX ends that prefix's wineserver (no other)
set -euo pipefail
action="$1"
export WINEPREFIX="$2"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
case "$action" in
  up)
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      mkdir -p "$WINEPREFIX"
      wineboot -i >/dev/null 2>&1
      wineserver -w
    fi
    # A persistent server makes each later start cheap, and keeps registry DACLs alive
    # between the processes of one run.
    # A server left from an earlier run (or a program run by hand) would refuse -p: end it first.
    wineserver -k 2>/dev/null || true
    wineserver -w
    wineserver -p </dev/null >/dev/null 2>&1
    # The first program in a new server starts Wine's own services, which stay as long as the
    # server does. Start them here, detached from the caller's output, so that no later test's
    # output pipe is held open by them.
    wine cmd.exe /c exit 0 </dev/null >/dev/null 2>&1
    ;;
  down)
    wineserver -k 2>/dev/null || true
    ;;
  *)
    echo "usage: $0 up|down PREFIX" >&2
    exit 2
    ;;
esac

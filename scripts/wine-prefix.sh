#!/usr/bin/env bash
# wine-prefix.sh up PREFIX             creates the prefix if needed and keeps its wineserver running
# wine-prefix.sh template TEMPLATE CLONES
#                                      creates the template prefix if needed, with no server left
#                                      running, and removes the clones of an earlier run
# wine-prefix.sh own TEMPLATE CLONE COMMAND [ARGS...]
#                                      runs COMMAND with WINEPREFIX=CLONE, a copy of the template
#                                      made at its first use, with its own server kept running
# wine-prefix.sh down PREFIX [CLONES]  ends that prefix's wineserver and those of its clones
#
# The tests each run in a prefix of their own: a wineserver is a machine of its own, with its own
# pipe namespace, registry, processes and C: drive, so that tests that start the helper (whose
# pipe name is fixed) or change HKLM run side by side.
set -euo pipefail
action="$1"
template="$2"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

end_server() {
  WINEPREFIX="$1" wineserver -k 2>/dev/null || true
}

# Every clone's server at once: each takes a moment to end.
end_clones() {
  local clones="$1" clone
  [ -d "$clones" ] || return 0
  for clone in "$clones"/*/; do
    [ -f "$clone/system.reg" ] && end_server "${clone%/}" &
  done
  wait
  return 0
}

# The copy: the folders of system DLLs (nearly all of a prefix's 1.3 GB, never written by a test)
# as hard links, everything else as files of its own. About 0.2 s.
clone_template() {
  local from="$1" to="$2" entry
  local partial="$to.partial.$$"
  rm -rf "$partial"
  mkdir -p "$partial/drive_c/windows"
  for entry in "$from"/* "$from"/.update-timestamp; do
    case "${entry##*/}" in
      drive_c | wineserver) ;;
      *) cp -a "$entry" "$partial/" ;;
    esac
  done
  for entry in "$from"/drive_c/*; do
    [ "${entry##*/}" = windows ] || cp -a "$entry" "$partial/drive_c/"
  done
  for entry in "$from"/drive_c/windows/*; do
    case "${entry##*/}" in
      system32 | syswow64 | winsxs) cp -al "$entry" "$partial/drive_c/windows/" ;;
      *) cp -a "$entry" "$partial/drive_c/windows/" ;;
    esac
  done
  mv "$partial" "$to"
}

# Creates the prefix where it is missing.
boot() {
  if [ ! -f "$1/system.reg" ]; then
    mkdir -p "$1"
    WINEPREFIX="$1" wineboot -i >/dev/null 2>&1
  fi
}

# A persistent server makes each later start cheap, and keeps registry DACLs alive between the
# processes of one run. The first program in a new server starts Wine's own services, which stay
# as long as the server does: started here, detached from the caller's output, so that no later
# test's output pipe is held open by them.
serve() {
  export WINEPREFIX="$1"
  # A server left from an earlier run (or a program run by hand) would refuse -p: end it first.
  end_server "$1"
  wineserver -w
  wineserver -p </dev/null >/dev/null 2>&1
  wine cmd.exe /c exit 0 </dev/null >/dev/null 2>&1
}

case "$action" in
  up)
    boot "$template"
    serve "$template"
    ;;
  template)
    end_clones "$3"
    rm -rf "$3"
    mkdir -p "$3"
    boot "$template"
    # No program runs in the template: its files stay as its server last saved them.
    end_server "$template"
    WINEPREFIX="$template" wineserver -w
    ;;
  own)
    clone="$3"
    shift 3
    if [ ! -f "$clone/system.reg" ]; then
      clone_template "$template" "$clone"
      serve "$clone"
    fi
    export WINEPREFIX="$clone"
    exec "$@"
    ;;
  down)
    end_server "$template"
    end_clones "${3:-}"
    ;;
  *)
    echo "usage: $0 up PREFIX | template TEMPLATE CLONES | own TEMPLATE CLONE COMMAND... | down PREFIX [CLONES]" >&2
    exit 2
    ;;
esac

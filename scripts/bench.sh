#!/usr/bin/env bash
# Runs every benchmark in one go, side by side with the platform's own tools, and prints a table.
#   bash scripts/bench.sh                 builds the Wine preset (build/wine) and measures it
#   BUILD_DIR=build/mine bash scripts/bench.sh   measures another build dir (configured if needed)
#   RUNS=5 MEMORY_RUNS=3 STARTS=40        repetitions (defaults shown); each figure is their median
# Writes BUILD_DIR/bench/{results.json,results.txt,samples.txt,chart.svg,chart.png} and nothing else; the
# benchmark's own Wine prefix is BUILD_DIR/bench/wineprefix, its server ended at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-build/wine}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR=$ROOT/$BUILD_DIR ;; esac
RUNS=${RUNS:-5}
MEMORY_RUNS=${MEMORY_RUNS:-3}
STARTS=${STARTS:-40}
ROUND_TRIPS=20000
MEMORY_REQUESTS=100000

# ---- build, and the chart tool ----
if [ "$BUILD_DIR" = "$ROOT/build/wine" ]; then
  bash scripts/build.sh
else
  bash scripts/setup.sh
  configure_build "$BUILD_DIR"
  cmake --build "$BUILD_DIR"
fi
command -v gnuplot >/dev/null || install_missing gnuplot-nox

BIN=$BUILD_DIR/bin
for exe in TarnwickPluginInstaller pipe_bench echo_server tree_tool; do
  [ -f "$BIN/$exe.exe" ] || { echo "bench: $BIN/$exe.exe is missing (built with PI_BUILD_TESTS=OFF?)" >&2; exit 1; }
done
OUT=$BUILD_DIR/bench
PREFIX=$OUT/wineprefix
mkdir -p "$OUT"

# ---- the benchmark's own prefix, its server alive for the whole run ----
bash scripts/wine-prefix.sh up "$PREFIX"
WORK=$PREFIX/drive_c/bench  # C:\bench
cleanup() {
  rm -rf "$WORK"
  bash "$ROOT/scripts/wine-prefix.sh" down "$PREFIX"
}
trap cleanup EXIT
export WINEPREFIX=$PREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

winpath() { printf 'Z:%s' "${1//\//\\}"; }  # a Unix path as Wine's Z: drive sees it
HELPER=$(winpath "$BIN/TarnwickPluginInstaller.exe")
ECHO=$(winpath "$BIN/echo_server.exe")
TREE_TOOL=$(winpath "$BIN/tree_tool.exe")
XCOPY='C:\windows\system32\xcopy.exe'
CMD='C:\windows\system32\cmd.exe'

SAMPLES=$OUT/samples.txt
: >"$SAMPLES"
record() { echo "$1 $2" >>"$SAMPLES"; }
fail() { echo "bench: $*" >&2; exit 1; }

# pipe_bench ARGS...: runs it, keeps its output in $LAST, fails on a non-zero exit.
bench() {
  if ! LAST=$(wine "$BIN/pipe_bench.exe" "$@" 2>&1); then
    printf '%s\n' "$LAST" >&2
    fail "pipe_bench $1 failed"
  fi
  LAST=${LAST//$'\r'/}  # the Windows CRT writes text lines with CR LF
}
value() { awk -v k="$1" '$1 == "sample" && $2 == k { print $3 }' <<<"$LAST"; }
info() { sed -n "s/^info $1 //p" <<<"$LAST"; }
seconds_of() {  # seconds_of COMMAND...: wall time of a native command
  local start=$EPOCHREALTIME
  "$@"
  local end=$EPOCHREALTIME
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f", e - s }'
}
same_tree() { diff -r -q "$1" "$2" >/dev/null || fail "copy $2 differs from $1"; }
rotate() {  # rotate N WORDS...: the words, starting with the ((N-1) mod count)th
  local n=$1
  shift
  local words=("$@") i
  for ((i = 0; i < ${#words[@]}; i++)); do printf '%s ' "${words[(i + n - 1) % ${#words[@]}]}"; done
}
# tool ARGS...: runs tree_tool, keeps its output in $LAST.
tool() {
  if ! LAST=$(wine "$BIN/tree_tool.exe" "$@" 2>&1); then
    printf '%s\n' "$LAST" >&2
    fail "tree_tool $1 failed"
  fi
  LAST=${LAST//$'\r'/}
}
copy_with() {  # copy_with TOOL TREE: copies C:\bench\TREE to C:\bench\out\TOOL and records the time
  local tool=$1 tree=$2 from="C:\\bench\\$2" to="C:\\bench\\out\\$1"
  case $tool in
    helper)
      bench request "$HELPER" "Copy $from $to"
      [ "$(info reply)" = SUCCEEDED ] || fail "helper copy of $tree: $(info reply)"
      record "copy_$tree.helper.s" "$(value process_s)"
      record "copy_$tree.helper_request.s" "$(value request_s)"
      ;;
    helper_progress)  # the same request in an extended session, progress messages read
      bench progress "$HELPER" "Copy $from $to"
      [ "$(info reply)" = SUCCEEDED ] || fail "helper copy of $tree with progress: $(info reply)"
      record "copy_$tree.helper_progress_request.s" "$(value request_s)"
      ;;
    xcopy)
      bench run "$XCOPY" "$from" "$to" /E /I /H /Y
      record "copy_$tree.xcopy.s" "$(value process_s)"
      ;;
    shell)
      bench run "$TREE_TOOL" shcopy "$from" "$to"
      record "copy_$tree.shell.s" "$(value process_s)"
      ;;
    cp)
      record "copy_$tree.cp.s" "$(seconds_of cp -r "$WORK/$tree" "$WORK/out/cp")"
      ;;
    copyfiles)  # CopyFileW alone, in one process: what any Wine tool built on it can reach
      tool copyfiles "$from" "$to"
      record "copy_$tree.copyfiles.s" "$(value copyfiles_s)"
      ;;
    threads[1248])  # the reference: a plain walk, then CopyFileW on N threads, in one process
      tool copythreads "${tool#threads}" "$from" "$to"
      record "copy_$tree.$tool.s" "$(value copythreads_s)"
      ;;
  esac
}

# ---- the trees: T1 = 5,000 files of 4 KiB in 250 leaf directories three levels deep,
#      T2 = 16 files of 16 MiB; random contents, fixed seed ----
rm -rf "$WORK"
mkdir -p "$WORK/out" "$WORK/del" "$WORK/mem"
python3 "$ROOT/bench/make_trees.py" "$WORK"
sync

echo "bench: $(nproc) CPUs, $(wine --version), $RUNS runs"
started=$EPOCHREALTIME

for run in $(seq "$RUNS"); do
  echo "bench: run $run of $RUNS"

  # 1. Request round trips: the helper with two cheap requests, and the bare echo server.
  for kind in unrecognized:Bench "delete_missing:Delete C:\\bench\\missing.bin"; do
    name=${kind%%:*}
    bench roundtrip "$HELPER" "$ROUND_TRIPS" "${kind#*:}"
    [ "$(info mismatches)" = 0 ] || fail "helper replies varied"
    record "rt.helper_$name.us" "$(value us_per_rt)"
    if [ "$run" = 1 ]; then echo "  reply to ${kind#*:}: $(info reply)"; fi
  done
  bench roundtrip "$ECHO" "$ROUND_TRIPS" Bench
  record rt.echo.us "$(value us_per_rt)"
  # The two file calls behind "Delete" of a missing file, alone in one process.
  tool deletemissing 'C:\bench\missing.bin' "$ROUND_TRIPS"
  record rt.platform_delete_missing.us "$(value deletemissing_us)"

  # 2. Tree copies, each checked byte for byte and removed again. The tools take turns at going
  #    first, so that none always meets the disk just after another's writes.
  #    A copy of T2 takes about 0.1 s, where one busy moment of the disk or the machine counts
  #    double: three samples of each in a run keep its median steady. So do three samples of the
  #    T1 copies whose ratios are goals (the helper's and the four-thread reference).
  for tree in T1 T2; do
    for tool in $(rotate "$run" helper helper_progress xcopy shell cp copyfiles threads1 threads2 threads4 threads8); do
      [ "$tool" = copyfiles ] && [ "$tree" = T1 ] && continue  # only T2 is a flat directory
      repeats=1
      case "$tree:$tool" in T2:* | T1:helper | T1:helper_progress | T1:threads4) repeats=3 ;; esac
      for _ in $(seq "$repeats"); do
        sync
        copy_with "$tool" "$tree"
        same_tree "$WORK/$tree" "$WORK/out/$tool"
        rm -rf "${WORK:?}/out/$tool"
      done
    done
  done

  # 2b. Installs beside the copies: into an empty target, again over an unchanged one, with 1% of
  #     T1's files changed, and with a manifest. Each is one request in an extended session.
  for tree in T1 T2; do
    from="C:\\bench\\$tree" to="C:\\bench\\out\\install"
    bench progress "$HELPER" "Install $from $to"
    [ "$(info reply)" = SUCCEEDED ] || fail "install of $tree: $(info reply)"
    record "install_$tree.fresh.s" "$(value request_s)"
    same_tree "$WORK/$tree" "$WORK/out/install"
    if [ "$tree" = T1 ]; then
      bench progress "$HELPER" "Install $from $to"
      record "install_T1.unchanged.s" "$(value request_s)"
      # 1% of the files rewritten (50 of 5,000): new contents and a new time.
      for f in $(find "$WORK/T1" -type f | sort | awk 'NR % 100 == 1'); do head -c 4096 /dev/urandom >"$f"; done
      bench progress "$HELPER" "Install $from $to"
      [ "$(info reply)" = SUCCEEDED ] || fail "install of T1 with 1% changed: $(info reply)"
      record "install_T1.changed1.s" "$(value request_s)"
      same_tree "$WORK/T1" "$WORK/out/install"
    fi
    rm -rf "${WORK:?}/out/install"
    manifest="$WORK/$tree.manifest"
    sum=$(wine "$BIN/PluginInstallerClient.exe" --make-manifest "$from" "C:\\bench\\$tree.manifest" | tr -d '\r' |
          sed -n 's/^sha256 //p')
    [ -n "$sum" ] || fail "no manifest of $tree"
    bench progress "$HELPER" "Install $from $to --manifest C:\\bench\\$tree.manifest $sum"
    [ "$(info reply)" = SUCCEEDED ] || fail "install of $tree with its manifest: $(info reply)"
    record "install_$tree.manifest.s" "$(value request_s)"
    rm -rf "${WORK:?}/out/install" "$manifest"
  done

  # 3. Tree deletes of a fresh copy of T1.
  for tool in $(rotate "$run" helper rmdir rm walk threads1 threads4); do
    cp -r "$WORK/T1" "$WORK/del/x"
    sync
    case $tool in
      helper)
        bench request "$HELPER" 'DeleteDirectory C:\bench\del\x'
        [ "$(info reply)" = SUCCEEDED ] || fail "helper delete: $(info reply)"
        record delete_T1.helper.s "$(value process_s)"
        record delete_T1.helper_request.s "$(value request_s)"
        ;;
      rmdir)
        bench run "$CMD" /c rmdir /s /q 'C:\bench\del\x'
        record delete_T1.rmdir.s "$(value process_s)"
        ;;
      rm)
        record delete_T1.rm.s "$(seconds_of rm -rf "$WORK/del/x")"
        ;;
      walk)  # a plain walk by hand on paths: what the helper's handle walk costs on top of one
        bench run "$TREE_TOOL" walkdelete 'C:\bench\del\x'
        record delete_T1.walk.s "$(value process_s)"
        ;;
      threads[14])  # the reference: a plain walk, then DeleteFileW on N threads, in one process
        tool deletethreads "${tool#threads}" 'C:\bench\del\x'
        record "delete_T1.$tool.s" "$(value deletethreads_s)"
        ;;
    esac
    [ ! -e "$WORK/del/x" ] || fail "$tool left the tree behind"
  done
done

# 3b. Cancels: 50 copies of T1, each cancelled at its first progress message.
echo "bench: 50 cancels"
mkdir -p "$WORK/out/cancel"
bench cancels "$HELPER" 'C:\bench\T1' 'C:\bench\out\cancel' 50
for v in $(value cancel_ms); do record cancel.ms "$v"; done
rm -rf "${WORK:?}/out/cancel"

# 4. Start-up: process start to an open pipe, the helper and the trivial program alternating.
echo "bench: start-up, $STARTS starts of each"
bench startup "$STARTS" "$HELPER" "$ECHO"
for v in $(value helper_ms); do record startup.helper.ms "$v"; done
for v in $(value trivial_ms); do record startup.trivial.ms "$v"; done
for v in $(value trivial_shell32_ms); do record startup.trivial_shell32.ms "$v"; done
for v in $(value trivial_shcore_ms); do record startup.trivial_shcore.ms "$v"; done
for run in $(seq "$RUNS"); do  # the helper's own calls before its pipe exists, in one process
  tool startcalls 50
  record startup.platform_calls.ms "$(value startcalls_ms)"
done

# 4b. An install's peak working set, for 5,000 and 50,000 files (T1 and ten times its files).
python3 "$ROOT/bench/make_trees.py" "$WORK/mem50k" --only T1 --files-per-dir 200
for files in 5000 50000; do
  tree=$([ "$files" = 5000 ] && echo 'C:\bench\T1' || echo 'C:\bench\mem50k\T1')
  bench progress "$HELPER" "Install $tree C:\\bench\\out\\mem"
  [ "$(info reply)" = SUCCEEDED ] || fail "install of $files files: $(info reply)"
  record "install_memory.$files.peak_working_set" "$(info peak_working_set)"
  rm -rf "${WORK:?}/out/mem"
done
rm -rf "${WORK:?}/mem50k"

# 5. Memory and handles around 100,000 requests.
for run in $(seq "$MEMORY_RUNS"); do
  echo "bench: memory, run $run of $MEMORY_RUNS ($MEMORY_REQUESTS requests)"
  bench memory "$HELPER" "$MEMORY_REQUESTS" 'C:\bench\mem'
  [ "$(info mismatches)" = 0 ] || fail "memory run: replies varied"
  for when in connect before after; do
    for what in peak_working_set working_set private_bytes pagefile handles listed_handles; do
      record "memory.${when}_$what" "$(info "${when}_$what")"
    done
  done
  if [ "$run" = 1 ]; then grep '^info mix_' <<<"$LAST" | sed 's/^info mix_[0-9]* /  /'; fi
done
record exe.bytes "$(stat -c %s "$BIN/TarnwickPluginInstaller.exe")"
record exe.trivial_bytes "$(stat -c %s "$BIN/echo_server.exe")"

elapsed=$(awk -v s="$started" -v e="$EPOCHREALTIME" 'BEGIN { printf "%.0f", e - s }')
python3 "$ROOT/bench/report.py" "$SAMPLES" "$OUT" \
  --machine "$(nproc) CPUs, $(wine --version), $(uname -r), $RUNS runs (memory: $MEMORY_RUNS), ${elapsed} s"

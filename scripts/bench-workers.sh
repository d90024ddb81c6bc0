#!/usr/bin/env bash
# Times the helper's tree copy of T1 and T2 (the trees of bench.sh) with 0 (the walk's own thread),
# 1, 2, 4 and 8 copy workers, side by side: one build of the helper per count (PI_COPY_WORKERS),
# taking turns in each run. Prints a table of medians, and the peak memory of a copy of T1 and of
# a tree ten times its size (the default count).
#   bash scripts/bench-workers.sh         RUNS=3 by default; COUNTS="0 1 2 4 8"
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
ROOT=$PWD
RUNS=${RUNS:-3}
COUNTS=${COUNTS:-0 1 2 4 8}

bash scripts/build.sh >/dev/null
for n in $COUNTS; do
  dir=$ROOT/build/workers-$n
  configure_build "$dir" -DPI_BUILD_TESTS=OFF -DPI_COPY_WORKERS="$n"
  cmake --build "$dir" --target TarnwickPluginInstaller >/dev/null 2>&1
done

OUT=$ROOT/build/wine/bench-workers
PREFIX=$OUT/wineprefix
mkdir -p "$OUT"
bash scripts/wine-prefix.sh up "$PREFIX"
WORK=$PREFIX/drive_c/bench
cleanup() {
  rm -rf "$WORK"
  bash "$ROOT/scripts/wine-prefix.sh" down "$PREFIX"
}
trap cleanup EXIT
export WINEPREFIX=$PREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
winpath() { printf 'Z:%s' "${1//\//\\}"; }
BENCH=$ROOT/build/wine/bin/pipe_bench.exe

rm -rf "$WORK"
mkdir -p "$WORK/out"
python3 "$ROOT/bench/make_trees.py" "$WORK"
python3 "$ROOT/bench/make_trees.py" "$WORK/big" --only T1 --files-per-dir 200  # 50,000 files
sync
SAMPLES=$OUT/samples.txt
: >"$SAMPLES"

request() {  # request HELPER TEXT: one request to a fresh helper; the output in $LAST
  LAST=$(wine "$BENCH" request "$1" "$2" 2>&1) || { printf '%s\n' "$LAST" >&2; exit 1; }
  LAST=${LAST//$'\r'/}
  grep -q '^info reply SUCCEEDED$' <<<"$LAST" || { printf '%s\n' "$LAST" >&2; exit 1; }
}
value() { awk -v k="$1" '$1 == "sample" && $2 == k { print $3 }' <<<"$LAST"; }

echo "bench-workers: $(nproc) CPUs, $(wine --version), $RUNS runs, counts $COUNTS"
for run in $(seq "$RUNS"); do
  counts=($COUNTS)
  turn=$(((run - 1) % ${#counts[@]}))
  order=("${counts[@]:$turn}" "${counts[@]:0:$turn}")
  for tree in T1 T2; do
    for n in "${order[@]}"; do
      sync
      request "$(winpath "$ROOT/build/workers-$n/bin/TarnwickPluginInstaller.exe")" "Copy C:\\bench\\$tree C:\\bench\\out\\w$n"
      echo "copy_$tree.workers_$n.s $(value process_s)" >>"$SAMPLES"
      diff -r -q "$WORK/$tree" "$WORK/out/w$n" >/dev/null || { echo "the copy with $n workers differs" >&2; exit 1; }
      rm -rf "${WORK:?}/out/w$n"
    done
  done
done

# Peak memory of the default helper over T1 (5,000 files) and a tree of 50,000.
for tree in T1 big\\T1; do
  LAST=$(wine "$BENCH" copymemory "$(winpath "$ROOT/build/wine/bin/TarnwickPluginInstaller.exe")" \
    "C:\\bench\\$tree" 'C:\bench\out\mem' 2>&1) || { printf '%s\n' "$LAST" >&2; exit 1; }
  LAST=${LAST//$'\r'/}
  name=${tree//\\/_}
  for what in peak_working_set peak_pagefile files; do
    echo "memory_$name.$what $(sed -n "s/^info $what //p" <<<"$LAST")" >>"$SAMPLES"
  done
  rm -rf "$WORK/out/mem"
done

python3 - "$SAMPLES" <<'EOF'
import statistics, sys
samples = {}
for line in open(sys.argv[1]):
    k, v = line.split()
    samples.setdefault(k, []).append(float(v))
counts = sorted({int(k.split("workers_")[1].split(".")[0]) for k in samples if "workers_" in k})
print(f"{'workers':>8} {'T1 median s':>12} {'min':>7} {'max':>7} {'T2 median s':>12} {'min':>7} {'max':>7}")
for n in counts:
    row = f"{n:>8}"
    for tree in ("T1", "T2"):
        v = samples[f"copy_{tree}.workers_{n}.s"]
        row += f" {statistics.median(v):12.3f} {min(v):7.3f} {max(v):7.3f}"
    print(row)
for name in ("T1", "big_T1"):
    files = int(samples[f"memory_{name}.files"][0])
    ws = samples[f"memory_{name}.peak_working_set"][0]
    pf = samples[f"memory_{name}.peak_pagefile"][0]
    print(f"copy of {files:,} files: peak working set {ws / 1024:,.0f} KiB, peak pagefile usage {pf / 1024:,.0f} KiB")
EOF

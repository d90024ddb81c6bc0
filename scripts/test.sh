#!/usr/bin/env bash
# Builds everything, runs the static analysis, and runs every test under Wine. Exits non-zero when
# the analysis finds anything or any test fails. The analysis runs beside the tests: they spend
# most of their time waiting on Wine, it on the processors.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
lint_log=$(mktemp)
trap 'rm -f "$lint_log"' EXIT
bash scripts/lint.sh >"$lint_log" 2>&1 &
lint=$!
tests=0
ctest --preset wine -j "$(nproc)" || tests=$?
linted=0
wait "$lint" || linted=$?
cat "$lint_log"
[ "$linted" -eq 0 ] || echo "test.sh: the static analysis failed" >&2
[ "$tests" -eq 0 ] || echo "test.sh: tests failed" >&2
[ "$linted" -eq 0 ] && [ "$tests" -eq 0 ]

#!/usr/bin/env bash
# Builds everything, runs the static analysis, and runs every test under Wine. Exits non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
bash scripts/lint.sh
ctest --preset wine -j "$(nproc)"

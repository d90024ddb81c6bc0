#!/usr/bin/env bash
# Installs what is missing, then configures and builds the Wine preset.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset wine >/dev/null
cmake --build --preset wine

#!/usr/bin/env bash
# Installs what the build needs, builds, and runs the whole test suite; non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh

jobs=$(nproc)
presets=(debug)
if [[ "${HALYARD_SKIP_ASAN:-0}" != 1 ]]; then
    presets+=(asan)
fi

for preset in "${presets[@]}"; do
    echo "== ${preset}: configure and build"
    cmake --preset "${preset}" >/dev/null
    cmake --build --preset "${preset}" -j "${jobs}"
    echo "== ${preset}: tests"
    ctest --preset "${preset}" -j "${jobs}" --timeout 900
done

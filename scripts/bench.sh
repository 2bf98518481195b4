#!/usr/bin/env bash
# Builds the release preset and runs every benchmark; prints each figure as "ratio NAME VALUE"
# (measured against its limit in the same run) or "figure NAME VALUE" (an absolute value).
# Each benchmark executable prints its own lines; add a benchmark by adding bench/<area>/.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${HALYARD_BENCH_JOBS:-6}
cmake --preset release >/dev/null
cmake --build --preset release -j "${jobs}" >/dev/null

status=0
for exe in build/release/bench/*/*_bench; do
    [[ -x "${exe}" ]] || continue
    log="build/release/$(basename "${exe}").log"
    if ! "${exe}" "$@" >"${log}" 2>&1; then
        echo "failed ${exe} (see ${log})" >&2
        status=1
    fi
    grep -E '^(ratio|figure) ' "${log}" || true
done
exit "${status}"

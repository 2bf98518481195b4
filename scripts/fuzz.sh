#!/usr/bin/env bash
# Builds the libFuzzer targets (the `fuzz` preset, clang 14) and runs each for SECONDS seconds;
# non-zero when any target reports a crash, leak, timeout, out-of-memory or sanitizer error.
#
#   scripts/fuzz.sh SECONDS [TARGET...]
#
# HALYARD_FUZZ_JOBS   targets run at once (default 1); each is one process.
# HALYARD_FUZZ_BUILD_JOBS  compile jobs (default 4: each generated-schema source needs ~1 GB).
# The corpus grows in build/fuzz/fuzz/corpus/<target> (seeded from fuzz/<folder>/corpus); a crash
# leaves its input in build/fuzz/fuzz/artifacts/<target>/ and the report in .../logs/<target>.log.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $# -lt 1 || ! "$1" =~ ^[0-9]+$ ]]; then
    echo "usage: $0 SECONDS [TARGET...]" >&2
    exit 2
fi
seconds=$1
shift

HALYARD_FUZZ_DEPS=1 bash scripts/setup-deps.sh

build_jobs=${HALYARD_FUZZ_BUILD_JOBS:-4}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${build_jobs}"

out=build/fuzz/fuzz
bin=${out}/bin
if [[ $# -gt 0 ]]; then
    targets=("$@")
else
    mapfile -t targets < <(find "${bin}" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x -printf '%f\n' | sort)
fi
if ((${#targets[@]} == 0)); then
    echo "fuzz: no targets in ${bin}" >&2
    exit 1
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

run_target() {
    local target=$1 folder=${1#fuzz_}
    local corpus=${out}/corpus/${target} artifacts=${out}/artifacts/${target}/ log=${out}/logs/${target}.log
    mkdir -p "${corpus}" "${artifacts}" "$(dirname "${log}")"
    if [[ -d fuzz/${folder}/corpus ]]; then
        cp -n fuzz/"${folder}"/corpus/* "${corpus}/" 2>/dev/null || true
    fi
    local args=(-max_total_time="${seconds}" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1
                -artifact_prefix="${artifacts}")
    # A dictionary: the folder's own, or the one a target writes when asked (the TL numbers).
    local dict=${out}/dicts/${target}.dict
    mkdir -p "$(dirname "${dict}")"
    rm -f "${dict}"
    if [[ -f fuzz/${folder}/${folder}.dict ]]; then
        cp fuzz/"${folder}"/"${folder}".dict "${dict}"
    else
        HALYARD_FUZZ_WRITE_DICT="${dict}" "${bin}/${target}" -runs=0 >/dev/null 2>&1 || true
    fi
    [[ -s ${dict} ]] && args+=(-dict="${dict}")
    "${bin}/${target}" "${args[@]}" "${corpus}" >"${log}" 2>&1
}

report() {
    local target=$1 status=$2 log=${out}/logs/$1.log
    local execs rate
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "${log}" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "${log}" | tail -1)
    if [[ ${status} -eq 0 ]]; then
        printf '%-24s ok      %10s exec/s %14s executions\n' "${target}" "${rate:-?}" "${execs:-?}"
    else
        printf '%-24s FAILED  %10s exec/s %14s executions (status %s, see %s)\n' "${target}" "${rate:-?}" \
            "${execs:-?}" "${status}" "${log}"
        grep -m 3 -E 'ERROR: |runtime error|fuzz check failed|Test unit written' "${log}" | sed 's/^/    /' || true
    fi
}

parallel=${HALYARD_FUZZ_JOBS:-1}
echo "== fuzz: ${#targets[@]} targets, ${seconds} s each, ${parallel} at a time"
failed=0
declare -A pids=()
pending=("${targets[@]}")
while ((${#pending[@]} > 0 || ${#pids[@]} > 0)); do
    while ((${#pending[@]} > 0 && ${#pids[@]} < parallel)); do
        target=${pending[0]}
        pending=("${pending[@]:1}")
        if [[ ! -x ${bin}/${target} ]]; then
            echo "fuzz: no target ${target}" >&2
            failed=1
            continue
        fi
        run_target "${target}" &
        pids[${target}]=$!
    done
    ((${#pids[@]} == 0)) && break
    wait -n || true
    for target in "${!pids[@]}"; do
        if ! kill -0 "${pids[${target}]}" 2>/dev/null; then
            status=0
            wait "${pids[${target}]}" || status=$?
            report "${target}" "${status}"
            ((status != 0)) && failed=1
            unset "pids[${target}]"
        fi
    done
done
exit "${failed}"

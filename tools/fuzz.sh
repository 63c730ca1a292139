#!/usr/bin/env bash
# Builds the fuzz targets and runs each one for SECONDS on a copy of its seed
# corpus, one target after the other. Fails on the first crash, hang, leak or
# sanitizer report, leaving the input that caused it under
# build-fuzz/artifacts/TARGET/. Prints each target's executions, executions a
# second, corpus entries added and peak memory; the whole log of each run is
# kept in build-fuzz/logs/TARGET.log.
#
# Usage: tools/fuzz.sh [--build DIR] [--parallel N] SECONDS [TARGET...]
#        tools/fuzz.sh [--build DIR] [--parallel N] --campaign [TARGET...]
#
# --campaign is the long run whose figures go into fuzz/RESULTS.md: 30 minutes
# per target (two hours for all four, plus the build), with the corpus each
# run grows kept under build-fuzz/campaign/TARGET/ for the next campaign to
# start from. CI runs the short form (.ci/run: one minute per target).
# --build takes the fuzz targets of a build made with -DWJPACK_FUZZ=ON instead
# of making build-fuzz (CI uses the sanitized test build, which has them);
# --parallel runs that many targets at a time (their figures are then those
# of targets that share the machine).
set -euo pipefail

cd "$(dirname "$0")/.."

usage() {
    sed -n 's/^# Usage: /Usage: /p; s/^#        /       /p' "$0" | head -2 >&2
    exit 2
}

build=""
parallel=1
while [ $# -ge 2 ]; do
    case $1 in
        --build) build=$2 ;;
        --parallel) parallel=$2 ;;
        *) break ;;
    esac
    shift 2
done

campaign=false
if [ $# -ge 1 ] && [ "$1" = --campaign ]; then
    campaign=true
    seconds=1800
    shift
elif [ $# -ge 1 ] && [[ $1 =~ ^[0-9]+$ ]]; then
    seconds=$1
    shift
else
    usage
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for src in fuzz/fuzz_*.cpp; do
        targets+=("$(basename "$src" .cpp)")
    done
fi

if [ -z "$build" ]; then
    build=build-fuzz
    tools/setup.sh "$build" -DWJPACK_FUZZ=ON -DWJPACK_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
else
    build_targets=()
    for target in "${targets[@]}"; do
        build_targets+=(--target "$target")
    done
    cmake --build "$build" --parallel "$(nproc)" "${build_targets[@]}"
fi

# Longest input per target: a savegame of a few KiB exercises every section,
# and two nested frames of that size stay far below the memory limits (the
# container target skips inner frames whose content would pass 256 KiB).
max_len() {
    case $1 in
        fuzz_savegame) echo 8192 ;;
        fuzz_container) echo 8192 ;;
        *) echo 4096 ;;
    esac
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p build-fuzz/logs

stat_of() {
    sed -n "s/^stat::$1: *//p" "$2"
}

# Runs one target; its figures go into build-fuzz/logs/TARGET.figures.
run_target() {
    local target=$1 corpus
    if $campaign; then
        corpus=build-fuzz/campaign/$target
    else
        corpus=$work/$target
    fi
    mkdir -p "$corpus" "build-fuzz/artifacts/$target"
    if [ -d "fuzz/corpus/$target" ]; then
        cp -r "fuzz/corpus/$target/." "$corpus/"
    fi
    local options=(-max_total_time="$seconds" -max_len="$(max_len "$target")" -timeout=10
             -rss_limit_mb=2048 -malloc_limit_mb=1024 -print_final_stats=1
             -artifact_prefix="build-fuzz/artifacts/$target/")
    case $target in
        fuzz_parser | fuzz_writer) options+=(-dict=fuzz/text.dict) ;;
    esac
    echo "== $target: $seconds s"
    local log=build-fuzz/logs/$target.log
    if ! "$build/$target" "${options[@]}" "$corpus" >"$log" 2>&1; then
        tail -n 60 "$log"
        echo "FAILED: $target found a fault; the input is in build-fuzz/artifacts/$target/" >&2
        return 1
    fi
    printf '%12s %8s %8s %8s' "$(stat_of number_of_executed_units "$log")" \
        "$(stat_of average_exec_per_sec "$log")" "$(stat_of new_units_added "$log")" \
        "$(stat_of peak_rss_mb "$log")" >"build-fuzz/logs/$target.figures"
}

running=()
failed=0
for target in "${targets[@]}"; do
    if [ ${#running[@]} -ge "$parallel" ]; then
        wait "${running[0]}" || failed=1
        running=("${running[@]:1}")
    fi
    run_target "$target" &
    running+=($!)
done
for pid in "${running[@]}"; do
    wait "$pid" || failed=1
done
[ "$failed" -eq 0 ] || exit 1

echo "== figures"
printf '%-16s %12s %8s %8s %8s\n' target executions "execs/s" "added" "RSS MB"
for target in "${targets[@]}"; do
    printf '%-16s %s\n' "$target" "$(cat "build-fuzz/logs/$target.figures")"
done

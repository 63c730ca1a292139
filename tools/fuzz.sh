#!/usr/bin/env bash
# Builds the fuzz targets and runs each one for SECONDS on a copy of its seed
# corpus. Fails on the first crash, hang, leak or sanitizer report, leaving the
# input that caused it under build-fuzz/artifacts/TARGET/.
# Usage: tools/fuzz.sh SECONDS [TARGET...]
set -euo pipefail

cd "$(dirname "$0")/.."

if [ $# -lt 1 ] || ! [[ $1 =~ ^[0-9]+$ ]]; then
    echo "Usage: $0 SECONDS [TARGET...]" >&2
    exit 2
fi
seconds=$1
shift

tools/setup.sh build-fuzz -DWJPACK_FUZZ=ON -DWJPACK_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for src in fuzz/fuzz_*.cpp; do
        targets+=("$(basename "$src" .cpp)")
    done
fi

# Longest input per target: a savegame of a few KiB exercises every section,
# and two nested frames of that size stay far below the memory limits even
# though each decoding pass reserves its input's size plus 128 MiB.
max_len() {
    case $1 in
        fuzz_savegame) echo 8192 ;;
        fuzz_container) echo 8192 ;;
        *) echo 4096 ;;
    esac
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

declare -A executions
for target in "${targets[@]}"; do
    corpus=$work/$target
    mkdir -p "$corpus" "build-fuzz/artifacts/$target"
    if [ -d "fuzz/corpus/$target" ]; then
        cp -r "fuzz/corpus/$target/." "$corpus/"
    fi
    options=(-max_total_time="$seconds" -max_len="$(max_len "$target")" -timeout=10
             -rss_limit_mb=2048 -malloc_limit_mb=1024 -print_final_stats=1
             -artifact_prefix="build-fuzz/artifacts/$target/")
    case $target in
        fuzz_parser | fuzz_writer) options+=(-dict=fuzz/text.dict) ;;
    esac
    echo "== $target: $seconds s"
    log=$work/$target.log
    if ! "build-fuzz/$target" "${options[@]}" "$corpus" >"$log" 2>&1; then
        tail -n 60 "$log"
        echo "FAILED: $target found a fault; the input is in build-fuzz/artifacts/$target/" >&2
        exit 1
    fi
    executions[$target]=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
done

echo "== executions"
for target in "${targets[@]}"; do
    printf '%-16s %s\n' "$target" "${executions[$target]}"
done

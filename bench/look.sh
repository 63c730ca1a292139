#!/usr/bin/env bash
# A look at a large savegame: how long -l takes, which reads only as much of
# it as its header needs, and -t, which decodes and walks all of it, beside
# extracting it. The savegame is made by the fixture tool (default 4400 MiB
# uncompressed, past 4 GiB). Figures (medians of the rounds, wall seconds and
# peak RSS) go to bench/results/look.md.
#
# Usage: bench/look.sh [--size-mib N] [--runs N] [--build-dir DIR]
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
size_mib=4400
runs=5
build_dir=$repo/build-bench
while [ $# -gt 0 ]; do
    case $1 in
        --size-mib) size_mib=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        --build-dir) build_dir=$2; shift 2 ;;
        *) sed -n 's/^# Usage: //p' "$0" >&2; exit 1 ;;
    esac
done
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time" >&2; exit 1; }

cmake -S "$repo" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" --target wjpack wjfixture_tool --parallel "$(nproc)" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build_dir/wjfixture" realistic "$size_mib" "$work/big.sav" >/dev/null

# One job's rounds: "median wall s, median peak RSS MiB".
measure() {
    local walls=() rss=()
    for _ in $(seq "$runs"); do
        /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>&1 || true
        read -r wall kib <"$work/time"
        walls+=("$wall")
        rss+=("$((kib / 1024))")
    done
    printf '%s %s\n' "$(printf '%s\n' "${walls[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")" \
        "$(printf '%s\n' "${rss[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")"
}

cd "$work"
read -r list_s list_mib < <(measure "$build_dir/wjpack" -l big.sav)
read -r json_s json_mib < <(measure "$build_dir/wjpack" -l --json big.sav)
read -r test_s test_mib < <(measure "$build_dir/wjpack" -t big.sav)
read -r x_s x_mib < <(measure sh -c "rm -rf big big.*[0-9]; '$build_dir/wjpack' -v -x big.sav")

mkdir -p "$repo/bench/results"
{
    echo "# A look at a ${size_mib} MiB savegame ($(stat -c %s big.sav) bytes compressed), tool $(git -C "$repo" rev-parse --short HEAD)"
    echo
    echo "- machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); medians of $runs rounds"
    echo
    echo "| job | wall s | peak RSS MiB |"
    echo "|---|---:|---:|"
    echo "| wjpack -l | $list_s | $list_mib |"
    echo "| wjpack -l --json | $json_s | $json_mib |"
    echo "| wjpack -t | $test_s | $test_mib |"
    echo "| wjpack -v -x (for comparison) | $x_s | $x_mib |"
} | tee "$repo/bench/results/look.md"

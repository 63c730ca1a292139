#!/usr/bin/env bash
# Side-by-side benchmark of wjpack against the same work done by the lz4 tool,
# with a plain copy of the uncompressed savegame as the floor.
#
#   x     wjpack -x save.sav, in a fresh directory each run; the fixture frames
#         it as liblz4 does by default (64 KiB linked blocks), as the game does
#   lz4d  lz4 -d -c save.sav | lz4 -d -c > out       (the same two decodes)
#   c     wjpack -c save, on the directory of the same round's extraction
#   c2    wjpack -c save again, over the first packing's uncompressed.tmp and
#         new savegame, as when a player packs an edited directory once more
#   lz4c  lz4 -1 -B5 -BI -c in | lz4 -1 -B5 -BI -c > out   (the same two encodes)
#   xp    wjpack -x of the savegame as packing writes it (independent blocks,
#         which extraction decodes side by side), and lz4dp the lz4 pipeline
#         decoding that file
#   lz4d10, lz4c10, lz4dp10  the same pipelines with the newest lz4 tool,
#         given by path with --lz4-new (1.10 compresses on every core; build
#         it with ../shared/peers/build-lz4.sh DIR, outside the repository)
#   xw, cw  wjpack.exe -x and -c under wine, with --wine EXE (the prefix is
#         the Windows build's own, EXE's directory/wineprefix); xwb, cwb the
#         same for --wine-baseline EXE, another Windows build, in that prefix
#
# lz4 1.9.4 reads -B5 as block size id 5 (256 KiB), -BI as independent blocks,
# and adds the content checksum by default: its frames begin with the same
# descriptor as wjpack's, 04 22 4D 18 64 50 08 (the script checks this).
#   s     wjpack -s header.money=1 save.sav, one field set without a folder:
#         decoded, changed and encoded again in one pass (against c: the
#         same savegame's packing); sp the same for packed.sav
#   d     wjpack -d save.sav packed.sav, the two forms of one savegame
#         compared whole, and t2 wjpack -t of both, which d is held against
#   cp    cp uncompressed copy
#   xb, cb  wjpack -x and -c of the build given with --baseline REV, for an A/B
#           run of two builds of the tool (same inputs, same rounds)
#
# Each round runs the five jobs one after the other, so that background noise
# spreads over all of them; round 0 is a warm-up and is not counted (page
# caches cannot be dropped without root rights over the host, so every job
# runs with its input already cached). Figures are medians over the rounds.
#
# Memory state: a virtual machine with free page reporting (virtio_balloon)
# gives memory that stayed free for about 2 s back to its host, and the next
# first touch of such a page costs a fault in the host: up to 15 times the
# cost of a page the guest still holds. Jobs that need much fresh memory are
# then slow for a reason that lies outside them. Every job therefore runs in
# two states, each measured and reported on its own:
#   warm  just after touching and releasing 6 times the savegame's size in
#         memory (bench/touch_memory.cpp), as on a machine in use;
#   cold  after --settle seconds (default 4) of rest, when the VM has given
#         its free memory back.
# --memory warm or --memory cold runs one of them only.
# --taskset CPUS holds every process of every job to those cores (taskset
# -c CPUS); the results file is named after them.
# Pipelines: user and system time are summed over both processes, and peak
# RSS is the sum of both processes' peaks, since they run at the same time.
#
# Results go to bench/results/results-SIZE.md and raw-SIZE.tsv; the work
# directory with the big files is removed unless --keep is given. --profile
# adds one more extraction and packing under `perf record` and puts the
# hottest symbols into the results file.
#
# Usage: bench/run.sh [--size-mib N] [--runs N] [--memory warm|cold|both] [--settle S] [--baseline REV] [--lz4-new PATH] [--taskset CPUS] [--wine EXE] [--wine-baseline EXE] [--build-dir DIR] [--work-dir DIR] [--keep] [--profile]
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
size_mib=512
runs=3
build_dir=$repo/build-bench
work_dir=
keep=false
profile=false
memory=both
settle=4
baseline=
baseline_rev=
lz4_new=
cpus=
wine_exe=
wine_base=

usage() {
    sed -n 's/^# Usage: //p' "$0"
    exit "${1:-0}"
}

parse_args() {
    while [ $# -gt 0 ]; do
        case $1 in
            --size-mib) size_mib=$2; shift 2 ;;
            --runs) runs=$2; shift 2 ;;
            --memory) memory=$2; shift 2 ;;
            --settle) settle=$2; shift 2 ;;
            --baseline) baseline=$2; shift 2 ;;
            --lz4-new) lz4_new=$(realpath "$2"); shift 2 ;;
            --taskset) cpus=$2; shift 2 ;;
            --wine) wine_exe=$(realpath "$2"); shift 2 ;;
            --wine-baseline) wine_base=$(realpath "$2"); shift 2 ;;
            --build-dir) build_dir=$2; shift 2 ;;
            --work-dir) work_dir=$2; shift 2 ;;
            --keep) keep=true; shift ;;
            --profile) profile=true; shift ;;
            -h|--help) usage 0 ;;
            *) echo "unknown argument: $1" >&2; usage 1 >&2 ;;
        esac
    done
    [[ $size_mib =~ ^[1-9][0-9]*$ && $runs =~ ^[1-9][0-9]*$ && $settle =~ ^[0-9]+$ ]] || usage 1 >&2
    case $memory in
        warm|cold) states=$memory ;;
        both) states="warm cold" ;;
        *) usage 1 >&2 ;;
    esac
    results_dir=$repo/bench/results
    work_dir=${work_dir:-$results_dir/work-${size_mib}MiB}
    jobs="x lz4d xp lz4dp c c2 lz4c s sp d t2 cp"
    [ -z "$lz4_new" ] || jobs="$jobs lz4d10 lz4dp10 lz4c10"
    [ -z "$wine_exe" ] || jobs="$jobs xw cw"
    [ -z "$wine_base" ] || [ -n "$wine_exe" ] || { echo "--wine-baseline needs --wine" >&2; exit 1; }
    [ -z "$wine_base" ] || jobs="$jobs xwb cwb"
    pin=()
    [ -z "$cpus" ] || pin=(taskset -c "$cpus")
    # Six times the savegame, as much as a run keeps in the page cache, but
    # never more than half of the machine's memory.
    local half_mib=$(($(sed -n 's/^MemTotal: *\([0-9]*\) kB/\1/p' /proc/meminfo) / 2048))
    touch_mib=$((size_mib * 6 < half_mib ? size_mib * 6 : half_mib))
    [ -z "$baseline" ] || jobs="$jobs xb cb"
}

# /usr/bin/time (Debian package "time") gives the peak RSS and page faults.
ensure_tools() {
    "$repo/tools/install-missing.sh" time lz4 cmake
}

build_tools() {
    cmake -S "$repo" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build_dir" --target wjpack wjfixture_tool --parallel "$(nproc)" >/dev/null
    wjpack=$build_dir/wjpack
    touch_memory=$build_dir/touch_memory
    "${CXX:-c++}" -O2 -o "$touch_memory" "$repo/bench/touch_memory.cpp"
    [ -z "$baseline" ] || build_baseline
}

# The tool as it was at $baseline, built from a checkout of its own.
build_baseline() {
    local tree=$build_dir/baseline-src
    rm -rf "$tree"
    git -C "$repo" worktree prune
    git -C "$repo" worktree add --detach "$tree" "$baseline" >/dev/null 2>&1
    cmake -S "$tree" -B "$build_dir/baseline" -DCMAKE_BUILD_TYPE=Release -DWJPACK_TESTS=OFF >/dev/null
    cmake --build "$build_dir/baseline" --target wjpack --parallel "$(nproc)" >/dev/null
    wjpack_base=$build_dir/baseline/wjpack
    baseline_rev=$(git -C "$tree" rev-parse --short HEAD)
    git -C "$repo" worktree remove --force "$tree"
}

# The savegame, its uncompressed bytes as the lz4 tool decodes them, and the
# compression ratio of one encode with the settings used below.
generate() {
    rm -rf "$work_dir"
    mkdir -p "$work_dir"
    cd "$work_dir"
    echo "Generating a ${size_mib} MiB savegame"
    "$build_dir/wjfixture" realistic "$size_mib" save.sav >/dev/null
    lz4 -q -d -c save.sav | lz4 -q -d -c > reference.data
    uncompressed_bytes=$(stat -c %s reference.data)
    compressed_bytes=$(stat -c %s save.sav)
    inner_bytes=$(lz4 -q -1 -B5 -BI -c reference.data | wc -c)
    # The savegame as packing writes it: the lz4 tool makes the same bytes
    # (verify checks this on the packed savegames).
    lz4 -q -1 -B5 -BI -c reference.data | lz4 -q -1 -B5 -BI -c > packed.sav
}

# Starts one process of a job under /usr/bin/time, its figures going to $times/$1.
timed() {
    local tag=$1
    shift
    /usr/bin/time -o "$times/$tag" -f '%U %S %M %F %R' ${pin[@]+"${pin[@]}"} "$@"
}

# Brings memory into state $1 (see the top of this file).
settle_memory() {
    case $1 in
        warm) "$touch_memory" "$touch_mib" ;;
        cold) sleep "$settle" ;;
    esac
}

# Runs the job once in memory state $3 (run_$1, whose processes start through
# `timed`) and appends one line to $raw: state, job, round, wall, user, sys,
# rss sum, rss max, major faults, minor faults. User, sys and faults are summed
# over the processes; wall time covers the whole job.
measure() {
    local job=$1 round=$2 state=$3 start end
    times=$(mktemp -d)
    sync
    settle_memory "$state"
    start=$(date +%s%N)
    if ! "run_$job"; then
        echo "job $job failed in round $round" >&2
        cat "$times"/* >&2
        exit 1
    fi
    end=$(date +%s%N)
    cat "$times"/* | awk -v job="$job" -v round="$round" -v state="$state" -v wall=$(((end - start) / 1000)) '
        { user += $1; sys += $2; rss += $3; if ($3 > rssmax) rssmax = $3; major += $4; minor += $5 }
        END { printf "%s\t%s\t%d\t%.3f\t%.2f\t%.2f\t%.1f\t%.1f\t%d\t%d\n",
              state, job, round, wall / 1e6, user, sys, rss / 1024, rssmax / 1024, major, minor }' >> "$raw"
    rm -rf "$times"
}

# Each job's inputs are in place before it starts; the clean-up of the last
# run's outputs happens here, outside the timed part.

# A fresh directory $1 with a link to the savegame $2, for an extraction.
fresh_extraction() {
    rm -rf "$1"
    mkdir "$1"
    ln "$2" "$1/save.sav"
}
# A packing works on the directory of the last extraction, $1, moved aside
# to $2 so that the next extraction starts fresh.
moved_extraction() {
    rm -rf "$2"
    mv "$1" "$2"
    rm -f "$2/save_new.sav" "$2/save/uncompressed.tmp"
}
# The tool given by the rest of the arguments, extracting or packing in $1.
extract_in() { local dir=$1; shift; (cd "$dir" && "$@" -x save.sav > "../$dir.log"); }
pack_in() { local dir=$1; shift; (cd "$dir" && "$@" -c save > "../$dir.log"); }

# Under wine, in the Windows build's own prefix; its server is started once,
# before the rounds, so that no job pays for it.
wine_env() { "$repo/tools/wine-env.sh" "$(dirname "$wine_exe")/wineprefix" "$@"; }
wine_run() { timed wine "$repo/tools/wine-env.sh" "$(dirname "$wine_exe")/wineprefix" wine "$@"; }
start_wine() {
    wine_env wineserver -p
    wine_env wine "$wine_exe" -h > /dev/null
}
stop_wine() { wine_env wineserver -k || true; }

prepare_x() { fresh_extraction x-run save.sav; }
run_x() { extract_in x-run timed wjpack "$wjpack"; }
prepare_c() { moved_extraction x-run c-run; }
run_c() { pack_in c-run timed wjpack "$wjpack"; }
prepare_c2() { :; }
run_c2() { pack_in c-run timed wjpack "$wjpack"; }
prepare_xp() { fresh_extraction xp-run packed.sav; }
run_xp() { extract_in xp-run timed wjpack "$wjpack"; }
prepare_xb() { fresh_extraction xb-run save.sav; }
run_xb() { extract_in xb-run timed wjpack "$wjpack_base"; }
prepare_cb() { moved_extraction xb-run cb-run; }
run_cb() { pack_in cb-run timed wjpack "$wjpack_base"; }
prepare_xw() { fresh_extraction xw-run save.sav; }
run_xw() { extract_in xw-run wine_run "$wine_exe"; }
prepare_cw() { moved_extraction xw-run cw-run; }
run_cw() { pack_in cw-run wine_run "$wine_exe"; }
prepare_xwb() { fresh_extraction xwb-run save.sav; }
run_xwb() { extract_in xwb-run wine_run "$wine_base"; }
prepare_cwb() { moved_extraction xwb-run cwb-run; }
run_cwb() { pack_in cwb-run wine_run "$wine_base"; }

prepare_s() { fresh_extraction s-run save.sav; }
run_s() { (cd s-run && timed wjpack "$wjpack" -s header.money=1 save.sav > ../s-run.log); }
prepare_sp() { fresh_extraction sp-run packed.sav; }
run_sp() { (cd sp-run && timed wjpack "$wjpack" -s header.money=1 save.sav > ../sp-run.log); }
# -d says 0 for savegames alike: anything else fails the job.
prepare_d() { :; }
run_d() { timed wjpack "$wjpack" -d save.sav packed.sav > d.log; }
prepare_t2() { :; }
run_t2() { timed wjpack "$wjpack" -t save.sav packed.sav > t2.log; }

prepare_lz4d() { rm -f lz4d.out; }
run_lz4d() { timed lz4a lz4 -q -d -c save.sav | timed lz4b lz4 -q -d -c > lz4d.out; }
prepare_lz4dp() { rm -f lz4dp.out; }
run_lz4dp() { timed lz4a lz4 -q -d -c packed.sav | timed lz4b lz4 -q -d -c > lz4dp.out; }
prepare_lz4d10() { rm -f lz4d10.out; }
run_lz4d10() { timed lz4a "$lz4_new" -q -d -c save.sav | timed lz4b "$lz4_new" -q -d -c > lz4d10.out; }
prepare_lz4dp10() { rm -f lz4dp10.out; }
run_lz4dp10() { timed lz4a "$lz4_new" -q -d -c packed.sav | timed lz4b "$lz4_new" -q -d -c > lz4dp10.out; }
prepare_lz4c10() { rm -f lz4c10.out; }
run_lz4c10() {
    timed lz4a "$lz4_new" -q -1 -B5 -BI -c reference.data | timed lz4b "$lz4_new" -q -1 -B5 -BI -c > lz4c10.out
}

prepare_lz4c() { rm -f lz4c.out; }
run_lz4c() {
    timed lz4a lz4 -q -1 -B5 -BI -c reference.data | timed lz4b lz4 -q -1 -B5 -BI -c > lz4c.out
}

prepare_cp() { rm -f cp.out; }
run_cp() { timed cp cp reference.data cp.out; }

run_rounds() {
    raw=$work_dir/raw.tsv
    printf 'state\tjob\tround\twall_s\tuser_s\tsys_s\trss_sum_mib\trss_max_mib\tmajor_faults\tminor_faults\n' > "$raw"
    local round job state
    for ((round = 0; round <= runs; round++)); do
        echo "Round $round of $runs$([ $round -eq 0 ] && echo ' (warm-up)')"
        for state in $states; do
            for job in $jobs; do
                "prepare_$job"
                measure "$job" "$round" "$state"
            done
        done
    done
}

# The benchmark only means something if both tools did the whole job.
verify() {
    cmp -s c-run/save/uncompressed.data reference.data || { echo "wjpack -x: uncompressed.data differs" >&2; exit 1; }
    cmp -s lz4d.out reference.data || { echo "lz4 -d pipeline: output differs" >&2; exit 1; }
    cmp -s xp-run/save/uncompressed.data reference.data ||
        { echo "wjpack -x of the packed savegame: uncompressed.data differs" >&2; exit 1; }
    if [ -n "$lz4_new" ]; then
        cmp -s lz4d10.out reference.data || { echo "newest lz4 -d pipeline: output differs" >&2; exit 1; }
        cmp -s lz4c10.out c-run/save_new.sav || { echo "wjpack -c and the newest lz4 pipeline differ" >&2; exit 1; }
    fi
    if [ -n "$wine_exe" ]; then
        cmp -s cw-run/save_new.sav c-run/save_new.sav || { echo "wjpack.exe -c packs differently" >&2; exit 1; }
    fi
    if [ -n "$baseline" ]; then
        cmp -s cb-run/save_new.sav c-run/save_new.sav || { echo "the two builds pack differently" >&2; exit 1; }
    fi
    lz4 -q -d -c c-run/save_new.sav | lz4 -q -d -c | cmp -s - reference.data ||
        { echo "wjpack -c: new savegame does not decode to the original" >&2; exit 1; }
    # -s changed the one field it was given, and nothing else, and left
    # nothing but the new savegame beside the savegame.
    local set
    for set in s-run sp-run; do
        [ "$(ls -A $set | wc -l)" = 2 ] || { echo "wjpack -s in $set: more than the new savegame written" >&2; exit 1; }
        "$wjpack" -d save.sav $set/save_new.sav > $set.diff || true
        [ "$(grep -c -- ' -> ' $set.diff)" = 1 ] && grep -q '^header.money: .* -> 1$' $set.diff ||
            { echo "wjpack -s in $set: the new savegame differs in more than the field set" >&2; exit 1; }
    done
    lz4 -q -d -c lz4c.out | lz4 -q -d -c | cmp -s - reference.data ||
        { echo "lz4 -c pipeline: output does not decode to the original" >&2; exit 1; }
    # Both sides must write frames with the same settings.
    wjpack_descriptor=$(head -c 7 c-run/save_new.sav | od -An -tx1 | tr -d ' \n')
    lz4_descriptor=$(head -c 7 lz4c.out | od -An -tx1 | tr -d ' \n')
    identical=$(cmp -s c-run/save_new.sav lz4c.out && echo "byte for byte the same" || echo "different bytes")
    wjpack_out_bytes=$(stat -c %s c-run/save_new.sav)
    lz4_out_bytes=$(stat -c %s lz4c.out)
}

# Median of column $3 over the counted rounds of job $2 in memory state $1,
# printed with format $4.
median() {
    awk -F'\t' -v state="$1" -v job="$2" -v col="$3" '$1 == state && $2 == job && $3 > 0 { print $col }' "$raw" |
        sort -g | awk -v fmt="$4" '{ v[NR] = $1 }
            END { printf fmt, NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

ratio() { awk -v a="$1" -v b="$2" -v fmt="${3:-%.2f}" 'BEGIN { if (b > 0) printf fmt, a / b; else print "-" }'; }

# The two tables of one memory state, $1.
report_state() {
    local state=$1 job
    local -A w u s r f
    for job in $jobs; do
        w[$job]=$(median "$state" "$job" 4 %.3f); u[$job]=$(median "$state" "$job" 5 %.2f)
        s[$job]=$(median "$state" "$job" 6 %.2f); r[$job]=$(median "$state" "$job" 7 %.1f)
        f[$job]=$(median "$state" "$job" 10 %.0f)
    done
    local mib=$((uncompressed_bytes / 1048576))
    # user + sys of a job, from the medians above
    cpu() { awk -v a="${u[$1]}" -v b="${s[$1]}" 'BEGIN { print a + b }'; }
    echo
    echo "## Memory $state"
    echo
    echo "| job | wall s | user s | sys s | peak RSS MiB | minor faults | MiB/s |"
    echo "|---|---:|---:|---:|---:|---:|---:|"
    for job in $jobs; do
        echo "| ${label[$job]} | ${w[$job]} | ${u[$job]} | ${s[$job]} | ${r[$job]} | ${f[$job]} | $(ratio "$mib" "${w[$job]}" %.0f) |"
    done
    echo
    echo "| ratio | wall | user+sys | peak RSS |"
    echo "|---|---:|---:|---:|"
    echo "| ${label[x]} / ${label[lz4d]} | $(ratio "${w[x]}" "${w[lz4d]}") | $(ratio "$(cpu x)" "$(cpu lz4d)") | $(ratio "${r[x]}" "${r[lz4d]}") |"
    echo "| ${label[c]} / ${label[lz4c]} | $(ratio "${w[c]}" "${w[lz4c]}") | $(ratio "$(cpu c)" "$(cpu lz4c)") | $(ratio "${r[c]}" "${r[lz4c]}") |"
    echo "| ${label[c2]} / ${label[lz4c]} | $(ratio "${w[c2]}" "${w[lz4c]}") | $(ratio "$(cpu c2)" "$(cpu lz4c)") | $(ratio "${r[c2]}" "${r[lz4c]}") |"
    echo "| ${label[xp]} / ${label[lz4dp]} | $(ratio "${w[xp]}" "${w[lz4dp]}") | $(ratio "$(cpu xp)" "$(cpu lz4dp)") | $(ratio "${r[xp]}" "${r[lz4dp]}") |"
    if [ -n "$lz4_new" ]; then
        echo "| ${label[x]} / ${label[lz4d10]} | $(ratio "${w[x]}" "${w[lz4d10]}") | $(ratio "$(cpu x)" "$(cpu lz4d10)") | $(ratio "${r[x]}" "${r[lz4d10]}") |"
        echo "| ${label[xp]} / ${label[lz4dp10]} | $(ratio "${w[xp]}" "${w[lz4dp10]}") | $(ratio "$(cpu xp)" "$(cpu lz4dp10)") | $(ratio "${r[xp]}" "${r[lz4dp10]}") |"
        echo "| ${label[c]} / ${label[lz4c10]} | $(ratio "${w[c]}" "${w[lz4c10]}") | $(ratio "$(cpu c)" "$(cpu lz4c10)") | $(ratio "${r[c]}" "${r[lz4c10]}") |"
        echo "| ${label[c2]} / ${label[lz4c10]} | $(ratio "${w[c2]}" "${w[lz4c10]}") | $(ratio "$(cpu c2)" "$(cpu lz4c10)") | $(ratio "${r[c2]}" "${r[lz4c10]}") |"
    fi
    if [ -n "$wine_exe" ]; then
        echo "| ${label[xw]} / ${label[x]} | $(ratio "${w[xw]}" "${w[x]}") | | |"
        echo "| ${label[cw]} / ${label[c]} | $(ratio "${w[cw]}" "${w[c]}") | | |"
    fi
    if [ -n "$wine_base" ]; then
        echo "| ${label[xw]} / ${label[xwb]} | $(ratio "${w[xw]}" "${w[xwb]}") | | |"
        echo "| ${label[cw]} / ${label[cwb]} | $(ratio "${w[cw]}" "${w[cwb]}") | | |"
    fi
    echo "| ${label[s]} / ${label[c]} | $(ratio "${w[s]}" "${w[c]}") | $(ratio "$(cpu s)" "$(cpu c)") | $(ratio "${r[s]}" "${r[c]}") |"
    echo "| ${label[sp]} / ${label[c]} | $(ratio "${w[sp]}" "${w[c]}") | $(ratio "$(cpu sp)" "$(cpu c)") | $(ratio "${r[sp]}" "${r[c]}") |"
    echo "| ${label[s]} / (${label[x]} + ${label[c]}) | $(awk -v s="${w[s]}" -v x="${w[x]}" -v c="${w[c]}" 'BEGIN { printf "%.2f", s / (x + c) }') | | |"
    echo "| ${label[d]} / ${label[t2]} | $(ratio "${w[d]}" "${w[t2]}") | $(ratio "$(cpu d)" "$(cpu t2)") | $(ratio "${r[d]}" "${r[t2]}") |"
    echo "| ${label[x]} / ${label[cp]} | $(ratio "${w[x]}" "${w[cp]}") | | |"
    echo "| ${label[c]} / ${label[cp]} | $(ratio "${w[c]}" "${w[cp]}") | | |"
    if [ -n "$baseline" ]; then
        echo "| ${label[x]} / ${label[xb]} | $(ratio "${w[x]}" "${w[xb]}") | $(ratio "$(cpu x)" "$(cpu xb)") | $(ratio "${r[x]}" "${r[xb]}") |"
        echo "| ${label[c]} / ${label[cb]} | $(ratio "${w[c]}" "${w[cb]}") | $(ratio "$(cpu c)" "$(cpu cb)") | $(ratio "${r[c]}" "${r[cb]}") |"
    fi
}

report() {
    local state
    local new=${lz4_new:+$("$lz4_new" --version 2>&1 | grep -o 'v[0-9.]*' | head -1)}
    local -A label=([x]='wjpack -x' [lz4d]='2x lz4 -d' [c]='wjpack -c' [c2]='wjpack -c again' [lz4c]='2x lz4 -1 -B5 -BI' [cp]='cp (floor)'
                    [xp]='wjpack -x, packed savegame' [lz4dp]='2x lz4 -d, packed savegame'
                    [s]='wjpack -s' [sp]='wjpack -s, packed savegame' [d]='wjpack -d, both forms' [t2]='wjpack -t, both forms'
                    [lz4d10]="2x lz4 $new -d" [lz4dp10]="2x lz4 $new -d, packed savegame" [lz4c10]="2x lz4 $new -1 -B5 -BI"
                    [xw]='wjpack.exe -x (wine)' [cw]='wjpack.exe -c (wine)'
                    [xwb]='wjpack.exe -x (wine, baseline)' [cwb]='wjpack.exe -c (wine, baseline)'
                    [xb]="wjpack -x ($baseline_rev)" [cb]="wjpack -c ($baseline_rev)")
    {
        echo "# wjpack benchmark, ${size_mib} MiB"
        echo
        echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC'); tool: $(git -C "$repo" rev-parse --short HEAD)$(git -C "$repo" diff --quiet HEAD -- src || echo ' (modified)')"
        echo "- machine: $(nproc --all) cores, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1), $(uname -r); $(lz4 --version 2>&1 | grep -o 'v[0-9.]*' | head -1) lz4 tool${lz4_new:+, newest lz4 $new}"
        echo "- cores used: ${cpus:-all} (${cpus:+taskset -c $cpus; }$(${pin[@]+"${pin[@]}"} nproc) of them)"
        echo "- load average at start / end: $load_start / $(cut -d' ' -f1-3 /proc/loadavg)"
        echo "- uncompressed savegame: $uncompressed_bytes bytes; one lz4 -1 -B5 encode: $inner_bytes bytes (ratio $(ratio "$uncompressed_bytes" "$inner_bytes"));" \
             "fixture savegame (two frames): $compressed_bytes bytes"
        echo "- new savegame: wjpack $wjpack_out_bytes bytes, lz4 pipeline $lz4_out_bytes bytes ($identical); frame descriptors: wjpack $wjpack_descriptor, lz4 $lz4_descriptor"
        echo "- $runs counted rounds after one warm-up round, medians; inputs in the page cache; pipelines: times and peak RSS summed over both processes"
        echo "- memory states: warm = right after touching and releasing $touch_mib MiB; cold = after $settle s of rest"
        for state in $states; do
            report_state "$state"
        done
    } > "$results_file"
    $profile && profile_tool >> "$results_file"
    cp "$raw" "$results_dir/raw-${size_mib}MiB${cpus:+-cpus$cpus}.tsv"
    cat "$results_file"
    echo
    echo "Written to $results_file"
}

# Reads all of its input, so that the writer never dies of a closed pipe.
first_rows() { awk -v n="$1" '!/^#/ && NF && rows++ < n'; }

# Share of samples by library, then the hottest symbols, for one more run of
# wjpack $1 in directory $2 on $3. Without hardware counters (as in most
# virtual machines) perf samples the CPU clock.
profile_job() {
    local option=$1 dir=$2 input=$3 data=$work_dir/perf$1.data
    (cd "$dir" && perf record -q -o "$data" -- "$wjpack" "$option" "$input" > /dev/null)
    echo
    echo "Profile of wjpack $option (perf, share of samples):"
    echo
    echo '```'
    perf report -i "$data" --stdio --sort dso 2>/dev/null | first_rows 5
    perf report -i "$data" --stdio --sort dso,sym 2>/dev/null | first_rows 12
    echo '```'
}

profile_tool() {
    command -v perf >/dev/null || { echo; echo "(perf not installed: no profile)"; return 0; }
    prepare_x
    profile_job -x x-run save.sav
    prepare_c
    profile_job -c c-run save
}

main() {
    parse_args "$@"
    ensure_tools
    build_tools
    mkdir -p "$results_dir"
    results_file=$results_dir/results-${size_mib}MiB${cpus:+-cpus$cpus}.md
    load_start=$(cut -d' ' -f1-3 /proc/loadavg)
    generate
    [ -z "$wine_exe" ] || start_wine
    run_rounds
    [ -z "$wine_exe" ] || stop_wine
    verify
    report
    cd "$repo"
    $keep || rm -rf "$work_dir"
}

main "$@"

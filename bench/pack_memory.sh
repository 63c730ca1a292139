#!/usr/bin/env bash
# Peak memory and time of packing large hand-edited section files.
#
#   settings  settings.json of --entries entries, one a line (default 10 million, 319 MB)
#   header    header.json of --mods mods with long names (default 2 million, 200 MB)
#
# Each directory is the extraction of the fixture tool's small savegame with
# that one file made large. Every job packs with -v (no dumps) and with the
# default verbosity (dumps, standard output thrown away), under
# /usr/bin/time -v; the table gives wall time and peak RSS, and the largest
# text file's size beside them.
#
# Usage: bench/pack_memory.sh [--tool PATH] [--entries N] [--mods N] [--work-dir DIR] [--keep]
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
tool=$repo/build/wjpack
fixture=$repo/build/wjfixture
entries=10000000
mods=2000000
work_dir=
keep=false

usage() {
    sed -n 's/^# Usage: //p' "$0"
    exit "${1:-0}"
}

while [ $# -gt 0 ]; do
    case $1 in
    --tool) tool=$(realpath "$2"); shift 2 ;;
    --entries) entries=$2; shift 2 ;;
    --mods) mods=$2; shift 2 ;;
    --work-dir) work_dir=$2; shift 2 ;;
    --keep) keep=true; shift ;;
    -h | --help) usage 0 ;;
    *) usage 1 >&2 ;;
    esac
done

if [ -z "$work_dir" ]; then
    work_dir=$(mktemp -d "${TMPDIR:-/tmp}/wjpack-packmem.XXXXXX")
fi
mkdir -p "$work_dir"
cd "$work_dir"
if ! $keep; then
    trap 'rm -rf "$work_dir"' EXIT
fi

# A fresh extraction of the small savegame in the directory $1.
extracted() {
    rm -rf "$1" small.sav
    "$fixture" small small.sav --uncompressed
    "$tool" -v -x small.sav >/dev/null
    mv small "$1"
}

extracted settings
awk -v n="$entries" 'BEGIN {
    print "{\n  \"entries\": ["
    for (i = 0; i < n; i++) {
        printf "{\"key\":\"k%d\",\"value\":\"v\"}%s\n", i, i + 1 < n ? "," : ""
    }
    print "  ]\n}"
}' >settings/settings.json

extracted header
awk -v n="$mods" 'BEGIN {
    print "{\n  \"signature\": [\n    119,\n    106,\n    42,\n    42\n  ],"
    print "  \"savegameversion\": 18,\n  \"difficulty\": 2,\n  \"startYear\": 1950,\n  \"numTiles\": 262144,"
    print "  \"date\": 10597059,\n  \"money\": 25000000,\n  \"mods\": ["
    for (i = 0; i < n; i++) {
        printf "    {\n      \"name\": \"A mod of the workshop with a long name, number %d\",\n      \"severity\": %d\n    }%s\n", i, i % 3, i + 1 < n ? "," : ""
    }
    print "  ],\n  \"achievementsEarnable\": 1\n}"
}' >header/header.json

printf '| file | size MB | verbosity | wall s | peak RSS MiB |\n|---|---:|---|---:|---:|\n'
for job in settings header; do
    file=$job/$job.json
    size=$(stat -c %s "$file")
    for verbosity in -v default; do
        args=(-c "$job")
        [ "$verbosity" = -v ] && args=(-v -c "$job")
        /usr/bin/time -v -o time.txt "$tool" "${args[@]}" >out.txt || {
            tail -5 out.txt >&2
            exit 1
        }
        wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' time.txt |
            awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; printf "%.2f", s }')
        rss=$(awk '/Maximum resident set size/ { printf "%.1f", $6 / 1024 }' time.txt)
        printf '| %s.json | %.0f | %s | %s | %s |\n' "$job" "$(echo "$size / 1000000" | bc -l)" "$verbosity" "$wall" "$rss"
    done
done

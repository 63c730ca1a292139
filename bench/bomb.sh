#!/usr/bin/env bash
# A decompression bomb: about 330 KB of two nested frames that decode to
# 20 GiB of zeros, extracted with 1 GiB of address space onto a 2 GiB file
# system. The run must end with the full-disk error naming the file, status
# 255, and leave no part of the savegame behind; its peak memory and time go
# to bench/results/bomb.md.
#
# Needs root (it mounts a tmpfs). Usage: bench/bomb.sh [--content-gib N] [--build-dir DIR]
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
content_gib=20
build_dir=$repo/build-bench
while [ $# -gt 0 ]; do
    case $1 in
        --content-gib) content_gib=$2; shift 2 ;;
        --build-dir) build_dir=$2; shift 2 ;;
        *) sed -n 's/^# Usage: //p' "$0" >&2; exit 1 ;;
    esac
done
[ "$(id -u)" -eq 0 ] || { echo "bench/bomb.sh mounts a file system: run it as root" >&2; exit 1; }
command -v lz4 >/dev/null && command -v prlimit >/dev/null && [ -x /usr/bin/time ] ||
    { echo "needs lz4, prlimit (util-linux) and /usr/bin/time" >&2; exit 1; }

cmake -S "$repo" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" --target wjpack --parallel "$(nproc)" >/dev/null

work=$(mktemp -d)
mnt=$work/disk
cleanup() {
    umount "$mnt" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
mkdir "$mnt"
mount -t tmpfs -o size=2g wjbomb "$mnt"

echo "Making the bomb: $content_gib GiB of zeros in two frames"
head -c "${content_gib}G" /dev/zero | lz4 -q -1 -c | lz4 -q -1 -c > "$mnt/bomb.sav"
bomb_bytes=$(stat -c %s "$mnt/bomb.sav")

status=0
(cd "$mnt" && /usr/bin/time -o "$work/time" -f '%e %M' \
    prlimit --as=$((1 << 30)) "$build_dir/wjpack" -v -x bomb.sav > "$work/out") || status=$?
read -r wall rss_kb < <(tail -n 1 "$work/time")
last_line=$(tail -n 1 "$work/out")
left=$(cd "$mnt/bomb" && ls -A)

expected="ERROR: Writing file bomb/uncompressed.data failed, No space left on device"
verdict=ok
[ "$status" -eq 255 ] || verdict="status $status"
[ "$last_line" = "$expected" ] || verdict="last line: $last_line"
[ -z "$left" ] || verdict="left behind: $left"

mkdir -p "$repo/bench/results"
{
    echo "# Decompression bomb"
    echo
    echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC'); tool: $(git -C "$repo" rev-parse --short HEAD)"
    echo "- bomb: $bomb_bytes bytes, two frames around $content_gib GiB of zeros"
    echo "- run: \`prlimit --as=1GiB wjpack -v -x bomb.sav\` on a 2 GiB tmpfs"
    echo "- status $status, wall $wall s, peak RSS $((rss_kb / 1024)) MiB"
    echo "- last line: \`$last_line\`"
    echo "- left in the output directory: ${left:-nothing}"
    echo "- verdict: $verdict"
} | tee "$repo/bench/results/bomb.md"
[ "$verdict" = ok ]

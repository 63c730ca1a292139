#!/usr/bin/env bash
# The Windows tool under wine against the Linux tool, on the same savegames:
# extracting and packing must give byte-identical files, and the console
# output may differ only by the separator in paths (\ for /) and the line end
# (CR LF for LF).
#   tools/compare-windows.sh LINUX_BUILD WINDOWS_BUILD
# Both builds must hold wjpack and wjfixture; tools/build-windows.sh runs
# this after the test suite, with build/ and build-windows/.
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 LINUX_BUILD WINDOWS_BUILD" >&2
    exit 2
fi
cd "$(dirname "$0")/.."
root=$PWD
linux=$(realpath -- "$1")
windows=$(realpath -- "$2")
wine=("$root/tools/wine-env.sh" "$windows/wineprefix" wine)
work=$windows/compare
rm -rf "$work"

fail() {
    echo "Windows and Linux builds differ: $*" >&2
    exit 1
}

# Runs one extraction and one packing of NAME.sav in DIR with the given tool
# (a command and its leading arguments), the console output of each in
# x.out and c.out.
run_tool() {
    local dir=$1 name=$2
    shift 2
    (cd "$dir" && "$@" -x "$name.sav" > x.out && "$@" -c "$name" > c.out) ||
        fail "a run in $dir ended with status $?"
}

# What the console shows, with Windows' line ends and separators made
# Linux's, in both outputs alike: a backslash in a savegame's string changes
# the same way on both sides.
normalized() {
    tr -d '\r' < "$1" | tr '\\' '/'
}

compare() {
    local name=$1
    shift
    local lin=$work/$name/linux win=$work/$name/windows
    mkdir -p "$lin" "$win"
    "$linux/wjfixture" "$@" "$lin/$name.sav"
    # wine runs in the directory it is started in, as the drive Z: names it.
    (cd "$win" && "${wine[@]}" "$windows/wjfixture.exe" "$@" "$name.sav")
    cmp -s "$lin/$name.sav" "$win/$name.sav" || fail "wjfixture $* wrote different savegames"

    run_tool "$lin" "$name" "$linux/wjpack"
    run_tool "$win" "$name" "${wine[@]}" "$windows/wjpack.exe"

    diff -r -q -x '*.out' "$lin" "$win" > /dev/null || {
        diff -r -q -x '*.out' "$lin" "$win" >&2 || true
        fail "the files of $name"
    }
    local out
    for out in x.out c.out; do
        cmp -s <(normalized "$lin/$out") <(normalized "$win/$out") || {
            diff <(normalized "$lin/$out") <(normalized "$win/$out") | head -20 >&2 || true
            fail "the console output of $name ($out) beyond separators and line ends"
        }
        # Every line of the Windows output ends in CR LF, and the tool's own
        # paths there use its separator.
        [ "$(grep -c $'\r$' "$win/$out")" -eq "$(wc -l < "$win/$out")" ] ||
            fail "$name ($out): a line without CR LF on Windows"
        grep -q -F "$name\\" "$win/$out" || fail "$name ($out): no path with \\ on Windows"
        ! grep -q $'\r' "$lin/$out" || fail "$name ($out): CR on Linux"
    done
    local files bytes
    files=$(find "$lin" -type f ! -name '*.out' | wc -l)
    bytes=$(find "$lin" -type f ! -name '*.out' -printf '%s\n' | awk '{ s += $1 } END { print s }')
    echo "$name: $files files ($bytes bytes) identical; console output the same but for \\ and CR LF"
}

compare sample sample
compare small small

#!/usr/bin/env bash
# Builds the Windows tool on this Debian machine with mingw-w64 and runs the
# test suite under wine:
#   tools/build-windows.sh              build everything, run ctest under wine,
#                                       then compare with the Linux tool
#   tools/build-windows.sh TARGET...    build only these targets, run no tests
#   tools/build-windows.sh --prepare    only what needs no build of the tool:
#                                       packages, dependencies, wine prefix
# Gives build-windows/wjpack.exe and build-windows/wjfixture.exe, fully static.
# The comparison (tools/compare-windows.sh) builds the Linux tool in build/.
#
# Debian has no mingw builds of liblz4 and libxxhash, so their Debian source
# packages are fetched into build-windows/deps/ and built there; GoogleTest is
# built from the googletest package's sources. Fetched sources, library builds
# and the wine prefix are kept, so a second run only rebuilds what changed.
set -euo pipefail

cd "$(dirname "$0")/.."
root=$PWD
out=$root/build-windows
deps=$out/deps
prefix=$deps/prefix              # the mingw libraries and headers, installed
wineprefix=$out/wineprefix       # the same path the toolchain file gives ctest
toolchain=$root/cmake/mingw-w64-x86_64.cmake
wine_env=$root/tools/wine-env.sh

packages=(cmake make dpkg-dev g++-mingw-w64-x86-64-posix wine wine64 googletest bsdutils)

started=$(date +%s%N)
step() {
    local tenths=$((($(date +%s%N) - started) / 100000000))
    printf '[%4d.%d s] %s\n' $((tenths / 10)) $((tenths % 10)) "$*"
}

# The system's first Debian entry (the one for this release's codename),
# turned into a source entry. It is read from the machine at run time, so no
# archive host is written anywhere in the project.
debian_source_entry() {
    local codename
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    local file
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        if awk -v codename="$codename" '
            BEGIN { RS = ""; FS = "\n" }
            {
                types = ""; suites = ""; enabled = "yes"
                for (i = 1; i <= NF; i++) {
                    if ($i ~ /^Types:/) types = substr($i, 7)
                    if ($i ~ /^Suites:/) suites = substr($i, 8)
                    if ($i ~ /^Enabled:/) enabled = substr($i, 9)
                }
                if ((" " types " ") ~ /[ \t]deb[ \t]/ && (" " suites " ") ~ ("[ \t]" codename "[ \t]") &&
                    enabled !~ /no/) {
                    for (i = 1; i <= NF; i++) print ($i ~ /^Types:/ ? "Types: deb-src" : $i)
                    found = 1
                    exit
                }
            }
            END { exit !found }' "$file" > "$deps/apt/sources/debian-src.sources"; then
            return 0
        fi
    done
    rm -f "$deps/apt/sources/debian-src.sources"
    # One-line format: deb [options] URI SUITE COMPONENT...
    local lists=() line=""
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$file" ] && lists+=("$file")
    done
    if [ ${#lists[@]} -gt 0 ]; then
        line=$(awk -v codename="$codename" '
            $1 == "deb" {
                i = 2
                if ($i ~ /^\[/) while (i < NF && $i !~ /\]$/) i++
                if ($(i + 2) == codename) { print; exit }
            }' "${lists[@]}")
    fi
    if [ -z "$line" ]; then
        echo "No Debian entry for $codename in /etc/apt: cannot fetch source packages" >&2
        exit 1
    fi
    echo "deb-src${line#deb}" > "$deps/apt/sources/debian-src.list"
}

# Debian source packages, unpacked with Debian's patches into deps/src/NAME.
# A private source list and private package lists: the system's apt
# configuration and state are left as they are.
fetch_sources() {
    local names=(lz4 xxhash)
    local missing=()
    for name in "${names[@]}"; do
        [ -d "$deps/src/$name" ] || missing+=("$name")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    step "fetching the Debian sources of ${missing[*]}"
    rm -rf "$deps/apt"
    mkdir -p "$deps/apt/sources" "$deps/apt/lists/partial" "$deps/apt/cache" "$deps/src"
    debian_source_entry
    local apt=(apt-get -q -o Dir::Etc::sourcelist=/dev/null -o "Dir::Etc::sourceparts=$deps/apt/sources"
        -o "Dir::State::Lists=$deps/apt/lists" -o "Dir::Cache=$deps/apt/cache")
    # apt's download user cannot write into a build folder owned by root.
    [ "$(id -u)" -eq 0 ] && apt+=(-o APT::Sandbox::User=root)
    "${apt[@]}" update >/dev/null
    local download=$deps/apt/download
    mkdir -p "$download"
    (cd "$download" && "${apt[@]}" source --download-only "${missing[@]}" >/dev/null)
    for name in "${missing[@]}"; do
        local dsc
        dsc=$(ls "$download/${name}"_*.dsc)
        rm -rf "$deps/src/$name.partial"
        # apt-get has checked every file against the archive's signed index;
        # dpkg-source's own signature check would only complain that the
        # uploader's key is not installed, so its output shows on failure only.
        local log
        if ! log=$(dpkg-source -x "$dsc" "$deps/src/$name.partial" 2>&1); then
            echo "$log" >&2
            exit 1
        fi
        mv "$deps/src/$name.partial" "$deps/src/$name"
        step "unpacked $(basename "$dsc" .dsc)"
    done
}

build_libraries() {
    step "building liblz4 and libxxhash for mingw"
    if [ ! -f "$deps/lib-build/CMakeCache.txt" ]; then
        cmake -S "$root/tools/windows-deps" -B "$deps/lib-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
            -DLZ4_SOURCE_DIR="$deps/src/lz4" -DXXHASH_SOURCE_DIR="$deps/src/xxhash" \
            -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
    fi
    cmake --build "$deps/lib-build" --parallel "$(nproc)" >/dev/null
    cmake --install "$deps/lib-build" >/dev/null

    step "building GoogleTest for mingw"
    if [ ! -f "$deps/gtest-build/CMakeCache.txt" ]; then
        cmake -S /usr/src/googletest -B "$deps/gtest-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
            -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON \
            -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
    fi
    cmake --build "$deps/gtest-build" --parallel "$(nproc)" >/dev/null
    cmake --install "$deps/gtest-build" >/dev/null
}

build_tool() {
    step "configuring and building build-windows"
    cmake -S "$root" -B "$out" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DWJPACK_WINDOWS_DEPS="$prefix" \
        -DCMAKE_BUILD_TYPE=Release >/dev/null
    local targets=()
    for target in "$@"; do
        targets+=(--target "$target")
    done
    cmake --build "$out" --parallel "$(nproc)" "${targets[@]}"
}

# A wine prefix of the build's own, made once. Its registry is written when
# the wine server ends, so a prefix without it was cut short and is made anew.
init_wine() {
    [ -f "$wineprefix/system.reg" ] && return 0
    step "initialising the wine prefix"
    rm -rf "$wineprefix"
    "$wine_env" "$wineprefix" wineboot -i >/dev/null 2>&1
    "$wine_env" "$wineprefix" wineserver -w
}

# One wine server for the whole test run, and wine's own services started
# before it: a service started by the first test program would keep that
# test's output pipe open for as long as it lives, and ctest would wait for
# it. With a server per test, each test would also wait out the server's
# three seconds of persistence.
start_wine() {
    "$wine_env" "$wineprefix" wineserver -p </dev/null >/dev/null 2>&1
    trap stop_wine EXIT
    "$wine_env" "$wineprefix" wine cmd /c exit </dev/null >/dev/null 2>&1
}

stop_wine() {
    "$wine_env" "$wineprefix" wineserver -k || true
    "$wine_env" "$wineprefix" wineserver -w || true
}

run_tests() {
    init_wine
    start_wine
    step "running the tests under wine"
    ctest --test-dir "$out" --output-on-failure --parallel "$(nproc)"
    interrupt_on_a_console
    compare_with_linux
}

# Ctrl-C can only be sent on a console, which wine gives a program that runs
# on a terminal: the test that sends it runs once more on a pseudo-terminal
# (under ctest it finds no console and is skipped).
interrupt_on_a_console() {
    step "Ctrl-C on a console"
    local log=$out/interrupt-console.log
    if ! script -qec "$wine_env $wineprefix wine $out/e2e_tests.exe --gtest_filter=Interrupted.*" /dev/null \
            </dev/null >"$log" 2>&1; then
        tr -d '\r' <"$log" | sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' >&2
        echo "Ctrl-C on a console: the test failed" >&2
        exit 1
    fi
    tr -d '\r' <"$log" | sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' | grep -E 'INFO|PASSED|SKIPPED' || true
}

# The same savegames through the Linux tool and the Windows tool: the files
# must be byte-identical, the console output the same but for the separator
# and the line end. The Linux tool is built in build/, where
# tools/run-tests.sh and tools/run-sample.sh build it too.
compare_with_linux() {
    step "building the Linux tool in build"
    "$root/tools/setup.sh"
    if [ ! -f "$root/build/CMakeCache.txt" ]; then
        cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    fi
    cmake --build "$root/build" --parallel "$(nproc)" --target wjpack wjfixture_tool >/dev/null
    step "comparing the Windows tool with the Linux tool"
    "$root/tools/compare-windows.sh" "$root/build" "$out"
}

step "checking packages"
tools/install-missing.sh "${packages[@]}"
fetch_sources
build_libraries
if [ "${1:-}" = "--prepare" ]; then
    init_wine
    step "prepared"
    exit 0
fi
build_tool "$@"
if [ $# -eq 0 ]; then
    run_tests
else
    step "built $*; tests not run"
fi
step "done"

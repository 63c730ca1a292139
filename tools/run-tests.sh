#!/usr/bin/env bash
# Set-up and every test: installs what is missing, builds with g++ and runs the
# test suite, then builds with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs it again, then builds the Windows tool
# with mingw and runs the suite under wine, comparing its files and output
# with the Linux tool's. What the Windows build needs before the tool itself
# (its packages, the dependencies' sources and builds, the wine prefix) is
# made meanwhile, at a lower priority, in the time the Linux phases leave.
set -euo pipefail

cd "$(dirname "$0")/.."

started=$(date +%s)
phase() {
    printf '== [%4d s] %s\n' $(($(date +%s) - started)) "$*"
}

phase "packages, and the g++ build"
tools/setup.sh build -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc

mkdir -p build-windows
prepare_log=build-windows/prepare.log
nice -n 10 tools/build-windows.sh --prepare >"$prepare_log" 2>&1 &
prepare=$!
trap 'kill "$prepare" 2>/dev/null || true' EXIT

phase "the g++ tests"
ctest --test-dir build --output-on-failure --parallel "$(nproc)"

# The fuzz targets come with it, for CI's short fuzzing run (tools/fuzz.sh
# --build build-sanitize); the long runs use a build of their own.
phase "the clang build with the sanitizers"
tools/setup.sh build-sanitize -DCMAKE_BUILD_TYPE=Debug -DWJPACK_SANITIZE=ON -DWJPACK_FUZZ=ON \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
phase "the sanitized tests"
ctest --test-dir build-sanitize --output-on-failure --parallel "$(nproc)"

phase "the Windows build's dependencies"
if ! wait "$prepare"; then
    cat "$prepare_log" >&2
    exit 1
fi
trap - EXIT
phase "the Windows build and its tests under wine"
tools/build-windows.sh
phase "done"

#!/usr/bin/env bash
# Set-up and every test: installs what is missing, builds with g++ and runs the
# test suite, then builds with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs it again, then builds the Windows tool
# with mingw and runs the suite under wine, comparing its files and output
# with the Linux tool's.
set -euo pipefail

cd "$(dirname "$0")/.."

tools/setup.sh build -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc
ctest --test-dir build --output-on-failure --parallel "$(nproc)"

tools/setup.sh build-sanitize -DCMAKE_BUILD_TYPE=Debug -DWJPACK_SANITIZE=ON \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
ctest --test-dir build-sanitize --output-on-failure --parallel "$(nproc)"

tools/build-windows.sh

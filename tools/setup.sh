#!/usr/bin/env bash
# Installs whatever the build needs that is missing, then configures and builds.
# Usage: tools/setup.sh BUILD_DIR [cmake options...]
# Run by run-sample.sh, run-tests.sh, fuzz.sh and build-windows.sh; can also be run on its own.
set -euo pipefail

cd "$(dirname "$0")/.."

# Debian packages the build and the tests need.
# strace: the crash-state test traces the tool's file-system calls with it.
packages=(cmake make g++ clang libclang-rt-dev pkg-config liblz4-dev libxxhash-dev libgtest-dev lz4 strace)

build() {
    local dir=$1
    shift
    cmake -S . -B "$dir" "$@" >/dev/null
    cmake --build "$dir" --parallel "$(nproc)"
}

tools/install-missing.sh "${packages[@]}"
if [ $# -gt 0 ]; then
    build "$@"
fi

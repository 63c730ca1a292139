#!/usr/bin/env bash
# Installs whatever the build needs that is missing, then configures and builds.
# Usage: tools/setup.sh BUILD_DIR [cmake options...]
# Sourced by run-sample.sh and run-tests.sh; can also be run on its own.
set -euo pipefail

cd "$(dirname "$0")/.."

# Debian packages the build and the tests need.
packages=(cmake make g++ clang libclang-rt-dev pkg-config liblz4-dev libxxhash-dev libgtest-dev lz4)

install_missing() {
    local missing=()
    for pkg in "${packages[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages: ${missing[*]}" >&2
        echo "Install them with: sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    echo "Installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

build() {
    local dir=$1
    shift
    cmake -S . -B "$dir" "$@" >/dev/null
    cmake --build "$dir" --parallel "$(nproc)"
}

install_missing
if [ $# -gt 0 ]; then
    build "$@"
fi

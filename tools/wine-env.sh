#!/usr/bin/env bash
# Runs a command with wine set up for this project's builds:
#   tools/wine-env.sh PREFIX wine PROGRAM.exe ARGS...
#   tools/wine-env.sh PREFIX wineboot -i
#   tools/wine-env.sh PREFIX wineserver -w
# PREFIX is a wine prefix of the build's own (created by wineboot -i), so that
# nothing in the user's home is touched; no display is needed.
set -euo pipefail

if [ $# -lt 2 ]; then
    echo "usage: $0 WINEPREFIX COMMAND [ARGS...]" >&2
    exit 2
fi
# wine takes absolute prefixes only.
export WINEPREFIX
WINEPREFIX=$(realpath -m -- "$1")
shift
# No debug channels: their messages would land in the tests' output.
export WINEDEBUG=-all
# No .NET or Gecko installers, which wineboot would otherwise offer and fail to
# download.
export WINEDLLOVERRIDES="mscoree,mshtml="
# wine writes a Windows file name in the Unix locale's character set, where a
# name it cannot spell (a Chinese one under the POSIX locale of a fresh user
# or container) cannot be made at all: a locale that is not UTF-8 gives way to
# C.UTF-8, which every Debian system has.
if [ "$(locale charmap 2>/dev/null)" != "UTF-8" ]; then
    export LC_ALL=C.UTF-8
fi
# Console programs need no display; without one, wineboot opens no windows
# on a developer's desktop either.
unset DISPLAY
exec "$@"

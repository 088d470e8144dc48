#!/usr/bin/env bash
# Makes the Wine prefix the tests of the Windows loader share (once: the first
# start of a prefix takes a while) and keeps its wineserver and services
# running while they run, so that no test pays for either.
#   tools/wine_prefix.sh PREFIX
set -euo pipefail
prefix="$1"
export WINEPREFIX="$prefix" WINEDEBUG=-all
if [ ! -f "$prefix/system.reg" ]; then
    mkdir -p "$prefix"
    wineboot -i > /dev/null 2>&1
fi
# The server stays 60 s after its last program ends.
wineserver -p60 > /dev/null 2>&1 < /dev/null &
# The first program of a session starts Wine's own services; a program that
# starts while many others do so at once can wait 30 s for them, so one runs
# to its end here first.
wine cmd /c exit 0 > /dev/null 2>&1 < /dev/null
echo "wine_prefix: $prefix ready"

#!/usr/bin/env bash
# Fails on any include in the loader's tree that points up or sideways.
# The layers, from the bottom: protocol/ (a leaf: command bytes, reply-triple
# shape, the memory map, CRC-32), which every layer may include, and base/ ->
# serial/ -> image/ -> ecu/ and monitor/
# (side by side: neither includes the other) -> driver/. image/ stands on
# base/ and protocol/ only. sim/ includes nothing of the loader.
#
#   tools/check_includes.sh [SOURCE_DIR]
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

files=()
for folder in base protocol serial image ecu monitor driver sim; do
    for f in "$folder"/*.h "$folder"/*.cpp "$folder"/*.inc; do
        [ -f "$f" ] && files+=("$f")
    done
done
[ "${#files[@]}" -gt 0 ] || { echo "No sources under $root"; exit 1; }

awk '
BEGIN {
    may["base"] = " base protocol "
    may["protocol"] = " protocol "
    may["serial"] = " serial base protocol "
    may["image"] = " image base protocol "
    may["ecu"] = " ecu image serial base protocol "
    may["monitor"] = " monitor image serial base protocol "
    may["driver"] = " driver ecu monitor image serial base protocol "
    may["sim"] = " sim "
    bad = 0
}
/^[ \t]*#[ \t]*include[ \t]*"/ {
    target = $0
    sub(/^[^"]*"/, "", target)
    sub(/".*$/, "", target)
    split(FILENAME, part, "/")
    from = part[1]
    if (index(target, "/") == 0) {
        printf "%s:%d: include \"%s\" names no folder\n", FILENAME, FNR, target
        bad = 1
        next
    }
    to = substr(target, 1, index(target, "/") - 1)
    if (index(may[from], " " to " ") == 0) {
        printf "%s:%d: %s/ must not include %s\n", FILENAME, FNR, from, target
        bad = 1
    }
}
END {
    if (bad) {
        print "Includes must point down: see the folder table in ARCHITECTURE.md."
        exit 1
    }
    print "Every include points down."
}
' "${files[@]}"

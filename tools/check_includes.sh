#!/usr/bin/env bash
# Fails on any include in the loader's tree that points up or sideways.
# The layers, from the bottom: base/ and protocol/ (a leaf: command bytes,
# reply-triple shape, CRC-32) -> serial/ -> image/ -> ecu/ and monitor/
# (side by side: neither includes the other) -> driver/. image/ stands on
# base/ and protocol/ only. sim/ includes nothing of the loader.
#
#   tools/check_includes.sh [SOURCE_DIR]
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"

allowed() {  # the folders a file in folder $1 may include from
    case "$1" in
        base) echo "base" ;;
        protocol) echo "protocol" ;;
        serial) echo "serial base protocol" ;;
        image) echo "image base protocol" ;;
        ecu) echo "ecu image serial base protocol" ;;
        monitor) echo "monitor image serial base protocol" ;;
        driver) echo "driver ecu monitor image serial base protocol" ;;
        sim) echo "sim" ;;
    esac
}

bad=0
for folder in base protocol serial image ecu monitor driver sim; do
    [ -d "$root/$folder" ] || continue
    ok=" $(allowed "$folder") "
    while IFS= read -r hit; do
        file="${hit%%:*}"
        rest="${hit#*:}"
        line="${rest%%:*}"
        target="$(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' <<<"${rest#*:}")"
        [ -n "$target" ] || continue
        case "$target" in
            */*) to="${target%%/*}" ;;
            *) echo "$file:$line: include \"$target\" names no folder"; bad=1; continue ;;
        esac
        if [[ "$ok" != *" $to "* ]]; then
            echo "$file:$line: $folder/ must not include $target"
            bad=1
        fi
    done < <(cd "$root" && grep -Hn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' \
                 "$folder"/*.h "$folder"/*.cpp "$folder"/*.inc 2>/dev/null || true)
done
if [ "$bad" -ne 0 ]; then
    echo "Includes must point down: see the folder table in ARCHITECTURE.md."
    exit 1
fi
echo "Every include points down."

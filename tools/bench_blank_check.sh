#!/usr/bin/env bash
# What the blank check of the extra flash costs after the erase-all, when the
# monitor has no sector erase: every extra-flash sector the file uses is read
# back whole (1 KB in four C_READX requests of 256 bytes), as the loader
# reports it at debug level 2 ("Extra flash checked: N sector(s) read back
# whole in T s"), from the first read to the last, after the wake-up that
# follows the sector-erase probe.
#
# A virtual ECU paced like a serial line at 115200 baud, in its monitor, with
# no sector erase; the firmware uses 8 and 32 extra-flash sectors.
#
#   tools/bench_blank_check.sh [BUILD] ; environment: RUNS (3)
#
# Every figure is the median of RUNS runs. The wire alone takes 90 ms a
# sector: 4 x (5 + 256 + 3) bytes at 11,520 bytes/s, so 2.93 s for 32.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${RUNS:-3}
# shellcheck source=tools/bench_unit.sh
. "$(dirname "$0")/bench_unit.sh"

printf '%-40s %12s\n' "case" "check s"
for sectors in 8 32; do
    "$build/kv3genfw" -o "$work/fw.s19" --extra-sectors "$sectors" --main-kb 3 > /dev/null
    figures=()
    for _ in $(seq "$runs"); do
        start_unit --jumper --baud 115200 --erase-1k absent
        "$build/kv3loader" -d 2 -f "$work/fw.s19" -c "$dev" --backup-dir "$work" \
            > "$work/out.txt" 2> "$work/err.txt" || { cat "$work/err.txt" >&2; exit 1; }
        stop_sim
        figures+=("$(tr '\r' '\n' < "$work/out.txt" |
            sed -n 's/.*Extra flash checked: [0-9]* sector(s) read back whole in \([0-9.]*\) s$/\1/p')")
        rm -f "$work"/kv3-backup-*.s19
    done
    printf '%-40s %12s\n' "$sectors extra-flash sectors, 115200" "$(median "${figures[@]}")"
done

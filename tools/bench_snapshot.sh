#!/usr/bin/env bash
# What the settings snapshot costs: the read of the whole data-page area
# (32 KB in 128 C_READX requests of 256 bytes) before the first erase, and the
# read-back check of the data-page bytes written (the kept settings and the
# file's own pages) before the reset, both as the loader reports them at debug
# level 2 ("Settings snapshot: ... read in T s", "Data pages checked: ... read
# back in T s").
#
# A virtual ECU paced like a serial line at 115200 baud (and, in a second
# case, behind a USB adapter with a 16 ms latency timer) holds its own
# calibrations, tuning pages and port states; the loader reflashes it on the
# monitor road and on the jumperless road (which keeps the tuning pages too).
#
#   tools/bench_snapshot.sh [BUILD] ; environment: RUNS (3)
#
# Every figure is the median of RUNS runs. The wire alone takes 2.84 s for
# the snapshot: 128 x (5 + 256 + 3) bytes at 11,520 bytes/s.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${RUNS:-3}
# shellcheck source=tools/bench_unit.sh
. "$(dirname "$0")/bench_unit.sh"

"$build/kv3genfw" -o "$work/fw.s19" --extra-sectors 1 --main-kb 3 > /dev/null
"$build/kv3genfw" -o "$work/old.s19" --extra-sectors 1 --main-kb 3 --seed 2 > /dev/null
settings=(--fill-page 2=a2 --fill-page 3=a3 --fill-page 4=a4 --fill-page 5=a5 --ports 5a)

start_sim() { start_unit --load "$work/old.s19" "${settings[@]}" "$@"; }

printf '%-34s %12s %12s\n' "case" "snapshot s" "check s"
for line in "monitor road, 115200|--jumper --baud 115200|" \
            "jumperless road, 115200|--baud 115200|-j" \
            "monitor road, 115200, 16 ms adapter|--jumper --baud 115200 --latency 16|"; do
    IFS='|' read -r name sim_opts loader_opts <<< "$line"
    snap=()
    check=()
    for _ in $(seq "$runs"); do
        # shellcheck disable=SC2086
        start_sim $sim_opts
        # shellcheck disable=SC2086
        "$build/kv3loader" $loader_opts -d 2 -f "$work/fw.s19" -c "$dev" --backup-dir "$work" \
            > "$work/out.txt" 2> "$work/err.txt" || { cat "$work/err.txt" >&2; exit 1; }
        stop_sim
        # The progress bar shares the line: the figures are picked out of it.
        snap+=("$(tr '\r' '\n' < "$work/out.txt" | sed -n 's/.*Settings snapshot: 32768 bytes read in \([0-9.]*\) s$/\1/p')")
        check+=("$(tr '\r' '\n' < "$work/out.txt" | sed -n 's/.*Data pages checked: \([0-9]*\) bytes read back in \([0-9.]*\) s$/\2/p')")
        rm -f "$work"/kv3-backup-*.s19
    done
    printf '%-34s %12s %12s\n' "$name" "$(median "${snap[@]}")" \
        "$(median "${check[@]}")"
done

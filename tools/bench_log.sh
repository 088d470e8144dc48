#!/usr/bin/env bash
# What the run's log costs a reflash: the same reflash of a fresh virtual ECU
# in its monitor, paced at 115200 baud (and unpaced, where the loader's own
# work weighs most), with the log written (into a scratch XDG_STATE_HOME) and
# with --no-log, taken in turns so that a change of the machine's load falls
# on both alike.
#
#   tools/bench_log.sh [BUILD] ; environment: RUNS (5), FIRMWARE (kv3genfw
#   options; default 64 KB of main flash and 4 extra sectors)
#
# Prints the median seconds of each and their ratio (the target: within 1.02).
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${RUNS:-5}
firmware=${FIRMWARE:-"--extra-sectors 4 --main-kb 64"}
# shellcheck source=tools/bench_unit.sh
. "$(dirname "$0")/bench_unit.sh"
now() { date +%s.%N; }

"$build/kv3genfw" $firmware -o "$work/fw.s19" > /dev/null
export XDG_STATE_HOME="$work/state"

# One reflash; prints its seconds.
reflash() {
    local sim_opts=$1 log_opt=$2
    # shellcheck disable=SC2086
    start_unit --jumper $sim_opts
    local t0 t1
    t0=$(now)
    # shellcheck disable=SC2086
    if ! "$build/kv3loader" -n -f "$work/fw.s19" -c "$dev" --backup-dir "$work" $log_opt > "$work/loader.out" 2>&1; then
        echo "the loader failed ($sim_opts $log_opt):" >&2
        tail -5 "$work/loader.out" >&2
        exit 1
    fi
    t1=$(now)
    stop_sim
    rm -f "$work"/kv3-backup-*.s19
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }'
}

echo "Firmware: kv3genfw $firmware ($(grep -c '^S[123]' "$work/fw.s19") records); median of $runs runs"
echo "Machine load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '\n%-20s %10s %10s %7s %10s\n' "case" "log s" "no-log s" "ratio" "log bytes"
for case in "paced 115200:--baud 115200" "unpaced:"; do
    name=${case%%:*}
    opts=${case#*:}
    with=() without=()
    for _ in $(seq "$runs"); do
        with+=("$(reflash "$opts" "")")
        without+=("$(reflash "$opts" "--no-log")")
    done
    size=$(du -cb "$XDG_STATE_HOME"/kv3loader/logs/*.log | tail -1 | cut -f1)
    rm -f "$XDG_STATE_HOME"/kv3loader/logs/*.log
    awk -v n="$name" -v a="$(median "${with[@]}")" -v b="$(median "${without[@]}")" -v s="$((size / runs))" \
        'BEGIN { printf "%-20s %10.3f %10.3f %7.4f %10d\n", n, a, b, a / b, s }'
done

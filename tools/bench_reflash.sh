#!/usr/bin/env bash
# The reflash benchmark (make bench): the loader against the floor.
#
# Each case reflashes a fresh virtual ECU (boot jumper fitted, so the monitor
# road) with kv3loader while kv3sim records the traffic, then replays exactly
# the recorded requests with kv3replay against another fresh unit with the same
# options. The ratio loader / replay shows what the loader costs beyond the
# exchanges themselves. The loader also keeps the protocol's fixed pauses
# (the 1 s probe of the sector erase, 250 ms before each sector erase, the
# wake-up's 200 ms, the probes' time-outs), which the replay leaves out; they
# are measured from the loader's transcript (every silence of the loader over
# 100 ms) and shown as a column of their own.
#
#   tools/bench_reflash.sh [BUILD] ; environment: RUNS (3), FIRMWARE (kv3genfw
#   options of the firmware used, see below)
#
# Every figure is the median of RUNS runs. The default firmware is small
# (655 records of 32 bytes: one extra-flash sector, 3 KB of main flash and
# 8 data pages) so that the whole benchmark stays within about four minutes:
# paced at 115200 with a 16 ms adapter every 32-byte block costs at least
# 16 ms. The demo firmware (FIRMWARE="--extra-sectors 32 --main-kb 240",
# about 8,700 records) takes some 15 minutes a run. With so small a firmware
# the fixed pauses weigh heavily in the whole-reflash ratios; the last column
# leaves them out.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${RUNS:-3}
firmware=${FIRMWARE:-"--extra-sectors 1 --main-kb 3"}
# shellcheck source=tools/bench_unit.sh
. "$(dirname "$0")/bench_unit.sh"

# A fresh unit in its monitor with the given options; sets $dev.
start_sim() { start_unit --jumper "$@"; }
now() { date +%s.%N; }

# Seconds of the programming pass in a transcript: from the end of the
# exchange before the first C_WRITEX to the reply to the last one.
prog_window() {
    awk '$2 == "RX" { writing = ($3 == "c1"); if (writing && start == "") start = prev }
         $2 == "TX" && writing { end = $1 }
         { prev = $1 }
         END { printf "%.4f\n", end - start }' "$1"
}
# Seconds the loader was silent for more than 100 ms before a request, from
# its first request on (before it, the unit was waiting for the loader to start).
pauses() {
    awk '$2 == "RX" && started && $1 - prev > 0.1 { p += $1 - prev }
         $2 == "RX" { started = 1 }
         { prev = $1 }
         END { printf "%.4f\n", p }' "$1"
}

"$build/kv3genfw" $firmware -o "$work/fw.s19" > /dev/null

# One case, RUNS times: prints "loader replay loader_prog replay_prog pauses"
# (medians, seconds).
measure() {
    local sim_opts=$1 loader_opts=$2
    local l=() r=() lp=() rp=() p=()
    for _ in $(seq "$runs"); do
        # shellcheck disable=SC2086
        start_sim $sim_opts --transcript "$work/loader.log"
        local t0 t1
        t0=$(now)
        # shellcheck disable=SC2086
        if ! "$build/kv3loader" -n -f "$work/fw.s19" -c "$dev" $loader_opts > "$work/loader.out" 2>&1; then
            echo "the loader failed ($sim_opts / $loader_opts):" >&2
            tail -5 "$work/loader.out" >&2
            exit 1
        fi
        t1=$(now)
        stop_sim
        l+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }')")
        lp+=("$(prog_window "$work/loader.log")")
        p+=("$(pauses "$work/loader.log")")
        # shellcheck disable=SC2086
        start_sim $sim_opts --transcript "$work/replay.log"
        r+=("$("$build/kv3replay" "$work/loader.log" "$dev" | awk '{ print $(NF - 1) }')")
        stop_sim
        rp+=("$(prog_window "$work/replay.log")")
    done
    echo "$(median "${l[@]}") $(median "${r[@]}") $(median "${lp[@]}") $(median "${rp[@]}") $(median "${p[@]}")"
}

echo "Firmware: kv3genfw $firmware ($(grep -c '^S[123]' "$work/fw.s19") records); median of $runs runs"
echo "Machine load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '\n%-34s %9s %9s %7s %9s %9s\n' "case" "loader s" "replay s" "ratio" "pauses s" "ratio w/o"
declare -A whole
row() {  # name sim_opts loader_opts what(whole|prog)
    local m
    m=$(measure "$2" "$3")
    set -- "$1" "$4" $m
    local name=$1 what=$2 l=$3 r=$4 lp=$5 rp=$6 p=$7
    whole[$name]=$l
    if [ "$what" = prog ]; then
        awk -v n="$name (programming pass)" -v l="$lp" -v r="$rp" \
            'BEGIN { printf "%-34s %9.3f %9.3f %7.3f %9s %9s\n", n, l, r, l / r, "-", "-" }'
    else
        # "ratio w/o": the loader's time without its fixed pauses, over the replay's.
        awk -v n="$name" -v l="$l" -v r="$r" -v p="$p" \
            'BEGIN { printf "%-34s %9.3f %9.3f %7.3f %9.3f %9.3f\n", n, l, r, l / r, p, (l - p) / r }'
    fi
}
row "(a) paced 115200" "--baud 115200" "" whole
row "(b) unpaced" "" "" prog
row "(c) paced, --latency 16" "--baud 115200 --latency 16" "" whole
row "(c) paced, --latency 1" "--baud 115200 --latency 1" "" whole
row "(d) paced, ws 256" "--baud 115200" "--write-size 256" whole
row "(d) paced, --latency 16, ws 256" "--baud 115200 --latency 16" "--write-size 256" whole
row "(d) paced, --latency 1, ws 256" "--baud 115200 --latency 1" "--write-size 256" whole

echo
awk -v a="${whole[(a) paced 115200]}" -v d="${whole[(d) paced, ws 256]}" \
    -v c="${whole[(c) paced, --latency 16]}" -v dc="${whole[(d) paced, --latency 16, ws 256]}" 'BEGIN {
    printf "--write-size 256, paced:            %.2f times faster than records as they stand (target 1.15)\n", a / d
    printf "--write-size 256, paced, latency 16: %.2f times faster than without it (target 3)\n", c / dc }'

# Peak memory of the loader during a reflash of a whole 1 MB of flash,
# unpaced; the unit's monitor lacks the sector erase, so the loader checks the
# 768 extra-flash sectors by reading them back instead of pausing 250 ms
# before each of 768 erases.
"$build/kv3genfw" --extra-sectors 768 --main-kb 251 -o "$work/big.s19" > /dev/null
if [ -x /usr/bin/time ]; then
    start_sim --erase-1k absent
    /usr/bin/time -v "$build/kv3loader" -n -f "$work/big.s19" -c "$dev" > "$work/big.out" 2> "$work/big.err" ||
        { echo "the 1 MB reflash failed:" >&2; tail -5 "$work/big.err" >&2; exit 1; }
    stop_sim
    rss=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/big.err")
    echo "Peak RSS of the loader during a 1 MB reflash ($(wc -c < "$work/big.s19") bytes of S19): $((rss / 1024)).$(((rss % 1024) * 10 / 1024)) MB (target 8 MB)"
else
    echo "Peak RSS: /usr/bin/time is not installed, not measured"
fi

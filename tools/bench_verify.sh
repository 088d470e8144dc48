#!/usr/bin/env bash
# The check after a reflash: what it costs, against a virtual ECU paced like
# the real line at 115200 baud.
#
# 1. The read-back of the program flash on the monitor road (boot jumper
#    fitted), measured as tools/bench_read.sh measures --read: in the unit's
#    transcript, from the first program-flash C_READX after the last C_WRITEX
#    to the last one, over the wire time of those request/reply cycles (5
#    request bytes, 256 data bytes and the 3-byte triple, 10 bits a byte).
#    Target: 1.05 at most.
# 2. The whole monitor-road reflash with the check (the default) and with
#    --no-verify.
# 3. The whole jumperless (-j) reflash with the check and with --no-verify;
#    the difference is what the check adds there: the read-back of the file's
#    data pages before the reset and the block-CRC comparison after it (the
#    kept settings are read back either way). The CRC part alone is also
#    taken from the transcript: from the reset to the last 'k' reply.
#    Target: 2 s at most.
#
#   tools/bench_verify.sh [BUILD] ; environment: RUNS (3), FIRMWARE (kv3genfw
#   options, default the demo firmware "--extra-sectors 32 --main-kb 240":
#   233 sectors, some 70 s a monitor-road run with the check)
#
# Every figure is the median of RUNS runs.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${RUNS:-3}
firmware=${FIRMWARE:-"--extra-sectors 32 --main-kb 240"}
# shellcheck source=tools/bench_unit.sh
. "$(dirname "$0")/bench_unit.sh"

"$build/kv3genfw" $firmware -o "$work/fw.s19" > /dev/null
"$build/kv3genfw" $firmware --seed 2 -o "$work/old.s19" > /dev/null
now() { date +%s.%N; }

# "requests seconds wire-seconds" of the program-flash read-back in a transcript.
readback_window() {
    awk '$2 == "RX" && $3 == "c1" { n = 0 }
         $2 == "RX" && $3 == "c0" && $4 >= "70" { if (n == 0) first = $1; last = $1; n++ }
         END { wire = (n - 1) * (5 + 256 + 3) * 10 / 115200; printf "%d %.3f %.3f\n", n, last - first, wire }' "$1"
}
# Seconds from the final reset to the last reply to a 'k' request after it.
crc_window() {
    awk '$2 == "RX" && $3 == "b4" { reset = $1; k = 0 }
         $2 == "RX" && $3 == "00" && $5 == "6b" { k = 1 }
         $2 == "TX" && k { end = $1 }
         END { printf "%.3f\n", end - reset }' "$1"
}

# One run: the loader's whole time in seconds; the transcript in $work/t.log.
run_once() {
    local sim_opts=$1 loader_opts=$2
    # shellcheck disable=SC2086
    start_unit --load "$work/old.s19" --baud 115200 --transcript "$work/t.log" $sim_opts
    local t0 t1
    t0=$(now)
    # shellcheck disable=SC2086
    if ! "$build/kv3loader" $loader_opts -f "$work/fw.s19" -c "$dev" --backup-dir "$work" > "$work/out.txt" 2>&1; then
        echo "the reflash failed:" >&2; tail -5 "$work/out.txt" >&2; exit 1
    fi
    t1=$(now)
    stop_sim
    rm -f "$work"/kv3-backup-*.s19
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f\n", b - a }'
}

echo "Firmware: kv3genfw $firmware; paced at 115200 baud; $runs run(s) a case"
echo "Machine load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
mon=() mon_nv=() ratio=() jl=() jl_nv=() crc=()
for _ in $(seq "$runs"); do
    mon+=("$(run_once --jumper "")")
    read -r n l w <<< "$(readback_window "$work/t.log")"
    ratio+=("$(awk -v l="$l" -v w="$w" 'BEGIN { print l / w }')")
    echo "  monitor road, checked: ${mon[-1]} s; read-back of $n requests: $l s over $w s on the wire"
    mon_nv+=("$(run_once --jumper "--no-verify")")
    echo "  monitor road, --no-verify: ${mon_nv[-1]} s"
    jl+=("$(run_once "" "-j")")
    crc+=("$(crc_window "$work/t.log")")
    echo "  -j, checked: ${jl[-1]} s; reset to the last CRC reply: ${crc[-1]} s"
    jl_nv+=("$(run_once "" "-j --no-verify")")
    echo "  -j, --no-verify: ${jl_nv[-1]} s"
done
m=$(median "${mon[@]}") mn=$(median "${mon_nv[@]}") j=$(median "${jl[@]}") jn=$(median "${jl_nv[@]}")
echo "Median read-back time over the wire time: $(median "${ratio[@]}") (target: 1.05 at most)"
echo "Monitor road: $m s checked, $mn s with --no-verify ($(awk -v a="$m" -v b="$mn" 'BEGIN { printf "%+.2f", a - b }') s)"
echo "Jumperless: $j s checked, $jn s with --no-verify ($(awk -v a="$j" -v b="$jn" 'BEGIN { printf "%+.2f", a - b }') s; target: 2 s at most); CRC comparison after the reset: $(median "${crc[@]}") s"

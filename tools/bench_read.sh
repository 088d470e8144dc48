#!/usr/bin/env bash
# The read benchmark (make bench): kv3loader --read against a virtual ECU
# paced like the real line, 115200 baud, and the wire time of what it moved.
#
# Every C_READX asks for 256 bytes: 5 request bytes out, 256 data bytes and
# the 3-byte reply triple back, 10 bits a byte on the line. The read phase is
# measured in the unit's transcript from the first C_READX it took to the
# last one, which covers the request/reply cycles of all but the last; the
# ratio is that time over the wire time of those cycles. The probe, the
# format queries, the block CRCs and the boot entry before the first
# C_READX, and the reset after it, are not part of the read.
#
# The virtual line times every byte from its own clock (a request is taken
# once it has crossed, a reply's bytes reach the loader in slices of about
# 2 ms, each once it has crossed), so what it costs beyond the wire time is
# the host's wake-ups on each side, not an oversleep that adds up: kv3replay,
# which sends exactly the loader's recorded requests and does nothing else,
# is timed the same way against a fresh unit, as the floor of what any
# client can reach on it.
#
#   tools/bench_read.sh [BUILD] ; environment: RUNS (3), FIRMWARE (kv3genfw
#   options, default "--extra-sectors 1 --main-kb 16": with new-serial
#   firmware the loader skips the blank 64 KB blocks by their CRC and reads
#   3 blocks and the 32 data pages, about 20 s a run), MONITOR=1 to read a
#   unit in its monitor instead (all 1020 sectors: some 97 s a run)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${RUNS:-3}
firmware=${FIRMWARE:-"--extra-sectors 1 --main-kb 16"}
# shellcheck source=tools/bench_unit.sh
. "$(dirname "$0")/bench_unit.sh"

"$build/kv3genfw" $firmware -o "$work/fw.s19" > /dev/null
if [ "${MONITOR:-0}" = 1 ]; then unit_opts="--jumper"; loader_opts=""; what="unit in its monitor"
else unit_opts=""; loader_opts="-j"; what="new-serial firmware, -j"; fi

# A fresh unit paced like the real line, its transcript in $1; sets $dev.
start_sim() {
    # shellcheck disable=SC2086
    start_unit --load "$work/fw.s19" --baud 115200 --transcript "$1" $unit_opts
}
# "requests seconds wire-seconds" of the read phase in a transcript.
read_window() {
    awk '$2 == "RX" && $3 == "c0" { if (n == 0) first = $1; last = $1; n++ }
         END { wire = (n - 1) * (5 + 256 + 3) * 10 / 115200; printf "%d %.3f %.3f\n", n, last - first, wire }' "$1"
}

loader=() floor=()
echo "Firmware: kv3genfw $firmware; $what; paced at 115200 baud; $runs run(s)"
echo "Machine load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%9s %9s %9s %9s %11s %13s\n' "requests" "wire s" "loader s" "replay s" "loader/wire" "loader/replay"
for _ in $(seq "$runs"); do
    rm -f "$work/out.s19"
    start_sim "$work/loader.log"
    # shellcheck disable=SC2086
    if ! "$build/kv3loader" --read "$work/out.s19" -c "$dev" $loader_opts > "$work/loader.out" 2>&1; then
        echo "the read failed:" >&2; tail -5 "$work/loader.out" >&2; exit 1
    fi
    stop_sim
    start_sim "$work/replay.log"
    "$build/kv3replay" "$work/loader.log" "$dev" > /dev/null
    stop_sim
    read -r n l w <<< "$(read_window "$work/loader.log")"
    read -r _ r _ <<< "$(read_window "$work/replay.log")"
    awk -v n="$n" -v w="$w" -v l="$l" -v r="$r" \
        'BEGIN { printf "%9d %9.3f %9.3f %9.3f %11.4f %13.4f\n", n, w, l, r, l / w, l / r }'
    loader+=("$(awk -v l="$l" -v w="$w" 'BEGIN { print l / w }')")
    floor+=("$(awk -v r="$r" -v w="$w" 'BEGIN { print r / w }')")
done
echo "Median read time over the wire time: loader $(median "${loader[@]}"), replay $(median "${floor[@]}") (target for the loader: 1.05 at most)"

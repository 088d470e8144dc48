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
#   tools/bench_read.sh [BUILD] ; environment: RUNS (3), FIRMWARE (kv3genfw
#   options, default "--extra-sectors 1 --main-kb 16": with new-serial
#   firmware the loader skips the blank 64 KB blocks by their CRC and reads
#   3 blocks and the 32 data pages, about 20 s a run), MONITOR=1 to read a
#   unit in its monitor instead (all 1020 sectors: some 97 s a run)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${RUNS:-3}
firmware=${FIRMWARE:-"--extra-sectors 1 --main-kb 16"}
work=$(mktemp -d)
sim=""
cleanup() {
    if [ -n "$sim" ]; then kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

"$build/kv3genfw" $firmware -o "$work/fw.s19" > /dev/null
if [ "${MONITOR:-0}" = 1 ]; then unit_opts="--jumper"; loader_opts=""; what="unit in its monitor"
else unit_opts=""; loader_opts="-j"; what="new-serial firmware, -j"; fi

ratios=()
echo "Firmware: kv3genfw $firmware; $what; paced at 115200 baud; $runs run(s)"
echo "Machine load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%10s %10s %10s %8s\n' "requests" "read s" "wire s" "ratio"
for _ in $(seq "$runs"); do
    rm -f "$work/unit.bin" "$work/t.log" "$work/out.s19"
    # shellcheck disable=SC2086
    "$build/kv3sim" --load "$work/fw.s19" --state "$work/unit.bin" --baud 115200 --transcript "$work/t.log" \
        $unit_opts > "$work/sim.out" 2> "$work/sim.err" &
    sim=$!
    dev=""
    for _ in $(seq 100); do
        dev=$(head -n 1 "$work/sim.out" 2>/dev/null || true)
        [ -n "$dev" ] && break
        sleep 0.05
    done
    [ -n "$dev" ] || { echo "kv3sim did not start" >&2; cat "$work/sim.err" >&2; exit 1; }
    # shellcheck disable=SC2086
    if ! "$build/kv3loader" --read "$work/out.s19" -c "$dev" $loader_opts > "$work/loader.out" 2>&1; then
        echo "the read failed:" >&2; tail -5 "$work/loader.out" >&2; exit 1
    fi
    kill "$sim"; wait "$sim" || true; sim=""
    line=$(awk '$2 == "RX" && $3 == "c0" { if (n == 0) first = $1; last = $1; n++ }
                END { cycles = n - 1; wire = cycles * (5 + 256 + 3) * 10 / 115200
                      printf "%10d %10.3f %10.3f %8.4f\n", n, last - first, wire, (last - first) / wire }' "$work/t.log")
    echo "$line"
    ratios+=("$(echo "$line" | awk '{ print $4 }')")
done
median=$(printf '%s\n' "${ratios[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
echo "Median ratio of the read time to the wire time: $median (target 1.05 at most)"

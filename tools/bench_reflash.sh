#!/usr/bin/env bash
# Times a whole reflash against a virtual ECU paced like a real 115200-baud
# line, and compares it with the time the bytes alone need on such a line:
# the loader should wait for the line and its protocol's fixed pauses only.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
work=$(mktemp -d)
trap 'kill $sim 2>/dev/null; rm -rf "$work"' EXIT
cd "$work"
"$build/kv3genfw" --extra-sectors 8 --main-kb 120 -o fw.s19
"$build/kv3sim" --jumper --baud 115200 --state unit.bin --transcript t.log > sim.out 2> sim.err &
sim=$!
for _ in $(seq 50); do dev=$(head -n 1 sim.out 2>/dev/null || true); [ -n "$dev" ] && break; sleep 0.1; done
start=$(date +%s.%N)
"$build/kv3loader" -n -f fw.s19 -c "$dev" > loader.out
end=$(date +%s.%N)
kill $sim; wait $sim || true
bytes=$(awk '$2=="RX"||$2=="TX"{n+=NF-2} END{print n}' t.log)
awk -v b="$bytes" -v s="$start" -v e="$end" 'BEGIN{
    printf "reflash: %.1f s; %d bytes on the line need %.1f s at 11520 bytes/s;\n", e-s, b, b/11520
    printf "the rest is the protocol'"'"'s fixed pauses (250 ms before each of 8 sector erases, the 1 s sector-erase probe, wake-up)\n"}'

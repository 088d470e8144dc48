#!/usr/bin/env bash
# The demo: real reflashes of the virtual ECU with kv3loader, end to end.
#   1. a unit in its boot monitor (boot jumper fitted) with old firmware;
#   2. a unit running new-serial firmware with its own calibrations, flashed
#      without the jumper while keeping them;
#   3. a quick reflash of the same file (nothing to do), and of a file with a
#      few changed sectors (only those are rewritten).
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=$(cd "$build" && pwd)

work=$(mktemp -d)
sim_pid=""
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

say() { printf '\n\033[1m=== %s\033[0m\n' "$*"; }

# Starts kv3sim with the given options and sets $device to the pty it serves.
start_sim() {
    "$build/kv3sim" --state "$work/unit.bin" "$@" > "$work/sim.out" 2> "$work/sim.err" &
    sim_pid=$!
    for _ in $(seq 50); do
        device=$(head -n 1 "$work/sim.out" 2>/dev/null || true)
        [ -n "$device" ] && return 0
        sleep 0.1
    done
    echo "kv3sim did not start:" >&2
    cat "$work/sim.err" >&2
    exit 1
}

stop_sim() {
    kill "$sim_pid"
    wait "$sim_pid" || true
    sim_pid=""
}

# Generated firmware: about 270 KB across 32 sectors of the extra flash and
# the main flash, with a data-format line and 'P'/'M' page marks.
"$build/kv3genfw" --seed 1 --extra-sectors 32 --main-kb 240 -o "$work/kv3.s19"
"$build/kv3genfw" --seed 2 --extra-sectors 32 --main-kb 240 -o "$work/old.s19"
"$build/kv3genfw" --seed 1 --extra-sectors 32 --main-kb 240 --tweak 3 -o "$work/kv3-tweaked.s19"
echo "Sample firmware: $(wc -c < "$work/kv3.s19") bytes, $(wc -l < "$work/kv3.s19") lines"

say "1. Unit in its boot monitor (boot jumper fitted), old firmware in flash"
start_sim --jumper --load "$work/old.s19"
echo "kv3sim serves $device"
(cd "$work" && "$build/kv3loader" -c "$device")
stop_sim
say "What the virtual ECU holds now"
"$build/kv3state" "$work/unit.bin" "$work/kv3.s19"

say "2. Unit running its firmware, with its own calibrations: jumperless reflash (-j), checked (--verify)"
rm -f "$work/unit.bin"
start_sim --load "$work/old.s19" --fill-page 2=a2 --fill-page 3=a3 --fill-page 4=a4 --fill-page 5=a5 --ports 5a
(cd "$work" && "$build/kv3loader" -j --verify -c "$device")
stop_sim
say "What the virtual ECU holds now: pages 2-5 and the port states are the unit's own"
"$build/kv3state" "$work/unit.bin" "$work/kv3.s19"

say "3a. Quick reflash (-q) of the same file"
start_sim
(cd "$work" && "$build/kv3loader" -q -c "$device")
stop_sim

say "3b. Quick reflash (-q --verify) of a file with three changed sectors"
start_sim
(cd "$work" && "$build/kv3loader" -q --verify -f kv3-tweaked.s19 -c "$device")
stop_sim
say "What the virtual ECU holds now"
"$build/kv3state" "$work/unit.bin" "$work/kv3-tweaked.s19"

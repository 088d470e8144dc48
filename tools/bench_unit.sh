# Sourced by the benchmark scripts (tools/bench_*.sh), which set $build first:
# a scratch folder $work removed on exit, one virtual ECU at a time, and the
# median of a list of figures.
work=$(mktemp -d)
sim=""
cleanup() {
    if [ -n "$sim" ]; then kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

# Starts a fresh unit with its state in $work/unit.bin and the given kv3sim
# options; sets $dev.
start_unit() {
    # The last unit's device name must not be taken for this one's.
    rm -f "$work/unit.bin" "$work/sim.out"
    "$build/kv3sim" --state "$work/unit.bin" "$@" > "$work/sim.out" 2> "$work/sim.err" &
    sim=$!
    dev=""
    for _ in $(seq 100); do
        dev=$(head -n 1 "$work/sim.out" 2>/dev/null || true)
        [ -n "$dev" ] && return 0
        sleep 0.05
    done
    echo "kv3sim did not start:" >&2
    cat "$work/sim.err" >&2
    exit 1
}
stop_sim() {
    kill "$sim"
    wait "$sim" || true
    sim=""
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

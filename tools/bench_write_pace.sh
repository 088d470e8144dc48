#!/usr/bin/env bash
# What the write size chosen by the line gains behind a slow adapter: paced
# reflashes (kv3sim --baud 115200) of the monitor road (-n, boot jumper
# fitted), -j and -q, each with --no-verify, on a fresh virtual ECU behind an
# adapter with a 16 ms latency timer and behind none, by the Linux loader and
# (where the Windows builds are there) the Windows loader under Wine. Three
# write sizes each: --write-size records (the records as they stand: what
# the loader sent by default before it chose by itself), the default (no
# --write-size) and --write-size 256. The figure is the run's own time, its
# closing line's "in T s"; median of RUNS runs.
#
#   tools/bench_write_pace.sh [BUILD] [WINDOWS_BUILD] [WINE_BUILD]
#   (defaults build, build-windows, build-wine: make windows and
#   make test-windows make the last two); environment: RUNS (1), FIRMWARE
#   (kv3genfw options, default "--extra-sectors 8 --main-kb 64": about 1,300
#   records of 32 bytes), TWEAK (main-flash sectors -q rewrites, default 48),
#   LATENCIES (default "16 0"), PLATFORMS (default "linux windows"), ROADS
#   (default "monitor -j -q").
#
# It prints one table row per road, platform and latency, and fails where
# behind 16 ms the default is not at least 3 times faster than the records
# as they stand or takes more than 1.05 times --write-size 256, or where at
# 0 ms it takes more than 1.05 times the records as they stand.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
wbuild=${2:-build-windows}
wine_build=${3:-build-wine}
runs=${RUNS:-1}
firmware=${FIRMWARE:-"--extra-sectors 8 --main-kb 64"}
tweak=${TWEAK:-48}
latencies=${LATENCIES:-"16 0"}
platforms=${PLATFORMS:-"linux windows"}
roads=${ROADS:-"monitor -j -q"}
# shellcheck source=tools/bench_unit.sh
. "$(dirname "$0")/bench_unit.sh"

exe=""
if [[ " $platforms " == *" windows "* ]]; then
    if [ -x "$wbuild/kv3loader.exe" ] && command -v wine > /dev/null; then
        exe=$(cd "$wbuild" && pwd)/kv3loader.exe
        mkdir -p "$wine_build"
        prefix=$(cd "$wine_build" && pwd)/wine-prefix
        "$(dirname "$0")/wine_prefix.sh" "$prefix" > /dev/null
        export WINEPREFIX="$prefix" WINEDEBUG=-all
    else
        echo "bench_write_pace: no $wbuild/kv3loader.exe or no wine: the Linux loader only" >&2
        platforms=linux
    fi
fi

# shellcheck disable=SC2086
"$build/kv3genfw" $firmware -o "$work/old.s19" > /dev/null
# shellcheck disable=SC2086
"$build/kv3genfw" $firmware --tweak "$tweak" -o "$work/new.s19" > /dev/null
winpath() { echo "Z:$(echo "$1" | tr / '\\')"; }
com=com238
link=""

# The closing line's seconds.
own_time() { tr -d '\r' < "$1" | sed -n 's/^Result: success.* in \([0-9.]*\) s.*/\1/p'; }

# one_run PLATFORM ROAD LATENCY SIZE: prints the run's own time.
one_run() {
    local platform=$1 road=$2 latency=$3 size=$4 unit=() args=()
    unit=(--baud 115200)
    [ "$latency" -gt 0 ] && unit+=(--latency "$latency")
    case $road in
        monitor) unit+=(--jumper); args=(-n) ;;
        -j) unit+=(--load "$work/old.s19"); args=(-j) ;;
        -q) unit+=(--load "$work/old.s19"); args=(-q) ;;
    esac
    args+=(--no-verify)
    case $size in
        default) ;;
        *) args+=(--write-size "$size") ;;
    esac
    start_unit "${unit[@]}"
    if [ "$platform" = linux ]; then
        (cd "$work" && "$build/kv3loader" -f "$work/new.s19" -c "$dev" "${args[@]}" > "$work/run.out" 2>&1) ||
            { cat "$work/run.out" >&2; exit 1; }
    else
        link="$prefix/dosdevices/$com"
        ln -sfn "$dev" "$link"
        (cd "$work" && wine "$exe" -f "$(winpath "$work/new.s19")" -c "${com^^}" "${args[@]}" > "$work/run.out" 2>&1) ||
            { cat "$work/run.out" >&2; exit 1; }
        rm -f "$link"
    fi
    stop_sim
    own_time "$work/run.out"
}

failed=0
printf '| road | loader | latency | records s | default s | 256 s | records / default | default / 256 |\n'
printf '|---|---|---:|---:|---:|---:|---:|---:|\n'
for road in $roads; do
    for platform in $platforms; do
        for latency in $latencies; do
            declare -A t=()
            for size in records default 256; do
                figures=()
                for _ in $(seq "$runs"); do figures+=("$(one_run "$platform" "$road" "$latency" "$size")"); done
                t[$size]=$(median "${figures[@]}")
            done
            gain=$(echo "scale=3; ${t[records]} / ${t[default]}" | bc)
            over=$(echo "scale=3; ${t[default]} / ${t[256]}" | bc)
            printf '| %s | %s | %s ms | %s | %s | %s | %s | %s |\n' "$road" "$platform" "$latency" \
                "${t[records]}" "${t[default]}" "${t[256]}" "$gain" "$over"
            if [ "$latency" -ge 16 ]; then
                [ "$(echo "$gain < 3" | bc)" -eq 1 ] && { echo "  behind $latency ms: less than 3 times faster" >&2; failed=1; }
                [ "$(echo "$over > 1.05" | bc)" -eq 1 ] && { echo "  behind $latency ms: over 1.05 times --write-size 256" >&2; failed=1; }
            elif [ "$latency" -eq 0 ]; then
                [ "$(echo "${t[default]} / ${t[records]} > 1.05" | bc -l)" -eq 1 ] &&
                    { echo "  at 0 ms: slower than the records as they stand" >&2; failed=1; }
            fi
            unset t
        done
    done
done
exit "$failed"

#!/usr/bin/env bash
# The Windows loader's speed: a paced reflash (kv3sim --baud 115200, the
# monitor road) by kv3loader.exe under Wine against the same reflash by the
# Linux loader, each on a fresh virtual ECU, RUNS times (median). Two figures
# each: the run's own time from the start of the program (its closing line's
# "in T s"), and the whole run as the shell sees it, which on Windows
# includes Wine's start of a process (some 0.5 s here; Windows itself starts
# one in a few ms). It fails when the Windows loader's own time is more than
# 1.05 times the Linux loader's.
#
#   tools/bench_windows.sh [BUILD] [WINDOWS_BUILD] [WINE_BUILD]
#   (defaults build, build-windows, build-wine: make windows and
#   make test-windows make the last two); environment: RUNS (3), FIRMWARE
#   (kv3genfw options, default "--extra-sectors 8 --main-kb 64": about 1,300
#   records, some 25 s a run at 115200 baud)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
exe=$(cd "${2:-build-windows}" && pwd)/kv3loader.exe
prefix=$(cd "${3:-build-wine}" && pwd)/wine-prefix
runs=${RUNS:-3}
firmware=${FIRMWARE:-"--extra-sectors 8 --main-kb 64"}
# shellcheck source=tools/bench_unit.sh
. "$(dirname "$0")/bench_unit.sh"
"$(dirname "$0")/wine_prefix.sh" "$prefix" > /dev/null
export WINEPREFIX="$prefix" WINEDEBUG=-all

"$build/kv3genfw" $firmware -o "$work/fw.s19" > /dev/null
winfw="Z:$(echo "$work/fw.s19" | tr / '\\')"
com=com239
link="$prefix/dosdevices/$com"
now() { date +%s.%N; }

# The closing line's seconds.
own_time() { tr -d '\r' < "$1" | sed -n 's/^Result: success - wrote [0-9]* bytes in \([0-9.]*\) s.*/\1/p'; }

linux=() windows=() linux_own=() windows_own=()
for _ in $(seq "$runs"); do
    start_unit --jumper --baud 115200
    t0=$(now)
    (cd "$work" && "$build/kv3loader" -f "$work/fw.s19" -c "$dev" > "$work/linux.out" 2>&1) ||
        { cat "$work/linux.out"; exit 1; }
    linux+=("$(echo "$(now) - $t0" | bc)")
    linux_own+=("$(own_time "$work/linux.out")")
    stop_sim

    start_unit --jumper --baud 115200
    ln -sfn "$dev" "$link"
    t0=$(now)
    (cd "$work" && wine "$exe" -f "$winfw" -c "${com^^}" > "$work/windows.out" 2>&1) ||
        { cat "$work/windows.out"; exit 1; }
    windows+=("$(echo "$(now) - $t0" | bc)")
    windows_own+=("$(own_time "$work/windows.out")")
    stop_sim
    rm -f "$link"
done
l=$(median "${linux[@]}")
w=$(median "${windows[@]}")
lo=$(median "${linux_own[@]}")
wo=$(median "${windows_own[@]}")
ratio=$(echo "scale=3; $wo / $lo" | bc)
printf 'paced reflash (%s), median of %d:\n' "$firmware" "$runs"
printf '  the run'"'"'s own time: Linux %.1f s, Windows under Wine %.1f s, ratio %s\n' "$lo" "$wo" "$ratio"
printf '  as the shell sees it: Linux %.2f s, Windows under Wine %.2f s, ratio %s\n' "$l" "$w" \
    "$(echo "scale=3; $w / $l" | bc)"
if [ "$(echo "$ratio > 1.05" | bc)" -eq 1 ]; then
    echo "bench_windows: the Windows loader takes more than 1.05 times the Linux loader's time" >&2
    exit 1
fi

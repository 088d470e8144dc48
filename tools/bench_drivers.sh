#!/usr/bin/env bash
# A paced reflash (kv3sim --baud 115200, the monitor road) by the loader in the
# driver tests' guest through ftdi_sio (QEMU's emulated FTDI adapter, the
# guest's /dev/ttyUSB0) and through 8250 (its 16550 UART, /dev/ttyS1) against
# the same reflash by the same loader on the host through kv3sim's
# pseudo-terminal, each on a fresh virtual ECU, RUNS times (median of the
# runs' own times, their closing lines' "in T s").
#
#   tools/bench_drivers.sh [BUILD] [GUEST]
#   (defaults build-drivers and BUILD/guest: make test-drivers makes both);
#   environment: RUNS (3), FIRMWARE (kv3genfw options, default
#   "--extra-sectors 8 --main-kb 64": about 1,300 records, some 25 s a run)
set -euo pipefail
build=$(cd "${1:-build-drivers}" && pwd)
guest=$(cd "${2:-$build/guest}" && pwd)
runs=${RUNS:-3}
firmware=${FIRMWARE:-"--extra-sectors 8 --main-kb 64"}
# shellcheck source=tools/bench_unit.sh
. "$(dirname "$0")/bench_unit.sh"
accel=$(cat "$guest/accel" 2> /dev/null || echo tcg)

"$build/kv3genfw" $firmware -o "$work/fw.s19" > /dev/null
own_time() { sed -n 's/^Result: success - wrote [0-9]* bytes in \([0-9.]*\) s.*/\1/p' "$1"; }

# The guest's jobs, one a device: the same command, its output kept off the
# console but for the closing line.
for tty in ttyUSB0 ttyS1; do
    rm -rf "$work/job"
    mkdir "$work/job"
    cp "$work/fw.s19" "$work/job/"
    echo "/dev/$tty" > "$work/job/devices"
    echo "kv3loader -f fw.s19 -c /dev/$tty > /tmp/out 2>&1; s=\$?; grep '^Result' /tmp/out; exit \$s" > "$work/job/cmd"
    (cd "$work" && find job | busybox cpio -o -H newc 2> /dev/null) > "$work/job.cpio"
    cat "$work/job.cpio" "$guest/initrd.gz" > "$work/initrd-$tty"
done

# One paced reflash in a guest whose line to the unit is the device given by
# QEMU's options after the first; its own time in $took.
guest_run() {
    local tty=$1
    shift
    start_unit --jumper --baud 115200
    rm -f "$work/console"
    timeout 300 qemu-system-x86_64 -accel "$accel" -m 256 -smp 1 -display none -no-reboot -nic none \
        -kernel "$guest/vmlinuz" -initrd "$work/initrd-$tty" -append "console=ttyS0 loglevel=1 panic=-1" \
        -serial "file:$work/console" -chardev "serial,id=line0,path=$dev" "$@" > "$work/qemu.out" 2>&1 || true
    grep -q 'kv3-guest: status 0' "$work/console" || { cat "$work/console" "$work/qemu.out" >&2; exit 1; }
    stop_sim
    took=$(own_time "$work/console")
}

pty=() ftdi=() uart=()
for _ in $(seq "$runs"); do
    start_unit --jumper --baud 115200
    (cd "$work" && "$build/kv3loader" -f "$work/fw.s19" -c "$dev" > "$work/pty.out" 2>&1) ||
        { cat "$work/pty.out"; exit 1; }
    pty+=("$(own_time "$work/pty.out")")
    stop_sim
    guest_run ttyUSB0 -device qemu-xhci,id=xhci -device usb-serial,bus=xhci.0,chardev=line0
    ftdi+=("$took")
    guest_run ttyS1 -serial chardev:line0
    uart+=("$took")
done
p=$(median "${pty[@]}")
f=$(median "${ftdi[@]}")
u=$(median "${uart[@]}")
printf 'paced reflash (%s), median of %d, the run'"'"'s own time (guests under %s):\n' "$firmware" "$runs" "$accel"
printf '  through a pty on the host %.1f s\n' "$p"
printf '  through ftdi_sio in the guest %.1f s, ratio %s\n' "$f" "$(echo "scale=3; $f / $p" | bc)"
printf '  through 8250 in the guest %.1f s, ratio %s\n' "$u" "$(echo "scale=3; $u / $p" | bc)"

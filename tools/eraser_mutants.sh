#!/usr/bin/env bash
# Breaks image/eraser.s the way an edit might, one mutant at a time, and runs
# the eraser's tests on the processor model against each rebuilt eraser: every
# mutant must make them fail, and none may crash them. The unbroken source,
# rebuilt the same way, must pass, so that a failure is the mutant's doing.
#
#   tools/eraser_mutants.sh KV3_TESTS     (the kv3_tests binary of a build)
#
# Exit status 0: every mutant caught; 1: one survived, or a test crashed, or
# a mutant no longer applies to the source; 77: the S12X assembler is missing
# (Debian package binutils-m68hc1x); with KV3_NO_SKIPS set that is 1.
set -uo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
tests=${1:?usage: tools/eraser_mutants.sh KV3_TESTS}
# The tests that judge what the eraser does; BrokenErasersAreCaught patches
# the shipped eraser's bytes and is no judge of another build.
filter='EraserOnTheModel.*:-EraserOnTheModel.BrokenErasersAreCaught'

for tool in m68hc11-as m68hc11-ld m68hc11-objcopy; do
    if ! command -v "$tool" >/dev/null; then
        echo "eraser_mutants: $tool not found (Debian package binutils-m68hc1x)" >&2
        if [ -n "${KV3_NO_SKIPS:-}" ] && [ "${KV3_NO_SKIPS}" != 0 ]; then exit 1; fi
        exit 77
    fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name|sed expression applied to a copy of eraser.s
mutants=(
    "XGATE left running|s/movw  #0x8000, XGMCTL/movw  #0x0080, XGMCTL/"
    "COP servicing removed from the wait loop|s/^3:      bsr   service_cop/3:/"
    "COP servicing removed from the CRC loop|/^crc_span:/,/eora/ s/bsr   service_cop/nop/"
    "COP servicing removed everywhere|s/bsr   service_cop/nop/"
    "CRC loop ended early|s/movw  #vectors_end, 0,sp/movw  #vectors_end - 16, 0,sp/"
    "monitor guard inverted|s/^        bhs   9f/        blo   9f/"
    "RAM copy cut short|s/cpx   #ram_code_end/cpx   #ram_code_end - 2/"
    "no step to the next page|s/^        incb  /        nop   /"
    "phrase count per sector halved|s/^PHRASES_PER_SECTOR = SECTOR_SIZE \/ 8/PHRASES_PER_SECTOR = SECTOR_SIZE \/ 16/"
    "phrase count per sector doubled|s/^PHRASES_PER_SECTOR = SECTOR_SIZE \/ 8/PHRASES_PER_SECTOR = SECTOR_SIZE \/ 4/"
)

# build NAME EXPR: a copy of the tree's eraser sources with EXPR applied,
# assembled into $work/NAME/out/eraser.s19. Fails when EXPR changes nothing.
build() {
    local dir="$work/$1" expr=$2
    mkdir -p "$dir/image" "$dir/tools" "$dir/out"
    cp "$here/image/eraser.ld" "$here/image/eraser_lines.inc" "$dir/image/"
    cp "$here/tools/gen_eraser.sh" "$dir/tools/"
    sed -e "$expr" "$here/image/eraser.s" >"$dir/image/eraser.s"
    if [ -n "$expr" ] && cmp -s "$here/image/eraser.s" "$dir/image/eraser.s"; then
        echo "eraser_mutants: '$1' no longer applies to image/eraser.s ($expr)" >&2
        return 1
    fi
    bash "$dir/tools/gen_eraser.sh" "$dir/out" >"$dir/build.log" 2>&1 || {
        echo "eraser_mutants: '$1' does not assemble:" >&2
        cat "$dir/build.log" >&2
        return 1
    }
}

# run NAME: the eraser tests on that build; prints the failed tests.
run() {
    KV3_ERASER_S19="$work/$1/out/eraser.s19" "$tests" --gtest_filter="$filter" >"$work/$1/tests.log" 2>&1
}

status=0
if ! build unbroken "" || ! run unbroken; then
    echo "eraser_mutants: the unbroken eraser, rebuilt here, does not pass its tests:" >&2
    cat "$work/unbroken/tests.log" >&2
    exit 1
fi
echo "unbroken eraser: passes"

n=0
for m in "${mutants[@]}"; do
    n=$((n + 1))
    name=${m%%|*}
    dir="m$n"
    build "$dir" "${m#*|}" || { status=1; continue; }
    SECONDS=0; run "$dir"
    rc=$?
    failed=$(sed -n 's/^\[  FAILED  \] \(EraserOnTheModel\.[A-Za-z]*\) (.*/\1/p' "$work/$dir/tests.log" | sort -u | tr '\n' ' ')
    if [ "$rc" -eq 0 ]; then
        echo "SURVIVED: $name (every eraser test passed)"
        status=1
    elif [ "$rc" -ne 1 ] || [ -z "$failed" ]; then
        echo "CRASHED: $name (kv3_tests ended with status $rc)"
        tail -20 "$work/$dir/tests.log"
        status=1
    else
        echo "caught: $name, by $failed (${SECONDS} s)"
    fi
done
exit "$status"

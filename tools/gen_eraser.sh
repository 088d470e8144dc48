#!/usr/bin/env bash
# Builds the eraser image from image/eraser.s with the GNU assembler for the
# S12X (Debian package binutils-m68hc1x) and puts its S-record lines into
# image/eraser_lines.inc (its five comment lines kept).
#
#   tools/gen_eraser.sh          rewrite image/eraser_lines.inc
#   tools/gen_eraser.sh DIR      only write DIR/eraser.s19 (LF line ends)
#                                and DIR/eraser.elf (symbols, for the tests)
#
# The program checks a CRC-16 of itself before it runs, so it is assembled
# twice: once to get its bytes, and again with IMAGE_CRC set to their CRC.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
src="$here/image/eraser.s"
script="$here/image/eraser.ld"
inc="$here/image/eraser_lines.inc"
outdir=${1:-}

for tool in m68hc11-as m68hc11-ld m68hc11-objcopy; do
    command -v "$tool" >/dev/null || {
        echo "gen_eraser: $tool not found (Debian package binutils-m68hc1x)" >&2
        exit 1
    }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# build DEFSYM...: assembles and links into $work/eraser.elf
build() {
    m68hc11-as -mm9s12x "$@" -o "$work/eraser.o" "$src"
    m68hc11-ld -T "$script" -o "$work/eraser.elf" "$work/eraser.o"
    m68hc11-objcopy -O binary -j .text "$work/eraser.elf" "$work/code.bin"
    m68hc11-objcopy -O binary -j .vectors "$work/eraser.elf" "$work/vectors.bin"
}

# CRC-16, polynomial 0x1021, initial value 0xFFFF, MSB first: the check that
# eraser.s runs over its code (without the CRC word at its end) and vectors.
image_crc() {
    local crc=0xFFFF b i
    for b in $( (head -c 796 "$work/code.bin"; cat "$work/vectors.bin") | od -An -v -tu1); do
        crc=$((crc ^ (b << 8)))
        for i in 1 2 3 4 5 6 7 8; do
            if ((crc & 0x8000)); then
                crc=$((((crc << 1) ^ 0x1021) & 0xFFFF))
            else
                crc=$(((crc << 1) & 0xFFFF))
            fi
        done
    done
    printf '0x%04X' "$crc"
}

build
crc=$(image_crc)
build --defsym "IMAGE_CRC=$crc"
stored=$(tail -c 2 "$work/code.bin" | od -An -tx1 | tr -d ' \n')
if [ "$(printf '0x%s' "${stored^^}")" != "$crc" ] || [ "$(image_crc)" != "$crc" ]; then
    echo "gen_eraser: the CRC word did not land at the end of the code" >&2
    exit 1
fi

# objcopy names the S0 header after the output file and writes S2 records
# (global addresses above 0xFFFF) with an S8 record for the entry point.
(cd "$work" && m68hc11-objcopy -O srec --srec-len=16 eraser.elf eraser.s19)
tr -d '\r' <"$work/eraser.s19" >"$work/eraser.lines"

lines=$(wc -l <"$work/eraser.lines")
if [ "$lines" -ne 67 ]; then
    echo "gen_eraser: expected 67 S-record lines, got $lines" >&2
    exit 1
fi

if [ -n "$outdir" ]; then
    cp "$work/eraser.lines" "$outdir/eraser.s19"
    cp "$work/eraser.elf" "$outdir/eraser.elf"
    exit 0
fi

{
    sed -n '1,5p' "$inc"
    while IFS= read -r l; do printf '"%s",\n' "$l"; done <"$work/eraser.lines"
} >"$work/eraser_lines.inc"
if cmp -s "$work/eraser_lines.inc" "$inc"; then
    echo "image/eraser_lines.inc is up to date"
else
    cp "$work/eraser_lines.inc" "$inc"
    echo "image/eraser_lines.inc updated"
fi

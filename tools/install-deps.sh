#!/usr/bin/env bash
# Installs the Debian packages a task needs, and only those missing:
#   tools/install-deps.sh build    what the programs and the demo need
#   tools/install-deps.sh test     that, and what the tests need
#   tools/install-deps.sh package  that, and what `make package` needs
#   tools/install-deps.sh windows  the cross compiler for `make windows`, and
#                                  Wine and zip for its zip and `make test-windows`
#   tools/install-deps.sh drivers  the test set, and the virtual machine of
#                                  `make test-drivers`: QEMU, Debian's kernel, busybox
# As root it runs apt-get itself, otherwise through sudo; when it can do
# neither it prints the command to run and stops with status 1.
set -euo pipefail

build=(cmake g++ make zlib1g-dev)
# srecord: an independent S-record tool the image tests compare against;
# binutils-m68hc1x: the assembler for the embedded eraser program;
# util-linux: setpriv, to run the loader as an unprivileged user;
# man-db: the installed manual pages are read back; dpkg-dev, file: the
# package; clang, libclang-rt-dev: the fuzz targets (libFuzzer).
test=(libgtest-dev libbenchmark-dev srecord binutils-m68hc1x util-linux man-db dpkg-dev file clang libclang-rt-dev)
package=(dpkg-dev file)
# MinGW-w64 builds kv3loader.exe; Wine runs it against the virtual ECU.
windows=(g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine wine64 zip)
# The guest of the driver tests: QEMU, the kernel with its USB-serial modules
# (found by linux-image-amd64's version), a static busybox for the initramfs,
# kmod to order the modules, file to check busybox is static.
drivers=(qemu-system-x86 linux-image-amd64 busybox-static kmod file)

case "${1:-}" in
build) wanted=("${build[@]}") ;;
test) wanted=("${build[@]}" "${test[@]}") ;;
package) wanted=("${build[@]}" "${package[@]}") ;;
windows) wanted=("${build[@]}" "${windows[@]}") ;;
drivers) wanted=("${build[@]}" "${test[@]}" "${drivers[@]}") ;;
*)
    echo "usage: $0 build|test|package|windows|drivers" >&2
    exit 2
    ;;
esac

if ! command -v dpkg-query > /dev/null || ! command -v apt-get > /dev/null; then
    echo "install-deps: not a Debian system; make sure these (or your system's equivalents) are installed:" >&2
    echo "    ${wanted[*]}" >&2
    exit 0
fi

missing=()
for p in "${wanted[@]}"; do
    if [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2> /dev/null || true)" != installed ]; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: missing Debian packages: ${missing[*]}"
install=(apt-get install -y --no-install-recommends "${missing[@]}")
if [ "$(id -u)" -eq 0 ]; then
    as_root=()
elif command -v sudo > /dev/null; then
    as_root=(sudo)
else
    echo "install-deps: cannot install them as $(id -un) without sudo. As root, run:" >&2
    echo "    apt-get update && ${install[*]}" >&2
    exit 1
fi
if ! "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update ||
    ! "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive "${install[@]}"; then
    echo "install-deps: the installation failed. Run, as root:" >&2
    echo "    apt-get update && ${install[*]}" >&2
    exit 1
fi
echo "install-deps: installed ${missing[*]}"

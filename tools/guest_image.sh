#!/usr/bin/env bash
# Builds the guest the driver tests boot (make test-drivers): Debian's kernel
# and an initramfs of static busybox, the loader with the libraries it links,
# the kernel's USB host and USB-serial modules, and the guest's init
# (tests/drivers/guest_init.sh).
#   tools/guest_image.sh OUT_DIR LOADER
# OUT_DIR gets vmlinuz, initrd.gz, kernel-version and accel ("kvm" where a
# guest booted under KVM within 10 s, else "tcg": a /dev/kvm can be there
# and still run no guest, as in some nested set-ups). The kernel is the one
# the installed linux-image-amd64 package depends on, so that a kernel update
# changes nothing here.
set -euo pipefail

out=$1
loader=$2
src=$(cd "$(dirname "$0")/.." && pwd)

kver=$(dpkg-query -W -f='${Depends}' linux-image-amd64 | sed -n 's/^linux-image-\([^ ,]*\).*/\1/p')
[ -n "$kver" ] || { echo "guest_image: no kernel behind linux-image-amd64" >&2; exit 1; }
[ -r "/boot/vmlinuz-$kver" ] && [ -d "/lib/modules/$kver" ] || {
    echo "guest_image: /boot/vmlinuz-$kver or /lib/modules/$kver is missing" >&2
    exit 1
}
busybox=$(command -v busybox)
file -L "$busybox" | grep -q 'statically linked' || { echo "guest_image: $busybox is not static (busybox-static)" >&2; exit 1; }

root=$(mktemp -d)
chmod 755 "$root"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,dev,proc,sys,tmp,etc,lib/modules,job,home/bench,root}
cp "$busybox" "$root/bin/busybox"
cp "$src/tests/drivers/guest_init.sh" "$root/init"
chmod 755 "$root/init"

# The loader and every library it needs, at the paths the dynamic linker
# looks for them.
cp "$loader" "$root/bin/kv3loader"
for lib in $(ldd "$loader" | grep -o '/[^ ]*'); do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
done

# The modules in load order: the xHCI host first, then the USB-serial driver.
: > "$root/lib/modules/order"
for module in xhci_pci ftdi_sio; do
    for ko in $(modprobe -S "$kver" --show-depends "$module" | awk '$1 == "insmod" { print $2 }'); do
        name=$(basename "$ko")
        grep -qx "$name" "$root/lib/modules/order" && continue
        cp "$ko" "$root/lib/modules/$name"
        echo "$name" >> "$root/lib/modules/order"
    done
done

# A bench user outside the dialout group, as udev's rules make the devices.
cat > "$root/etc/passwd" <<'PASSWD'
root:x:0:0:root:/root:/bin/sh
bench:x:1000:1000:bench:/home/bench:/bin/sh
PASSWD
cat > "$root/etc/group" <<'GROUP'
root:x:0:
dialout:x:20:
bench:x:1000:
GROUP
chown -R 1000:1000 "$root/home/bench"

mkdir -p "$out"
(cd "$root" && find . | "$busybox" cpio -o -H newc 2> /dev/null) | gzip -1 > "$out/initrd.gz.new"
mv "$out/initrd.gz.new" "$out/initrd.gz"
cp "/boot/vmlinuz-$kver" "$out/vmlinuz"
echo "$kver" > "$out/kernel-version"

accel=$(cat "$out/accel" 2> /dev/null || true)
if [ -z "$accel" ] && [ -w /dev/kvm ]; then
    probe=$(mktemp -d)
    timeout 10 qemu-system-x86_64 -accel kvm -m 256 -display none -no-reboot -nic none \
        -kernel "$out/vmlinuz" -initrd "$out/initrd.gz" -append "console=ttyS0 loglevel=1 panic=-1" \
        -serial "file:$probe/console" > /dev/null 2>&1 || true
    grep -q 'kv3-guest: status' "$probe/console" 2> /dev/null && accel=kvm
    rm -rf "$probe"
fi
accel=${accel:-tcg}
echo "$accel" > "$out/accel"
echo "guest_image: kernel $kver, guests run under $accel"

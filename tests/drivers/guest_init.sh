#!/bin/busybox sh
# The guest's init. The job (the test's command line in /job/cmd, the devices
# it needs in /job/devices, its files beside them) comes in an archive the
# test appends to the initramfs. The command's output goes to the console
# between two marker lines, the second with its exit status; then the guest
# powers off.
/bin/busybox --install -s /bin
export PATH=/bin HOME=/root
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
stty -F /dev/console -onlcr
while read -r module; do insmod "/lib/modules/$module"; done < /lib/modules/order
# The devices bind as the modules load and the bus is scanned: up to 10 s.
for device in $(cat /job/devices 2> /dev/null); do
    n=0
    while [ ! -e "$device" ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
done
cd /job
echo "kv3-guest: begin"
sh /job/cmd < /dev/null 2>&1
status=$?
printf '\nkv3-guest: status %d\n' $status
poweroff -f

#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Prepares the guest of the kernel test bench from Debian's packages: a distribution kernel with
# its ALSA virtual card and 9p modules, and a busybox initramfs that loads them. Everything is
# cached in the work directory; nothing is installed into /boot.
# Usage: prepare.sh WORKDIR   (prints the kernel image and initramfs paths when done)
set -euo pipefail
work=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"
cd "$work"

pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
if [ -z "$pkg" ]; then
    apt-get update -qq
    pkg=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
fi
version=${pkg#linux-image-}
stamp="$version-$(bash "$here/stamp.sh")"
if [ -f "ready-$stamp" ]; then
    echo "$work/root/boot/vmlinuz-$version $work/initramfs-$stamp.cpio.gz"
    exit 0
fi

if [ ! -d root/lib/modules/"$version" ]; then
    rm -rf root ./*.deb
    apt-get download "$pkg" >/dev/null
    dpkg-deb -x ./"$pkg"_*.deb root
fi
depmod -b root "$version"

# Load order from modules.dep: each module after everything it depends on.
moddir=root/lib/modules/$version
declare -A loaded=()
order=()
load() {
    local path
    path=$(awk -v m="/$1.ko:" 'index($1, m) {print; exit}' "$moddir/modules.dep")
    [ -n "$path" ] || { echo "module $1 not found" >&2; exit 1; }
    local mod=${path%%:*}
    [ -n "${loaded[$mod]:-}" ] && return
    local deps=(${path#*:})
    local i
    for ((i = ${#deps[@]} - 1; i >= 0; i--)); do
        local dep
        dep=$(basename "${deps[i]}" .ko)
        load "$dep"
    done
    loaded[$mod]=1
    order+=("$mod")
}
for m in virtio_pci 9pnet_virtio 9p snd-dummy snd-aloop; do
    load "$m"
done

rm -rf initramfs && mkdir -p initramfs/{bin,proc,sys,dev,host,modules}
cp /bin/busybox initramfs/bin/busybox
for mod in "${order[@]}"; do
    cp "$moddir/$mod" initramfs/modules/
    basename "$mod" >>initramfs/modules/order
done
cp "$here/init" initramfs/init
chmod +x initramfs/init
(cd initramfs && find . | cpio -o -H newc --quiet | gzip -1) >"initramfs-$stamp.cpio.gz"
rm -f ready-* && touch "ready-$stamp"
echo "$work/root/boot/vmlinuz-$version $work/initramfs-$stamp.cpio.gz"

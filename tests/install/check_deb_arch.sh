#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the Debian package of a build tree and checks that it is made for the build's
# architecture: the control file's Architecture, the module in that architecture's multiarch
# directory, and ELF files of that machine.
# Usage: check_deb_arch.sh BUILD_DIR DEBIAN_ARCH MULTIARCH_TRIPLET
set -euo pipefail
build=$1
arch=$2
triplet=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work" >/dev/null)
deb=$(ls "$work"/*.deb)
case "$deb" in *"_$arch.deb") ;; *) echo "package file named for another architecture: $deb"; exit 1 ;; esac
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] ||
    { echo "Architecture: $(dpkg-deb -f "$deb" Architecture), expected $arch"; exit 1; }
module=./usr/lib/$triplet/alsa-lib/libasound_module_pcm_mux_alsa_plugin.so
dpkg-deb -c "$deb" >"$work/contents"
grep -q " $module$" "$work/contents" || { echo "no $module in the package:"; cat "$work/contents"; exit 1; }
case "$arch" in
amd64) machine="X86-64" ;;
arm64) machine="AArch64" ;;
armhf) machine="ARM" ;;
esac
dpkg-deb -x "$deb" "$work/root"
for file in "$work/root/$module" "$work/root/usr/bin/amuxcheck"; do
    readelf -h "$file" | grep -Eq "Machine: +.*\b$machine\b" ||
        { echo "$file is not built for $machine:"; readelf -h "$file" | grep Machine; exit 1; }
done
echo "$(basename "$deb"): $arch, $module"

#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the Debian packages of a build tree and checks that they are made for the build's
# architecture: the control files' Architecture, the plugin Multi-Arch: same with the module
# in that architecture's multiarch directory, and ELF files of that machine.
# Usage: check_deb_arch.sh BUILD_DIR DEBIAN_ARCH MULTIARCH_TRIPLET
set -euo pipefail
build=$1
arch=$2
triplet=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work" >/dev/null)
module=./usr/lib/$triplet/alsa-lib/libasound_module_pcm_mux_alsa_plugin.so
case "$arch" in
amd64) machine="X86-64" ;;
arm64) machine="AArch64" ;;
armhf) machine="ARM" ;;
i386) machine="Intel 80386" ;;
ppc64el) machine="PowerPC64" ;;
s390x) machine="IBM S/390" ;;
*) echo "no ELF machine known for $arch"; exit 1 ;;
esac
for package in libasound2-plugin-mux amuxcheck; do
    deb=$(ls "$work/${package}_"*.deb)
    case "$deb" in *"_$arch.deb") ;; *) echo "package file named for another architecture: $deb"; exit 1 ;; esac
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] ||
        { echo "$package: Architecture $(dpkg-deb -f "$deb" Architecture), expected $arch"; exit 1; }
    dpkg-deb -x "$deb" "$work/root"
done
plugin_deb=$(ls "$work"/libasound2-plugin-mux_*.deb)
[ "$(dpkg-deb -f "$plugin_deb" Multi-Arch)" = same ] || { echo "the plugin is not Multi-Arch: same"; exit 1; }
dpkg-deb -c "$plugin_deb" >"$work/contents"
reconnect=./usr/lib/$triplet/alsa-lib/libasound_module_pcm_mux_reconnect.so
for file in "$module" "$reconnect"; do
    grep -q " $file$" "$work/contents" || { echo "no $file in the package:"; cat "$work/contents"; exit 1; }
done
for file in "$work/root/$module" "$work/root/$reconnect" "$work/root/usr/bin/amuxcheck"; do
    readelf -h "$file" >"$work/elf"
    grep -Eq "Machine: +.*\b$machine\b" "$work/elf" ||
        { echo "$file is not built for $machine:"; grep Machine "$work/elf"; exit 1; }
done
if command -v lintian >/dev/null; then
    lintian --fail-on error,warning "$work"/*.deb >"$work/lintian" 2>&1 ||
        { echo "lintian: errors or warnings"; cat "$work/lintian"; exit 1; }
fi
echo "$arch: $(cd "$work" && ls ./*.deb | tr '\n' ' ')with $module"

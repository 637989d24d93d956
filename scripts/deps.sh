#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the Debian packages that the given purpose needs, when they are missing.
# Usage: scripts/deps.sh build|test|kernel|demo|bench|fuzz|cross ...
set -euo pipefail

packages=()
foreign=()
sysroots=()
for purpose in "$@"; do
    case "$purpose" in
    cross)
        # arm64, armhf, i386 and ppc64el builds, their tests run under qemu with the multiarch
        # libraries; s390x with the cross compiler's own run time and a sysroot made below.
        foreign+=(arm64 armhf i386 ppc64el s390x)
        packages+=(qemu-user-static g++-aarch64-linux-gnu g++-arm-linux-gnueabihf)
        packages+=(g++-i686-linux-gnu g++-powerpc64le-linux-gnu g++-s390x-linux-gnu)
        for arch in arm64 armhf i386 ppc64el; do
            packages+=("libasound2-dev:$arch" "libgtest-dev:$arch" "libstdc++6:$arch")
        done
        sysroots+=(s390x)
        ;;
    build) packages+=(g++ cmake make pkg-config libasound2-dev dpkg-dev file) ;;
    test)
        packages+=(googletest libgtest-dev valgrind alsa-utils lintian dpkg-dev file)
        packages+=(pipewire pipewire-bin wireplumber pipewire-pulse pulseaudio-utils dbus)
        ;;
    kernel) packages+=(qemu-system-x86 busybox-static kmod cpio alsa-utils) ;;
    demo) packages+=(alsa-utils sox) ;;
    bench) packages+=(valgrind) ;;
    fuzz) packages+=(clang libclang-rt-14-dev) ;;
    *) echo "unknown purpose $purpose" >&2; exit 2 ;;
    esac
done

# A name without an architecture means this machine's own (or an architecture-independent
# package): another architecture's copy of a -dev package does not count.
native=$(dpkg --print-architecture)
installed() {
    case "$1" in
    *:*) dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null | grep -q "install ok installed" ;;
    *) dpkg-query -W -f='${Status} ${Architecture}\n' "$1" 2>/dev/null |
        grep -Eq "install ok installed ($native|all)$" ;;
    esac
}
missing=()
for p in "${packages[@]}"; do
    installed "$p" || missing+=("$p")
done

# s390x's libc6 lags behind the host's patched one on Debian 12 (no s390x builds in the
# security archive), so no :s390x package that needs it can be installed beside the host's.
# The libraries the build links against are unpacked instead into a directory of their own,
# which cmake/toolchain-s390x.cmake and its qemu runs point at. The run-time libraries come
# along with their symbols files in its DEBIAN/, so that dpkg-shlibdeps gives the package
# the dependencies an s390x build machine would.
sysroot_packages=(libasound2 libasound2-dev libgtest-dev libc6 libstdc++6 libgcc-s1)
sysroot_ready() {
    [ -f "$1/.packages" ] && [ "$(cat "$1/.packages")" = "${sysroot_packages[*]}" ]
}
make_sysroot() {
    local arch=$1 dir=$2 work sandbox=()
    work=$(mktemp -d)
    [ "$(id -u)" -eq 0 ] && sandbox=(-o APT::Sandbox::User=root)
    (cd "$work" && apt-get download -qq "${sandbox[@]}" "${sysroot_packages[@]/%/:$arch}")
    rm -rf "$dir.new"
    mkdir -p "$dir.new/DEBIAN"
    for deb in "$work"/*.deb; do
        dpkg -x "$deb" "$dir.new"
        rm -rf "$work/control"
        dpkg -e "$deb" "$work/control"
        for info in symbols shlibs; do
            [ -f "$work/control/$info" ] && cat "$work/control/$info" >>"$dir.new/DEBIAN/$info"
        done
    done
    echo "${sysroot_packages[*]}" >"$dir.new/.packages"
    rm -rf "$dir" "$work"
    mkdir -p "$(dirname "$dir")"
    mv "$dir.new" "$dir"
}
pending_sysroots=()
for arch in "${sysroots[@]}"; do
    sysroot_ready "$(bash "$(dirname "$0")/sysroot.sh" "$arch")" || pending_sysroots+=("$arch")
done
[ ${#missing[@]} -eq 0 ] && [ ${#pending_sysroots[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Please install these Debian packages first: ${missing[*]}" >&2
        echo "  sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    # Downloading and unpacking need no root, once apt knows the architecture.
    for arch in "${pending_sysroots[@]}"; do
        if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
            echo "Please add the $arch architecture first:" >&2
            echo "  sudo dpkg --add-architecture $arch && sudo apt-get update" >&2
            exit 1
        fi
        make_sysroot "$arch" "$(bash "$(dirname "$0")/sysroot.sh" "$arch")"
    done
    exit 0
fi
export DEBIAN_FRONTEND=noninteractive
added=0
for arch in "${foreign[@]}"; do
    dpkg --print-foreign-architectures | grep -qx "$arch" && continue
    dpkg --add-architecture "$arch"
    added=1
done
if [ ${#missing[@]} -gt 0 ] || [ $added -eq 1 ]; then
    apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
    apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}" >/dev/null
fi
for arch in "${pending_sysroots[@]}"; do
    make_sysroot "$arch" "$(bash "$(dirname "$0")/sysroot.sh" "$arch")"
done

#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the Debian packages that the given purpose needs, when they are missing.
# Usage: scripts/deps.sh build|test|kernel|demo|bench|fuzz|cross ...
set -euo pipefail

packages=()
foreign=()
for purpose in "$@"; do
    case "$purpose" in
    cross)
        # arm64 and armhf builds, their tests run under qemu with the multiarch libraries.
        foreign+=(arm64 armhf)
        packages+=(qemu-user-static g++-aarch64-linux-gnu g++-arm-linux-gnueabihf)
        for arch in arm64 armhf; do
            packages+=("libasound2-dev:$arch" "libgtest-dev:$arch" "libstdc++6:$arch")
        done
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
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "Please install these Debian packages first: ${missing[*]}" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
for arch in "${foreign[@]}"; do
    dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch"
done
apt-get update -qq
apt-get install -y -qq "${missing[@]}" >/dev/null

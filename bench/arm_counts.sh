#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Cross-builds the module for arm64 and armhf and prints, for every case of the capture
# benchmark (interleaved and non-interleaved reads), the instructions per frame of the module,
# ALSA's route and a memcpy, counted under qemu-user (one log line per executed instruction; N
# and 2N frames; about 15 minutes per architecture on 2 cores).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh build test cross
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target bench_capture >/dev/null
for arch in "${@:-arm64 armhf}"; do
    for a in $arch; do
        cmake -S . -B "build-$a" -DCMAKE_TOOLCHAIN_FILE="cmake/toolchain-$a.cmake" \
            -DCMAKE_BUILD_TYPE=Release >/dev/null
        cmake --build "build-$a" -j "$(nproc)" --target bench_capture >/dev/null
        emulator=qemu-aarch64-static
        [ "$a" = armhf ] && emulator=qemu-arm-static
        build/bench/bench_capture --emulated "$emulator -L /" "build-$a/bench/bench_capture" || true
        echo
    done
done

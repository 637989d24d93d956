#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the module in Release and prints the capture benchmark table, with callgrind's
# instruction counts per frame for the module and route in every case (interleaved and
# non-interleaved reads), then (on x86-64) the floor of the 32-channel non-interleaved read: the
# same bytes de-interleaved by straightforward transposes alone against a memcpy of them, then
# the cost of crossfades (a switch every block and every 5 blocks), then the heap a prepared PCM
# holds and the allocations its reads make.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh build test bench
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
targets="bench_capture bench_crossfade bench_memory"
x86=false
case "$(uname -m)" in x86_64 | amd64) x86=true targets="$targets bench_deinterleave" ;; esac
cmake --build build -j "$(nproc)" --target $targets >/dev/null
status=0
build/bench/bench_capture --reps 7 --callgrind "$@" || status=$?
echo
if $x86; then
    build/bench/bench_deinterleave || status=$?
    echo
fi
build/bench/bench_crossfade --callgrind || status=$?
echo
build/bench/bench_memory || status=$?
exit $status

#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the module in Release and prints the capture benchmark table, with callgrind's
# instruction counts per frame for the module and route in every case (interleaved and
# non-interleaved reads), then the cost of crossfades (a switch every block and every 5 blocks),
# then the heap a prepared PCM holds and the allocations its reads make.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh build test bench
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target bench_capture bench_crossfade bench_memory >/dev/null
status=0
build/bench/bench_capture --reps 7 --callgrind "$@" || status=$?
echo
build/bench/bench_crossfade --callgrind || status=$?
echo
build/bench/bench_memory || status=$?
exit $status

#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the module in Release and prints the capture benchmark table, with callgrind's
# instruction counts per frame for the module's cases.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh build test bench
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target bench_capture >/dev/null
exec build/bench/bench_capture --reps 7 --callgrind "$@"

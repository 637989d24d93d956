#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Fuzzes the module's configuration handling with libFuzzer for SECONDS (default 120), under
# AddressSanitizer (leaks included) and UndefinedBehaviorSanitizer. Any report fails the run;
# the input that caused it is left in build-fuzz/artifacts/ (keep it in fuzz/regressions/).
# Stacks are unwound exactly (fast_unwind_on_malloc=0) so that the one suppression, for
# libasound's own parser, matches only allocations made on its way (fuzz/lsan.supp).
# Usage: fuzz/run.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-120}
bash scripts/deps.sh build fuzz
CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMUX_FUZZ=ON \
    -DBUILD_TESTING=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target fuzz_config >build-fuzz/build.log 2>&1 ||
    { tail -n 30 build-fuzz/build.log; exit 1; }
rm -rf build-fuzz/corpus && mkdir -p build-fuzz/corpus build-fuzz/artifacts
cp fuzz/corpus/* build-fuzz/corpus/
cp fuzz/regressions/* build-fuzz/corpus/ 2>/dev/null || true
status=0
ASAN_OPTIONS=fast_unwind_on_malloc=0 LSAN_OPTIONS=suppressions=$PWD/fuzz/lsan.supp:print_suppressions=0 \
    build-fuzz/fuzz/fuzz_config build-fuzz/corpus -dict=fuzz/mux.dict -max_total_time="$seconds" \
    -max_len=4096 -timeout=10 -rss_limit_mb=2048 -artifact_prefix=build-fuzz/artifacts/ \
    -print_final_stats=1 >build-fuzz/fuzz.log 2>&1 || status=$?
grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|==[0-9]+==( ERROR|ERROR)|SUMMARY)' build-fuzz/fuzz.log || true
[ "$status" -eq 0 ] || { echo "fuzzing found a fault: see build-fuzz/fuzz.log and build-fuzz/artifacts/"; exit 1; }

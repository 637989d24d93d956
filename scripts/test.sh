#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the module and runs every test: the unit and libasound suites, the same suites under
# AddressSanitizer and UndefinedBehaviorSanitizer, the threaded suite under ThreadSanitizer,
# the real-kernel tests under qemu, the unit and libasound suites again as arm64, armhf, i386,
# ppc64el and s390x (big-endian) builds under qemu-user, and a bounded run of the
# configuration fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
root=$PWD

bash scripts/deps.sh build test kernel fuzz cross

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
(cd build && ctest --output-on-failure -j "$jobs") | tee -a "$log"

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DMUX_SANITIZE=ON >/dev/null
cmake --build build-sanitize -j "$jobs"
# The one leak suppression is for libasound's own configuration parser (see fuzz/lsan.supp);
# exact unwinding keeps it from matching anything the module allocates.
(cd build-sanitize && ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:fast_unwind_on_malloc=0 \
    LSAN_OPTIONS=suppressions=$root/fuzz/lsan.supp:print_suppressions=0 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --output-on-failure -j "$jobs" -LE 'kernel|install|plain') | tee -a "$log"

# The suite that drives set_chmap from one thread while another captures, with the module it
# loads, under ThreadSanitizer (the other suites are single-threaded).
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMUX_TSAN=ON >/dev/null
cmake --build build-tsan -j "$jobs"
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --output-on-failure -j "$jobs") | tee -a "$log"

# The module, the checker and their install alone, as a packager builds them: no GoogleTest.
cmake -S . -B build-notest --no-warn-unused-cli -DBUILD_TESTING=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >/dev/null
cmake --build build-notest -j "$jobs"
rm -rf build-notest/stage
DESTDIR=$PWD/build-notest/stage cmake --install build-notest --prefix /usr >/dev/null
test -f build-notest/stage/usr/bin/amuxcheck
test -n "$(find build-notest/stage -name libasound_module_pcm_mux_alsa_plugin.so)"

# The same suites built for ARM, 32-bit x86, little-endian POWER and big-endian s390x, and run
# under qemu-user (the kernel bench, the host programs and the install stay on this machine's
# architecture); each also makes and checks its Debian packages. ctest shows that a test was
# skipped, not why: the reasons follow each run.
skip_reasons() {
    awk -v arch="$1" '/^[0-9]+\/[0-9]+ Test: / { name = $3 }
        /: Skipped$/ { getline reason; printf "%s: %s skipped: %s\n", arch, name, reason }' \
        "build-$1/Testing/Temporary/LastTest.log"
}
for arch in arm64 armhf i386 ppc64el s390x; do
    cmake -S . -B "build-$arch" -DCMAKE_TOOLCHAIN_FILE="cmake/toolchain-$arch.cmake" \
        -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "build-$arch" -j "$jobs"
    (cd "build-$arch" && ctest --output-on-failure -j "$jobs" -LE 'kernel|install|cli') | tee -a "$log"
    skip_reasons "$arch"
done

# A bounded run of the configuration fuzzer (fuzz/run.sh SECONDS runs it longer).
bash fuzz/run.sh "${MUX_FUZZ_SECONDS:-120}"

# One closing line for all the runs (the fuzz run counts as one test).
awk '/tests passed, [0-9]+ tests failed out of/ { total += $NF; failed += $4 }
     END { printf "tests: %d passed, %d failed\n", total - failed + 1, failed }' "$log"

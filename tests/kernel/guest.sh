#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs inside the guest (chrooted into the host's file system): every case script, then the
# card test suite, each reported as one "KTEST <name> PASS|FAIL" line on the console.
src=$1
build=$2
filter=${3:-}
export MUX_SRC=$src MUX_BUILD=$build
export MUX_MODULE=$build/libasound_module_pcm_mux_alsa_plugin.so
cd /tmp

# A case whose arecord or aplay reported an overrun or underrun gets a second take: the guest
# runs in an emulator beside other work, which can hold it off for longer than a buffer lasts.
# One that overruns again fails.
run_case() { timeout 120 bash "$1" >"/tmp/$2.log" 2>&1; }
for case in "$src"/tests/kernel/cases/*.sh; do
    name=$(basename "$case" .sh)
    [ -n "$filter" ] && [[ "$name" != $filter ]] && continue
    run_case "$case" "$name"
    status=$?
    first_take=
    if [ $status -ne 0 ] && grep -qxF "an overrun or underrun was reported" "/tmp/$name.log"; then
        first_take=$(grep -aE 'overrun!!!|underrun!!!' "/tmp/$name.log" | head -n 2 | tr '\n' ' ')
        run_case "$case" "$name"
        status=$?
    fi
    if [ $status -eq 0 ]; then
        echo "KTEST $name PASS"
        [ -z "$first_take" ] || echo "KINFO $name| passed on a second take; the first: $first_take"
        sed -n "s/^INFO /KINFO $name| /p" "/tmp/$name.log"
    else
        echo "KTEST $name FAIL"
        sed "s/^/  $name| /" "/tmp/$name.log"
    fi
done

if [ -x "$build/tests/test_card" ] && { [ -z "$filter" ] || [[ card == $filter ]]; }; then
    timeout 300 "$build/tests/test_card" >/tmp/card.log 2>&1
    status=$?
    sed -n 's/^\[       OK \] \([^ ]*\).*/KTEST card.\1 PASS/p; s/^\[  FAILED  \] \([^ ]*\) (.*/KTEST card.\1 FAIL/p' /tmp/card.log
    if [ $status -ne 0 ]; then
        sed "s/^/  card| /" /tmp/card.log
        grep -q '^\[  FAILED  \]' /tmp/card.log || echo "KTEST card.suite FAIL"
    fi
fi

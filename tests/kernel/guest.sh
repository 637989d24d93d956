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

for case in "$src"/tests/kernel/cases/*.sh; do
    name=$(basename "$case" .sh)
    [ -n "$filter" ] && [[ "$name" != $filter ]] && continue
    if timeout 120 bash "$case" >"/tmp/$name.log" 2>&1; then
        echo "KTEST $name PASS"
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

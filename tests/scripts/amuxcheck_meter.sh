#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The checker's meter over the test source's channels of known content: exact figures and flags
# for the slave alone and through a mux PCM, the live display under a pseudo-terminal, and clean
# failures.
# Usage: amuxcheck_meter.sh AMUXCHECK MODULE SOURCE_MODULE
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/my.conf" <<CONF
pcm_type.mux_alsa_plugin { lib "$2" }
pcm_type.mux_test_source { lib "$3" }
pcm.inputs {
    type mux_test_source
    channels_min 5
    channels_max 5
    signals "zero,square,offset,sine,sine"
}
pcm.inputs16 {
    type mux_test_source
    channels_min 5
    channels_max 5
    format "S16_LE"
    signals "zero,square,offset,sine,sine"
}
pcm_slave.inputs_slave { pcm "inputs" }
pcm.inputs24 {
    type mux_test_source
    channels_min 5
    channels_max 5
    formats [ S24_3LE ]
    signals "zero,square,offset,sine,sine"
}
pcm.inputs24le {
    type mux_test_source
    channels_min 5
    channels_max 5
    formats [ S24_LE ]
    signals "zero,square,offset,sine,sine"
}
CONF
for slave in inputs inputs16 inputs24 inputs24le; do
    cat >>"$work/my.conf" <<CONF
pcm.mixed${slave#inputs} {
    type mux_alsa_plugin
    slave.pcm "$slave"
    min_dB -6
    bindings {
        0 { 0 { channel 3 } 01 { channel 4 } 1 { channel 3 gain -6.0 } 2 { } 3 { channel 1 } 4 { channel 2 } 5 { channel 0 } }
        1 { 0 { channel 4 } 1 { } 2 { } 3 { } 4 { } 5 { } }
    }
}
CONF
done
cat >>"$work/my.conf" <<CONF
pcm.only96k {
    type mux_alsa_plugin
    slave.pcm "inputs16"
    rates [ 96000 ]
    bindings { 0 { 0 { channel 4 } } }
}
pcm.inline {
    type mux_alsa_plugin
    slave.pcm { type mux_test_source channels_min 5 channels_max 5 signals "zero,square,offset,sine,sine" }
    bindings { 0 { 0 { channel 4 } } }
}
pcm.named {
    type mux_alsa_plugin
    slave inputs_slave
    bindings { 0 { 0 { channel 4 } } }
}
pcm.summed {
    type mux_alsa_plugin
    slave.pcm "inputs"
    min_dB -6
    bindings {
        0 {
            0 { mix [ { channel 3 gain -6.0 } { channel 4 gain -6.0 } ] }
            1 { mix [ { channel 3 } { channel 4 invert true } ] }
            2 { channel 2 invert yes }
        }
    }
}
pcm.lost {
    type mux_alsa_plugin
    slave.pcm "nosuch"
    bindings { 0 { 0 { channel 0 } } }
}
pcm.bad {
    type mux_alsa_plugin
    slave.pcm "inputs"
    bindings { 0 { 0 { channel 0 gain -6 } } }
}
pcm.madi {
    type mux_test_source
    channels_min 128
    channels_max 128
    signals "zero,square,offset,sine"
}
CONF
fail() { echo "$1"; shift; cat "$@"; exit 1; }
expect_table() { # NAME OPTIONS EXPECTED
    "$1" --meter $3 --seconds 1 -f "$work/my.conf" "$2" >"$work/table" 2>"$work/err" ||
        fail "--meter $3 $2 failed" "$work/err"
    printf "%s\n" "$4" >"$work/expected"
    diff -u "$work/expected" "$work/table" || fail "--meter $3 $2: table differs" "$work/err"
}
slave_table="0 -inf -inf silent
1 0.0 0.0 clip
2 -12.0 -12.0 dc
3 -20.0 -23.0 -
4 -20.0 -23.0 same-as:3"
for pcm in mixed mixed16 mixed24 mixed24le inline named; do
    expect_table "$1" $pcm --slave "$slave_table"
done
# An interface of 24-bit samples only, in either layout, metered directly.
for pcm in inputs24 inputs24le; do
    expect_table "$1" $pcm "" "$slave_table"
done
grep -qxF "inputs24le: not a PCM of type mux_alsa_plugin: metered as a plain device" "$work/err" ||
    fail "a plain device metered without saying so" "$work/err"
# The sine at -6 dB (the last of two connections to output 1): peak and RMS 6.0 dB lower; a
# connection without a channel is silent.
# The same figures in S32_LE (preferred) and S16_LE (all the slave offers), and over 24-bit
# slaves.
for pcm in mixed mixed16 mixed24 mixed24le; do
    expect_table "$1" $pcm "" "0 -20.0 -23.0 -
1 -26.0 -29.0 -
2 -inf -inf silent
3 0.0 0.0 clip
4 -12.0 -12.0 dc
5 -inf -inf silent"
done
# A mux PCM whose rates leave out 48000 Hz is metered at a rate it takes.
expect_table "$1" only96k "" "0 -20.0 -23.0 -"
"$1" --meter --seconds 1 -f "$work/my.conf" only96k 2>"$work/err" >/dev/null ||
    fail "--meter only96k failed" "$work/err"
[ ! -s "$work/err" ] || fail "the rates tried before 96000 Hz reached the terminal" "$work/err"
script -qec "'$1' --meter --seconds 1 -f '$work/my.conf' mixed16" "$work/on-terminal" >/dev/null
tr -d '\r' <"$work/on-terminal" >"$work/on-terminal.txt"
grep -qx "1 -26.0 -29.0 -" "$work/on-terminal.txt" ||
    fail "--seconds on a terminal gives no table" "$work/on-terminal"

# Without a terminal and without --seconds: a table of 3 seconds.
"$1" --meter -f "$work/my.conf" mixed </dev/null >"$work/default" 2>"$work/err" ||
    fail "--meter without a terminal failed" "$work/err"
[ "$(wc -l <"$work/default")" -eq 6 ] || fail "--meter without a terminal: not 6 lines" "$work/default"

# Live under a pseudo-terminal until Ctrl-C (SIGINT): redraws about ten times a second, shows
# what feeds each output, and gives the cursor back. Through sh -c (dash forks), timeout puts
# the meter into a process group of its own, in the terminal's background. Each run lasts
# $live_seconds: a sanitized meter on a loaded machine may take most of a second to draw its
# first frame, so the redraws are bounded loosely (it redraws, and does not spin).
checker=$1
live_seconds=3
live_for() { # SHELL OUTPUT COMMAND [TERMINAL_SETUP]
    SHELL=$1 timeout -s KILL $((live_seconds + 10)) script -qec \
        "${4:-}timeout --preserve-status -s INT $live_seconds $3" "$2" >/dev/null
}
live() { # SHELL OUTPUT [OPTION]
    live_for "$1" "$2" "'$checker' --meter ${3:-} -f '$work/my.conf' mixed"
}
for shell in /bin/bash /bin/sh; do
    live $shell "$work/live" || fail "live meter under $shell did not end cleanly on SIGINT" "$work/live"
done
redraws=$(grep -ao $'\x1b\\[8A' "$work/live" | wc -l)
[ "$redraws" -ge 2 ] && [ "$redraws" -le $((15 * live_seconds)) ] ||
    fail "live meter: $redraws redraws in $live_seconds s" "$work/live"
tr -d '\r' <"$work/live" >"$work/live.txt"
for line in "mixed: S32_LE, 48000 Hz, 6 channels, binding 0 of 2 in force" \
    "-26.0  -29.0  -               <- slave 3 at -6.0 dB" "<- silence" \
    "-12.0  -12.0  dc              <- slave 2"; do
    grep -qaF -- "$line" "$work/live.txt" || fail "live meter missing: $line" "$work/live.txt"
done
grep -qa $'\x1b\\[?25h' "$work/live" || fail "live meter left the cursor hidden" "$work/live.txt"
! grep -qa "capture failed" "$work/live.txt" || fail "live meter: capture failed" "$work/live.txt"
# A narrow terminal: lines are cut to its width, as a wrapped line would break the redraw.
live_for /bin/bash "$work/narrow" "'$checker' --meter -f '$work/my.conf' mixed" "stty cols 50; " ||
    fail "live meter in 50 columns failed" "$work/narrow"
widest=$(sed '1d; $d' "$work/narrow" | tr -d '\r' | sed 's/\x1b\[[0-9?]*[A-Za-z]//g' | awk '
    length($0) > w { w = length($0) } END { print w }')
[ "$widest" -eq 49 ] || fail "live meter in 50 columns: lines of $widest characters" "$work/narrow"
# A mix: the two inputs of one sine at -6 dB each sum to that sine (0.02 dB above it), the same
# two with one inverted cancel exactly; the live display names every term.
expect_table "$1" summed "" "0 -20.0 -23.0 -
1 -inf -inf silent
2 -12.0 -12.0 dc"
live_for /bin/bash "$work/live-mix" "'$checker' --meter -f '$work/my.conf' summed" ||
    fail "live meter of a mix failed" "$work/live-mix"
tr -d '\r' <"$work/live-mix" >"$work/live-mix.txt"
for line in "<- slave 3 at -6.0 dB + slave 4 at -6.0 dB" "<- slave 3 + slave 4 inverted" \
    "<- slave 2 inverted"; do
    grep -qaF -- "$line" "$work/live-mix.txt" || fail "live meter missing: $line" "$work/live-mix"
done
live /bin/bash "$work/live-slave" --slave || fail "live slave meter failed" "$work/live-slave"
tr -d '\r' <"$work/live-slave" >"$work/live-slave.txt"
grep -qaF "mixed's slave (inputs): S32_LE, 48000 Hz, 5 channels" "$work/live-slave.txt" ||
    fail "live slave meter: no title" "$work/live-slave"

# A wide device: the pipe gets one line per channel, the live display several channels a line
# within 80 columns, each with its number.
expect_lines=$("$1" --meter --seconds 1 -f "$work/my.conf" madi 2>"$work/err" | wc -l)
[ "$expect_lines" -eq 128 ] || fail "--meter over 128 channels: $expect_lines lines" "$work/err"
SHELL=/bin/bash timeout -s KILL 10 script -qec "stty cols 80 rows 40; timeout --preserve-status \
    -s INT 1 '$checker' --meter -f '$work/my.conf' madi" "$work/wide" >/dev/null ||
    fail "live meter over 128 channels failed" "$work/wide"
tr -d '\r' <"$work/wide" | sed 's/\x1b\[[0-9?]*[A-Za-z]//g' >"$work/wide.txt"
widest=$(sed '1d; $d' "$work/wide.txt" | awk 'length($0) > w { w = length($0) } END { print w }')
[ "$widest" -le 79 ] || fail "live meter over 128 channels: lines of $widest characters" "$work/wide.txt"
for cell in "  0[.....] " "  1[####|]!" "127[" "madi: S32_LE, 48000 Hz, 128 channels"; do
    grep -qaF -- "$cell" "$work/wide.txt" || fail "live meter over 128 channels: no $cell" "$work/wide.txt"
done
redraws=$(grep -ao $'\x1b\\[22A' "$work/wide" | wc -l)
[ "$redraws" -ge 5 ] || fail "live meter over 128 channels: $redraws redraws of 22 lines" "$work/wide"

# Failures say why, with libasound's and the module's messages.
check_failure() { # WHAT EXPECTED_LINES... (the command line in $cmd)
    local what=$1
    shift
    if "${cmd[@]}" >"$work/out" 2>&1; then fail "$what passed" "$work/out"; fi
    for line in "$@"; do
        grep -qF -- "$line" "$work/out" || fail "$what: missing $line" "$work/out"
    done
}
cmd=("$1" --meter --seconds 1 -f "$work/my.conf" nosuch)
check_failure "an unknown PCM" "Unknown PCM nosuch" "nosuch: cannot be opened for capture"
cmd=("$1" --meter --seconds 1 -f "$work/my.conf" bad)
check_failure "a bad mux PCM" "Unable to parse gain: Invalid argument" "bad: cannot be opened"
cmd=("$1" --meter --slave --seconds 1 -f "$work/my.conf" inputs)
check_failure "--slave of a PCM without one" "inputs is not a PCM of type mux_alsa_plugin"
cmd=("$1" --meter --slave --seconds 1 -f "$work/my.conf" lost)
check_failure "--slave of a PCM whose slave is missing" "Unknown PCM nosuch" \
    "lost's slave (nosuch): cannot be opened for capture"
cmd=("$1" --slave -f "$work/my.conf" mixed)
check_failure "--slave without --meter" "Usage: amuxcheck"
echo "amuxcheck --meter: ok"

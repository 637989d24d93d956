#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# arecord opens, records through and closes a mux PCM over ALSA's null PCM, and fails cleanly,
# with the module's reason, on a configuration it refuses.
# Usage: arecord.sh MODULE
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat /usr/share/alsa/alsa.conf - >"$work/alsa.conf" <<CONF
pcm_type.mux_alsa_plugin { lib "$1" }
pcm.mux_null {
    type mux_alsa_plugin
    slave.pcm "null"
    bindings { 0 { 0 { channel 3 } 1 { channel 0 gain 0.5 } } }
}
pcm.mux_96k {
    type mux_alsa_plugin
    slave.pcm "null"
    rates [ 96000 ]
    bindings { 0 { 0 { channel 0 } } }
}
pcm.mux_bad {
    type mux_alsa_plugin
    slave.pcm "null"
    bindings { 0 { 0 { channel 0 gain -6 } } }
}
CONF
export ALSA_CONFIG_PATH=$work/alsa.conf
arecord -q -D mux_null -d 1 -f S16_LE -c 2 -r 48000 -t raw "$work/out.raw"
[ "$(stat -c %s "$work/out.raw")" -eq 192000 ] || { echo "short recording"; exit 1; }
if arecord -q -D mux_bad -d 1 -f S16_LE -c 1 -r 48000 /dev/null 2>"$work/err"; then
    echo "a refused configuration recorded"; exit 1
fi
grep -q "Invalid argument" "$work/err"
# The module's reason reaches arecord's terminal too, not only syslog.
grep -qF "gain -6 is an integer, and a gain must be a real number of dB: write -6.0" "$work/err" ||
    { echo "arecord does not show why the gain is refused:"; cat "$work/err"; exit 1; }
# The rates key: its rate records, another is refused with the reason on arecord's terminal.
arecord -q -D mux_96k -d 1 -f S16_LE -c 1 -r 96000 -t raw "$work/out96.raw"
[ "$(stat -c %s "$work/out96.raw")" -eq 192000 ] || { echo "short 96 kHz recording"; exit 1; }
if arecord -q -D mux_96k -d 1 -f S16_LE -c 1 -r 48000 /dev/null 2>"$work/err48"; then
    echo "48 kHz recorded over rates [ 96000 ]"; exit 1
fi
grep -qF "Unsupported sample rate 48000 Hz. The rates key of the PCM accepts 96000 Hz" \
    "$work/err48" || { echo "arecord does not show why 48 kHz is refused:"; cat "$work/err48"; exit 1; }
echo "arecord: ok"

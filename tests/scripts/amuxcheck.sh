#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The checker summarises a good PCM and shows the module's own messages for a bad one.
# Usage: amuxcheck.sh AMUXCHECK MODULE TEST_SOURCE_MODULE
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
outputs() { # N: bindings with outputs 0..N-1, output d from slave channel 127 - d
    local text="" d
    for ((d = 0; d < $1; ++d)); do text+="$d { channel $((127 - d)) } "; done
    echo "bindings { 0 { $text} }"
}
cat >"$work/my.conf" <<CONF
pcm_type.mux_alsa_plugin { lib "$2" }
pcm.good {
    type mux_alsa_plugin
    slave.pcm "null"
    min_dB -6
    bindings { 0 { 0 { channel 5 } 1 { channel 0 gain -6.0 } 2 { } } }
}
pcm_type.mux_test_source { lib "$3" }
pcm.usb {
    type mux_alsa_plugin
    hint.description "Interface inputs 1-2"
    slave.pcm { type mux_test_source channels_min 8 channels_max 8 formats [ S16_LE S24_3LE ] }
    bindings { 0 { 0 { channel 0 } 1 { channel 1 } } }
}
pcm.short {
    type mux_alsa_plugin
    slave.pcm { type mux_test_source channels_min 8 channels_max 8 }
    bindings { 0 { 0 { channel 0 } } 1 { 0 { channel 8 } } }
}
pcm.float {
    type mux_alsa_plugin
    slave.pcm { type mux_test_source formats [ FLOAT_LE ] }
    bindings { 0 { 0 { channel 0 } } }
}
pcm.named {
    type mux_alsa_plugin
    slave.pcm "null"
    bindings { 0 { 0 { channel 0 } } 1 { 0 { channel 1 } } }
    binding_names [ "Desk mic" "Room mic" ]
}
pcm.bad {
    type mux_alsa_plugin
    slave.pcm "null"
    bindings { 0 { 0 { channel 0 gain -6 } } }
}
pcm.madi {
    type mux_alsa_plugin
    max_channels 128
    slave.pcm { type mux_test_source channels_min 128 channels_max 128 }
    $(outputs 64)
}
pcm.narrow_limit {
    type mux_alsa_plugin
    slave.pcm { type mux_test_source channels_min 64 channels_max 64 }
    bindings { 0 { 0 { channel 40 } } }
}
pcm.madi_all {
    type mux_alsa_plugin
    max_channels 128
    slave.pcm { type mux_test_source channels_min 128 channels_max 128 }
    $(outputs 65)
}
CONF
"$1" -f "$work/my.conf" good >"$work/out" 2>&1 || { cat "$work/out"; exit 1; }
for line in "good: opened for capture" "application side: 3 channels" "slave side:       6 channels" \
    "formats accepted: S16_LE S32_LE" "rates accepted:   8000 16000 32000 44100 48000" \
    "channel map:      UNKNOWN UNKNOWN UNKNOWN"; do
    grep -qF "$line" "$work/out" || { echo "missing: $line"; cat "$work/out"; exit 1; }
done
"$1" -f "$work/my.conf" --pipewire good >"$work/pipewire" 2>&1
for line in "factory.name     = api.alsa.pcm.source" 'api.alsa.path    = "good"' \
    "audio.channels   = 3" "audio.position   = [ AUX0 AUX1 AUX2 ]"; do
    grep -qF "$line" "$work/pipewire" || { echo "--pipewire missing: $line"; cat "$work/pipewire"; exit 1; }
done
# Over a 16 + 24-bit slave: both formats offered, the slave's own offer named, and a PipeWire
# node pinned to what the PCM takes, described by the PCM's hint.
"$1" -f "$work/my.conf" usb >"$work/usb" 2>&1 || { cat "$work/usb"; exit 1; }
for line in "formats accepted: S16_LE S32_LE" \
    "the slave offers: formats S16_LE S24_3LE, channels 8..8, rates 8000..192000 Hz"; do
    grep -qF "$line" "$work/usb" || { echo "usb missing: $line"; cat "$work/usb"; exit 1; }
done
"$1" -f "$work/my.conf" --pipewire usb >"$work/usb-pw" 2>&1
for line in 'audio.format     = "S16LE"' "audio.rate       = 48000" \
    'node.description = "Interface inputs 1-2"'; do
    grep -qF "$line" "$work/usb-pw" || { echo "--pipewire missing: $line"; cat "$work/usb-pw"; exit 1; }
done
# What is wrong, in the user's terms.
if "$1" -f "$work/my.conf" short >"$work/short" 2>&1; then echo "short passed"; exit 1; fi
grep -qF "binding 1 uses slave channel 8: the slave has channels 0..7" "$work/short" ||
    { echo "short: no channel named"; cat "$work/short"; exit 1; }
"$1" -f "$work/my.conf" float >"$work/float" 2>&1 || true
grep -qF "the slave offers none of S16_LE, S24_3LE, S24_LE and S32_LE" "$work/float" ||
    { echo "float: no format named"; cat "$work/float"; exit 1; }
"$1" -v -f "$work/my.conf" good >"$work/verbose" 2>&1
grep -qF "Connection: output ch 1, source ch 0, gain       -6.0" "$work/verbose" ||
    { echo "-v shows no connection lines"; cat "$work/verbose"; exit 1; }
"$1" -v -f "$work/my.conf" named >"$work/named" 2>&1
grep -qF 'Binding 1 is named "Room mic"' "$work/named" ||
    { echo "-v shows no binding names"; cat "$work/named"; exit 1; }
if "$1" -f "$work/my.conf" bad >"$work/bad" 2>&1; then
    echo "a bad configuration passed"; exit 1
fi
for line in "Unable to parse gain: Invalid argument" "Couldn't load bindings" "bad: cannot be opened"; do
    grep -qF "$line" "$work/bad" || { echo "missing: $line"; cat "$work/bad"; exit 1; }
done
# A slave channel beyond the limit: refused at the open, with the reason and the key.
if "$1" -f "$work/my.conf" narrow_limit >"$work/limit" 2>&1; then echo "narrow_limit passed"; exit 1; fi
for line in "Unable to set HW channels (41) for slave: Invalid argument" \
    "Binding 0 reads slave channel 40, but max_channels is 32" "narrow_limit: cannot be opened"; do
    grep -qF "$line" "$work/limit" || { echo "narrow_limit missing: $line"; cat "$work/limit"; exit 1; }
done
# A wide device: 64 outputs make a PipeWire node; 65 are more than a node carries.
"$1" -f "$work/my.conf" madi >"$work/madi" 2>&1 || { cat "$work/madi"; exit 1; }
for line in "application side: 64 channels" "slave side:       128 channels"; do
    grep -qF "$line" "$work/madi" || { echo "madi missing: $line"; cat "$work/madi"; exit 1; }
done
"$1" -f "$work/my.conf" --pipewire madi >"$work/madi-pw" 2>&1 || { cat "$work/madi-pw"; exit 1; }
grep -qF "audio.channels   = 64" "$work/madi-pw" || { echo "madi: no node"; cat "$work/madi-pw"; exit 1; }
if "$1" -f "$work/my.conf" --pipewire madi_all >"$work/madi-all" 2>&1; then
    echo "--pipewire over 65 outputs passed"; cat "$work/madi-all"; exit 1
fi
for line in "madi_all: 65 output channels, and a PipeWire node carries at most 64" \
    "several mux PCMs of 64 or fewer, each over one dsnoop"; do
    grep -qF "$line" "$work/madi-all" || { echo "madi_all missing: $line"; cat "$work/madi-all"; exit 1; }
done
! grep -qF "context.objects" "$work/madi-all" || { echo "madi_all: a node of 65"; exit 1; }
echo "amuxcheck: ok"

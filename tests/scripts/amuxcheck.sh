#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The checker summarises a good PCM and shows the module's own messages for a bad one.
# Usage: amuxcheck.sh AMUXCHECK MODULE TEST_SOURCE_MODULE
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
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
pcm.mix {
    type mux_alsa_plugin
    slave.pcm "null"
    min_dB -6
    bindings { 0 { 0 { mix [ { channel 0 gain -6.0 } { channel 1 gain -6.0 } { channel 3 invert true } ] } } }
}
pcm.badmix {
    type mux_alsa_plugin
    slave.pcm "null"
    bindings { 0 { 0 { channel 0 } 1 { mix [ { channel 0 } { channel 1 } { channel 2 gian -6.0 } ] } } }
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
# Each mix is listed with its terms, and a refused one says which term and key.
"$1" -v -f "$work/my.conf" mix >"$work/mix" 2>&1 || { cat "$work/mix"; exit 1; }
grep -qF "Connection: output ch 0, mix of 3 terms: slave 0 at -6.0 dB + slave 1 at -6.0 dB + slave 3 inverted" \
    "$work/mix" || { echo "-v does not list the mix"; cat "$work/mix"; exit 1; }
if "$1" -f "$work/my.conf" badmix >"$work/badmix" 2>&1; then
    echo "a bad mix passed"; exit 1
fi
grep -qF 'Binding id 0, output 1, mix term 2: unknown key "gian" (a term has channel, gain and invert)' \
    "$work/badmix" || { echo "the bad mix is not named"; cat "$work/badmix"; exit 1; }
echo "amuxcheck: ok"

#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The checker summarises a good PCM and shows the module's own messages for a bad one.
# Usage: amuxcheck.sh AMUXCHECK MODULE TEST_SOURCE_MODULE [RECONNECT_MODULE]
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
# A reconnecting source tells whether its device is there, alone and under a mux; the tests'
# source stands for the device, present while its file exists.
if [ -n "${4:-}" ]; then
    cat >>"$work/my.conf" <<CONF
pcm_type.mux_reconnect { lib "$4" }
pcm.dev { type mux_test_source channels_min 2 channels_max 2 present_file "$work/present" }
pcm.src { type mux_reconnect pcm "dev" format S16_LE rate 48000 channels 2 }
pcm.rec { type mux_alsa_plugin slave.pcm "src" bindings { 0 { 0 { channel 1 } 1 { channel 0 } } } }
CONF
    "$1" -f "$work/my.conf" src >"$work/away" 2>&1 || { cat "$work/away"; exit 1; }
    for line in "Tovren ALSA mux reconnecting source src: pcm dev, S16_LE 48000 Hz x2" \
        "source: away (absent) since" "formats accepted: S16_LE" "rates accepted:   48000"; do
        grep -qF "$line" "$work/away" || { echo "away: missing $line"; cat "$work/away"; exit 1; }
    done
    # A recorder's source, away while it runs: its state is told by the checker in another
    # process, through the file the source keeps in XDG_RUNTIME_DIR.
    export XDG_RUNTIME_DIR=$work/runtime
    mkdir -m 700 "$XDG_RUNTIME_DIR"
    cat /usr/share/alsa/alsa.conf "$work/my.conf" >"$work/full.conf"
    ALSA_CONFIG_PATH=$work/full.conf arecord -q -D rec -f S16_LE -c 2 -r 48000 -t raw -d 3 \
        /dev/null &
    recorder=$!
    sleep 1.5
    "$1" -f "$work/my.conf" rec >"$work/running" 2>&1 || { cat "$work/running"; exit 1; }
    grep -qE "source in $recorder \(arecord\): away \(absent\) since [0-9-]+ [0-9:]+ \([0-9]+ s\), [1-9][0-9]* retries" \
        "$work/running" || { echo "running: not told"; cat "$work/running"; exit 1; }
    wait $recorder
    [ -z "$(ls "$XDG_RUNTIME_DIR/mux_reconnect")" ] || { echo "state file left"; exit 1; }
    touch "$work/present"
    "$1" -f "$work/my.conf" rec >"$work/present.out" 2>&1 || { cat "$work/present.out"; exit 1; }
    grep -qF "source: present as dev" "$work/present.out" ||
        { echo "present: not told"; cat "$work/present.out"; exit 1; }
    if "$1" --reconnect hw:31 >"$work/no-card" 2>&1; then echo "--reconnect of no card passed"; exit 1; fi
    grep -qF "no card 31 here now" "$work/no-card" || { cat "$work/no-card"; exit 1; }
fi
echo "amuxcheck: ok"

#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The checker summarises a good PCM and shows the module's own messages for a bad one.
# Usage: amuxcheck.sh AMUXCHECK MODULE TEST_SOURCE_MODULE [RECONNECT_MODULE]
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
pcm.only96k {
    type mux_alsa_plugin
    slave.pcm { type mux_test_source channels_min 8 channels_max 8 formats [ S24_3LE ] }
    rates [ 96000 ]
    bindings { 0 { 0 { channel 0 } 1 { channel 7 } } }
}
pcm.sixteen {
    type mux_alsa_plugin
    slave.pcm { type mux_test_source channels_min 2 channels_max 2 formats [ S16_LE ] }
    bindings { 0 { 0 { channel 1 } } }
}
pcm.plain { type mux_test_source channels_min 4 channels_max 4 }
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
# The slave runs 24 bits there: the node takes S32LE, so that they reach PipeWire whole.
"$1" -f "$work/my.conf" --pipewire usb >"$work/usb-pw" 2>&1
for line in 'audio.format     = "S32LE"' "audio.rate       = 48000" \
    'node.description = "Interface inputs 1-2"' \
    "# audio.format S32LE: the slave runs S24_3LE, 24 bits, which S16LE would cut to 16"; do
    grep -qF "$line" "$work/usb-pw" || { echo "--pipewire missing: $line"; cat "$work/usb-pw"; exit 1; }
done
# What is wrong, in the user's terms.
if "$1" -f "$work/my.conf" short >"$work/short" 2>&1; then echo "short passed"; exit 1; fi
grep -qF "binding 1 uses slave channel 8: the slave has channels 0..7" "$work/short" ||
    { echo "short: no channel named"; cat "$work/short"; exit 1; }
"$1" -f "$work/my.conf" float >"$work/float" 2>&1 || true
grep -qF "the slave offers none of S16_LE, S24_3LE, S24_LE and S32_LE" "$work/float" ||
    { echo "float: no format named"; cat "$work/float"; exit 1; }
# The module's debug trace only with --trace; the summary and -v in the checker's own words.
"$1" --trace -f "$work/my.conf" good >"$work/trace" 2>&1
grep -qF "Connection: output ch 1, source ch 0, gain       -6.0" "$work/trace" ||
    { echo "--trace shows no connection lines"; cat "$work/trace"; exit 1; }
# Once: the PCM opened again to read its controls for the summary adds no second trace.
[ "$(grep -c "Tovren ALSA mux plugin good entry" "$work/trace")" -eq 1 ] ||
    { echo "--trace: the module's trace not shown exactly once"; cat "$work/trace"; exit 1; }
"$1" --trace -f "$work/my.conf" named >"$work/named-trace" 2>&1
grep -qF 'Binding 1 is named "Room mic"' "$work/named-trace" ||
    { echo "--trace shows no binding names"; cat "$work/named-trace"; exit 1; }
for flags in "" -v; do
    "$1" $flags -f "$work/my.conf" good >"$work/quiet" 2>&1
    ! grep -qF "Connection: output ch" "$work/quiet" ||
        { echo "the debug trace without --trace ($flags)"; cat "$work/quiet"; exit 1; }
done
grep -qxF "  binding 0, in force: 0 <- slave 5, 1 <- slave 0 at -6.0 dB, 2 <- silence" \
    "$work/out" || { echo "no binding in the summary"; cat "$work/out"; exit 1; }
"$1" -f "$work/my.conf" named >"$work/named" 2>&1
for line in '  binding 0 "Desk mic", in force: 0 <- slave 0' '  binding 1 "Room mic": 0 <- slave 1'; do
    grep -qxF "$line" "$work/named" || { echo "summary missing: $line"; cat "$work/named"; exit 1; }
done
"$1" -v -f "$work/my.conf" good >"$work/verbose" 2>&1
for line in "  gain range:       min_dB -6 .. max_dB 1" "  crossfade:        0 ms, linear" \
    "  binding 0 (id 0), in force: 0 <- slave 5, 1 <- slave 0 at -6.0 dB, 2 <- silence"; do
    grep -qxF "$line" "$work/verbose" || { echo "-v missing: $line"; cat "$work/verbose"; exit 1; }
done
# A mux PCM of 24-bit samples at 96 kHz only: the slave as it runs, the one rate.
"$1" -f "$work/my.conf" only96k >"$work/96k" 2>&1 || { cat "$work/96k"; exit 1; }
for line in "  slave side:       8 channels of S24_3LE at 96000 Hz" "  rates accepted:   96000"; do
    grep -qxF "$line" "$work/96k" || { echo "only96k missing: $line"; cat "$work/96k"; exit 1; }
done
"$1" -v -f "$work/my.conf" only96k >"$work/96k-v" 2>&1
grep -qxF "  rates key:        96000" "$work/96k-v" || { echo "only96k -v: no rates key"; cat "$work/96k-v"; exit 1; }
"$1" -f "$work/my.conf" --pipewire only96k >"$work/96k-pw" 2>&1
for line in 'audio.format     = "S32LE"' "audio.rate       = 96000"; do
    grep -qF "$line" "$work/96k-pw" || { echo "only96k --pipewire missing: $line"; cat "$work/96k-pw"; exit 1; }
done
"$1" -f "$work/my.conf" sixteen >"$work/16" 2>&1 || { cat "$work/16"; exit 1; }
for line in "  application side: 1 channel" "  slave side:       2 channels of S16_LE at 48000 Hz"; do
    grep -qxF "$line" "$work/16" || { echo "sixteen missing: $line"; cat "$work/16"; exit 1; }
done
# A 16-bit slave: S16LE, and the comment says why.
"$1" -f "$work/my.conf" --pipewire sixteen >"$work/16-pw" 2>&1
for line in 'audio.format     = "S16LE"' \
    "# audio.format S16LE: the slave runs S16_LE, 16 bits, which S16LE carries whole"; do
    grep -qF "$line" "$work/16-pw" || { echo "sixteen --pipewire missing: $line"; cat "$work/16-pw"; exit 1; }
done
# Another type of PCM: one line that says so, then what it accepts, as for any device.
"$1" -f "$work/my.conf" plain >"$work/plain" 2>&1 || { cat "$work/plain"; exit 1; }
[ "$(grep -c "not a PCM of type mux_alsa_plugin" "$work/plain")" -eq 1 ] &&
    grep -qxF "plain: not a PCM of type mux_alsa_plugin (IOPLUG): shown as a plain capture device" \
        "$work/plain" || { echo "plain: not said once"; cat "$work/plain"; exit 1; }
grep -qxF "  application side: 4 channels" "$work/plain" ||
    { echo "plain: no channels"; cat "$work/plain"; exit 1; }
# Its PipeWire node says so too, and names no slave and no module for it.
"$1" -f "$work/my.conf" --pipewire plain >"$work/plain-pw" 2>&1 || { cat "$work/plain-pw"; exit 1; }
for line in "# plain: not a PCM of type mux_alsa_plugin (IOPLUG): a node for it as a plain capture device" \
    "# audio.format S32LE: the device takes S32_LE, 32 bits, which S16LE would cut to 16" \
    '            node.description = "plain"'; do
    grep -qxF "$line" "$work/plain-pw" || { echo "plain --pipewire missing: $line"; cat "$work/plain-pw"; exit 1; }
done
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
# The explanation once: from syslog, not again from the error handler.
[ "$(grep -c "gain -6 is an integer, and a gain must be a real number of dB" "$work/bad")" -eq 1 ] ||
    { echo "bad: the explanation not shown exactly once"; cat "$work/bad"; exit 1; }
# Each mix is listed with its terms (in the bindings' lines, and as loaded in the trace), and a
# refused one says which term and key.
"$1" -v -f "$work/my.conf" mix >"$work/mix" 2>&1 || { cat "$work/mix"; exit 1; }
grep -qxF "  binding 0 (id 0), in force: 0 <- slave 0 at -6.0 dB + slave 1 at -6.0 dB + slave 3 inverted" \
    "$work/mix" || { echo "-v does not list the mix"; cat "$work/mix"; exit 1; }
"$1" --trace -f "$work/my.conf" mix >"$work/mix-trace" 2>&1 || { cat "$work/mix-trace"; exit 1; }
grep -qF "Connection: output ch 0, mix of 3 terms: slave 0 at -6.0 dB + slave 1 at -6.0 dB + slave 3 inverted" \
    "$work/mix-trace" || { echo "--trace does not list the mix"; cat "$work/mix-trace"; exit 1; }
if "$1" -f "$work/my.conf" badmix >"$work/badmix" 2>&1; then
    echo "a bad mix passed"; exit 1
fi
grep -qF 'Binding id 0, output 1, mix term 2: unknown key "gian" (a term has channel, gain and invert)' \
    "$work/badmix" || { echo "the bad mix is not named"; cat "$work/badmix"; exit 1; }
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
    # Modules built with AddressSanitizer need its runtime first in arecord, and arecord's own
    # allocations are not theirs to check.
    asan=$(ldd "$4" | awk '/libasan/ { print $3 }')
    ALSA_CONFIG_PATH=$work/full.conf LD_PRELOAD=$asan ASAN_OPTIONS=detect_leaks=0 \
        arecord -q -D rec -f S16_LE -c 2 -r 48000 -t raw -d 3 /dev/null &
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

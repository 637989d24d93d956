#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Records from a mux PCM through a real PipeWire daemon (Debian's pipewire and wireplumber, a
# throw-away runtime directory and session bus, the configuration beside this script) with
# pw-record, and checks that the recorded channels are the binding's routing of the tests'
# source, sample for sample (recorded as 32-bit float, which holds every S16 value exactly).
# Usage: run.sh SOURCE_DIR MODULE TEST_SOURCE_MODULE
set -euo pipefail
for program in pipewire wireplumber pipewire-pulse pw-record parec dbus-daemon; do
    command -v $program >/dev/null || { echo "SKIP: no $program (scripts/deps.sh test installs it)"; exit 0; }
done
src=$1
module=$2
source_module=$3
work=$(mktemp -d)
daemon=
pulse=
bus=
manager=
recorder=
cleanup() {
    [ -n "$recorder" ] && kill "$recorder" 2>/dev/null || true
    [ -n "$pulse" ] && kill "$pulse" 2>/dev/null || true
    [ -n "$manager" ] && kill "$manager" 2>/dev/null || true
    [ -n "$daemon" ] && kill "$daemon" 2>/dev/null || true
    [ -n "$bus" ] && kill "$bus" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
export XDG_RUNTIME_DIR=$work PIPEWIRE_RUNTIME_DIR=$work
# The waits are on the graph's own state, each for as long as a machine under heavy load may
# take: no step relies on a fixed time having been enough.
patience=${MUX_PIPEWIRE_PATIENCE:-120}
logs() { cat "$work"/*.log; }
# wait_for WHAT COMMAND...: runs COMMAND until it succeeds, for up to $patience seconds.
wait_for() {
    local what=$1
    shift
    local deadline=$((SECONDS + patience))
    until "$@"; do
        if [ $SECONDS -ge $deadline ]; then
            echo "$what: not within $patience s"
            "$@" -v 2>&1 || true
            pw-link -l 2>&1 || true
            logs
            exit 1
        fi
        sleep 0.2
    done
}
graph() { python3 "$src/tests/pipewire/graph_state.py" "$@"; }
# holds FILE BYTES [-v]: the recording has reached BYTES bytes.
holds() {
    local size
    size=$(stat -c %s "$1" 2>/dev/null || echo 0)
    [ "$size" -ge "$2" ] && return
    [ "${3:-}" = -v ] && echo "$1 holds $size bytes of $2"
    return 1
}
# Two seconds of 2 channels of 32-bit float after the WAV header, or of S16.
f32_bytes=$((44 + 2 * 48000 * 2 * 4))
s16_bytes=$((2 * 48000 * 2 * 2))
cat /usr/share/alsa/alsa.conf >"$work/alsa.conf"
cat >>"$work/alsa.conf" <<CONF
pcm_type.mux_alsa_plugin { lib "$module" }
pcm_type.mux_test_source { lib "$source_module" }
pcm.mux_pipewire_test {
    type mux_alsa_plugin
    min_dB -12
    slave { pcm { type mux_test_source seed 11 channels_min 4 channels_max 4 } }
    bindings { 0 { 0 { channel 3 } 1 { channel 0 gain -6.0 } } }
}
pcm.mux_24 {
    type mux_alsa_plugin
    min_dB -12
    slave { pcm { type mux_test_source seed 11 channels_min 4 channels_max 4 formats [ S16_LE S24_3LE ] } }
    bindings { 0 { 0 { channel 3 } 1 { channel 0 gain -6.0 } } }
}
CONF
export ALSA_CONFIG_PATH=$work/alsa.conf

# The daemon's configuration, with the shipped snippet dropped in as a user would, its node
# opening the test's PCM: a test never defines a PCM of a name that a shipped snippet uses,
# which the ALSA snippet, enabled wherever the package is installed, defines already.
mkdir -p "$work/config/pipewire.conf.d"
cp "$src/tests/pipewire/pipewire.conf" "$work/config/"
sed 's/^\( *api\.alsa\.path *= *\)"mux_stereo"$/\1"mux_pipewire_test"/' \
    "$src/conf/60-mux-alsa-plugin-pipewire.conf" >"$work/config/pipewire.conf.d/60-mux-alsa-plugin.conf"
grep -q '"mux_pipewire_test"' "$work/config/pipewire.conf.d/60-mux-alsa-plugin.conf" ||
    { echo "the snippet's api.alsa.path line was not found"; exit 1; }
# A node that pins no format over a slave of S16_LE and S24_3LE (most USB interfaces): PipeWire
# takes a format from the PCM's offer, and the offer must hold. (The recorder is linked by hand:
# WirePlumber gives a second pw-record the target it remembers for the first.)
cat >"$work/config/pipewire.conf.d/mux-24.conf" <<NODE
context.objects = [
    { factory = adapter
        args = { factory.name = api.alsa.pcm.source node.name = "mux_24" media.class = "Audio/Source"
                 api.alsa.path = "mux_24" audio.channels = 2 audio.position = [ FL FR ] } }
]
NODE
PIPEWIRE_CONFIG_DIR=$work/config pipewire -c pipewire.conf >"$work/pipewire.log" 2>&1 &
daemon=$!
wait_for "pipewire starting" test -S "$work/pipewire-0"

# The session manager sets up the recorder's ports and links it to its target; it wants a
# session bus, a private one here.
eval "$(dbus-daemon --session --fork --print-address=1 --print-pid=1 |
    { read -r address; read -r pid; echo "export DBUS_SESSION_BUS_ADDRESS=$address; bus=$pid"; })"
wireplumber >"$work/wireplumber.log" 2>&1 &
manager=$!
pw-record --target mux_stereo --format f32 --rate 48000 --channels 2 --channel-map FL,FR \
    -P '{ node.name = mux-recorder }' "$work/out.wav" >"$work/record.log" 2>&1 &
recorder=$!
# The session manager links the recorder to the source; then both nodes run, and the recording
# grows.
wait_for "the mux source linked to the recorder" graph \
    linked mux_stereo:capture_FL\>mux-recorder:input_FL mux_stereo:capture_FR\>mux-recorder:input_FR
wait_for "the mux source and the recorder running" graph running mux_stereo mux-recorder
wait_for "two seconds recorded by pw-record" holds "$work/out.wav" $f32_bytes
kill -INT "$recorder"
wait "$recorder" || true
recorder=

python3 "$src/tests/pipewire/check_capture.py" "$work/out.wav" wav-f32 "pw-record"

pw-record --target mux_24 --format f32 --rate 48000 --channels 2 --channel-map FL,FR \
    -P '{ node.name = mux-recorder-24 node.autoconnect = false }' "$work/out24.wav" >"$work/record24.log" 2>&1 &
recorder=$!
ports24() { pw-link -i 2>/dev/null | grep -q "^mux-recorder-24:input_FR"; }
wait_for "the 24-bit recorder's ports" ports24
pw-link mux_24:capture_FL mux-recorder-24:input_FL && pw-link mux_24:capture_FR mux-recorder-24:input_FR
wait_for "the 24-bit mux source linked to its recorder" graph \
    linked mux_24:capture_FL\>mux-recorder-24:input_FL mux_24:capture_FR\>mux-recorder-24:input_FR
wait_for "the 24-bit mux source and its recorder running" graph running mux_24 mux-recorder-24
wait_for "two seconds recorded from the 24-bit source" holds "$work/out24.wav" $f32_bytes
kill -INT "$recorder"
wait "$recorder" || true
recorder=
python3 "$src/tests/pipewire/check_capture.py" "$work/out24.wav" wav-f32-24 "pw-record, no audio.format, S24_3LE slave"

# A PulseAudio client through pipewire-pulse: parec records the same node as S16.
pipewire-pulse >"$work/pulse.log" 2>&1 &
pulse=$!
wait_for "pipewire-pulse starting" test -S "$work/pulse/native"
parec -d mux_stereo --format=s16le --rate=48000 --channels=2 --raw >"$work/pulse.raw" 2>"$work/parec.log" &
recorder=$!
wait_for "two seconds recorded by parec" holds "$work/pulse.raw" $s16_bytes
kill "$recorder"
wait "$recorder" || true
recorder=
python3 "$src/tests/pipewire/check_capture.py" "$work/pulse.raw" raw-s16 "parec"

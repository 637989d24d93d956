# SPDX-License-Identifier: LGPL-2.1-or-later
# Shared by the cases of the reconnecting source (sourced): the loopback card taken away and
# brought back as a USB unplug does it, the configuration of a mux over the source, and the
# check of what was captured.
driver=/sys/bus/platform/drivers/snd_aloop
aloop_device=snd_aloop.0

cat >/tmp/reconnect.conf <<CONF
pcm_type.mux_alsa_plugin { lib "$MUX_MODULE" }
pcm_type.mux_reconnect { lib "$MUX_BUILD/libasound_module_pcm_mux_reconnect.so" }
pcm.src {
    type mux_reconnect
    card Loopback
    device 1
    format S16_LE
    rate 48000
    channels 2
    retry_ms 100
}
pcm.rec {
    type mux_alsa_plugin
    slave.pcm "src"
    bindings {
        0 { 0 { channel 1 } 1 { channel 0 } }
        1 { 0 { channel 0 } 1 { channel 1 } }
    }
    controls [ { name "Rec Select" card Loopback } ]
}
pcm.rec_plain {
    type mux_alsa_plugin
    slave.pcm "src"
    bindings { 0 { 0 { channel 0 } 1 { channel 1 } } }
}
pcm.mux_hw {
    type mux_alsa_plugin
    slave.pcm "hw:Loopback,1,0"
    bindings { 0 { 0 { channel 1 } 1 { channel 0 } } }
}
CONF
cat /usr/share/alsa/alsa.conf /tmp/reconnect.conf >/tmp/reconnect-full.conf
export ALSA_CONFIG_PATH=/tmp/reconnect-full.conf

# The modules' syslog lines, as arecord's preloaded stand-in writes them (the guest has no syslog
# daemon).
export MUX_SYSLOG_FILE=/tmp/syslog.txt
: >"$MUX_SYSLOG_FILE"
# arecord with the stand-in: env "$preload" arecord ... (one process, so that $! is arecord).
preload=LD_PRELOAD=$MUX_BUILD/tests/libmux_syslog_to_file.so
# Lines of the log that contain the text.
logged() { grep -c -- "$1" "$MUX_SYSLOG_FILE" || true; }

now() { date +%s.%N; }
# When the recording's first period reached the file, less that period: the time its first
# frame was captured, give or take the polling, without arecord's start-up (which the emulated
# guest makes long).
first_data() {
    for _ in $(seq 1000); do [ -s "$1" ] && break; sleep 0.005; done
    awk -v t="$(now)" 'BEGIN { printf "%.3f", t - 1024 / 48000 }'
}
seconds_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
# When the recording's last period reached the file (it has SIZE bytes), looked for from
# SECONDS on: the end of its capture, without arecord's close and exit (which the emulated
# guest makes long when the host is busy). Run in the background into a file.
last_data() {
    sleep "$3"
    for _ in $(seq 1000); do [ "$(stat -c %s "$1")" -lt "$2" ] || break; sleep 0.01; done
    now
}
seconds_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

# Unbinds the loopback's driver, as an unplug removes the card, and prints how long the
# removal took: it waits until every handle on the card is closed.
unbind_loopback() {
    local start
    start=$(now)
    echo "$aloop_device" >"$driver/unbind"
    seconds_since "$start"
}
bind_loopback() { echo "$aloop_device" >"$driver/bind"; }

# The card as the guest's init made it, whatever a case left: bound, as card 1.
restore_loopback() {
    if [ ! -e /proc/asound/card1/id ] || [ "$(cat /proc/asound/card1/id)" != Loopback ]; then
        [ -e "$driver/$aloop_device" ] && echo "$aloop_device" >"$driver/unbind"
        rmmod snd_aloop 2>/dev/null
        insmod /run/mux-kernel-modules/snd-aloop.ko index=1 id=Loopback
    fi
    [ -e "$driver/$aloop_device" ] || bind_loopback
    amixer -q -c Loopback cset name='Rec Select' 0 2>/dev/null || true
    return 0
}

# Waits up to 5 s for the selector on the card; prints its value.
selector_value() {
    for _ in $(seq 50); do
        if amixer -c Loopback cget name='Rec Select' >/tmp/selector.txt 2>/dev/null; then
            sed -n 's/^  : values=\([0-9]*\).*/\1/p' /tmp/selector.txt
            return 0
        fi
        sleep 0.1
    done
    return 1
}

# Random noise, different in every frame and channel, as the signal played into the loopback.
make_noise() { head -c $(($2 * 4)) /dev/urandom >"$1"; }

play() { aplay -q -D hw:Loopback,0,0 -f S16_LE -c 2 -r 48000 -t raw "$1" 2>>/tmp/aplay.err & }

# SPDX-License-Identifier: LGPL-2.1-or-later
# The trim element of a mux over the reconnecting source, set while recording, is made again on
# the returned card with the trims in force before the loss, with its range and dB scale.
set -e
cd /tmp
. "$MUX_SRC/tests/kernel/reconnect.sh"
trap restore_loopback EXIT
cat >>/tmp/reconnect-full.conf <<CONF
pcm.rec_trim {
    type mux_alsa_plugin
    slave.pcm "src"
    min_dB -6
    max_dB 6
    bindings { 0 { 0 { channel 0 } 1 { channel 1 } } }
    trim { name "Rec Capture Volume" card Loopback }
}
CONF
env "$preload" arecord -q -D rec_trim -f S16_LE -c 2 -r 48000 -t raw --buffer-size=4096 \
    --period-size=1024 -s 240000 out.raw 2>arecord.err &
rec=$!
for _ in $(seq 50); do
    amixer -q -c Loopback cget name='Rec Capture Volume' 2>/dev/null && break
    sleep 0.1
done
amixer -q -c Loopback cset name='Rec Capture Volume' 15,-20
sleep 0.5
unbind_time=$(unbind_loopback)
sleep 0.5
bind_loopback
trims=
for _ in $(seq 50); do
    trims=$(amixer -c Loopback cget name='Rec Capture Volume' 2>/dev/null) && break
    sleep 0.1
done
wait $rec || { echo "arecord failed"; cat arecord.err; exit 1; }
grep -q ': values=15,-20' <<<"$trims" || { echo "trims back as: $trims"; cat "$MUX_SYSLOG_FILE"; exit 1; }
grep -q 'dBscale-min=-6.00dB,step=0.10dB' <<<"$trims" || { echo "$trims"; exit 1; }
[ "$(logged 'Control Rec Capture Volume made again on card Loopback')" = 1 ]
awk -v u="$unbind_time" 'BEGIN { exit !(u < 1.0) }' || { echo "unbind took $unbind_time s"; exit 1; }
echo "INFO trims back as $(sed -n 's/^  : \(values=.*\)/\1/p' <<<"$trims"), unbind in $unbind_time s"

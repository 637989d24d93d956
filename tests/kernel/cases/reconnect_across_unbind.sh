# SPDX-License-Identifier: LGPL-2.1-or-later
# arecord through a mux over the reconnecting source while the loopback's driver is unbound and
# bound again, as a USB interface is unplugged and plugged back: the recording has its exact
# length in about its duration, the unbind does not wait for it, silence fills the gap, each
# stretch is the routing of the binding in force, and the selector is on the returned card
# with the value it had, where a switch takes effect.
set -e
cd /tmp
. "$MUX_SRC/tests/kernel/reconnect.sh"
trap restore_loopback EXIT
make_noise A.raw $((48000 * 12))
make_noise B.raw $((48000 * 12))
play A.raw
player=$!
sleep 0.3
env "$preload" arecord -D rec -f S16_LE -c 2 -r 48000 -t raw --buffer-size=4096 --period-size=1024 \
    -s 384000 out.raw 2>arecord.err &
rec=$!
start=$(first_data out.raw)
last_data out.raw $((384000 * 4)) 7 >end.txt &
watcher=$!
[ "$(selector_value)" = 0 ]
sleep 1
amixer -q -c Loopback cset name='Rec Select' 1
sleep 1.2
kill $player; wait $player || true
unbind_time=$(unbind_loopback)
sleep 1.5
bind_loopback
play B.raw
player=$!
returned=$(selector_value) || { echo "no selector on the returned card"; cat arecord.err; exit 1; }
[ "$returned" = 1 ] || { echo "selector back with value $returned, not 1"; exit 1; }
sleep 1
amixer -q -c Loopback cset name='Rec Select' 0
wait $rec || { echo "arecord failed"; cat arecord.err; exit 1; }
wait $watcher
elapsed=$(seconds_between "$start" "$(cat end.txt)")
kill $player 2>/dev/null || true
# An overrun of the emulated guest loses frames of the card, as it would under any reader: as
# many jumps as arecord reported overruns are allowed.
overruns=$(grep -c 'overrun!!!' arecord.err || true)
[ "$(stat -c %s out.raw)" -eq $((384000 * 4)) ]
awk -v u="$unbind_time" 'BEGIN { exit !(u < 1.0) }' || { echo "unbind took $unbind_time s"; exit 1; }
awk -v e="$elapsed" 'BEGIN { exit !(e >= 7.6 && e <= 8.4) }' ||
    { echo "8 s took $elapsed s"; cat arecord.err /tmp/syslog.txt; exit 1; }
python3 "$MUX_SRC/tests/kernel/stretches.py" out.raw A=A.raw B=B.raw \
    --expect A:swap,A:straight,B:straight,B:swap --gap 1.0 --max-jumps "$overruns" >stretches.txt ||
    { cat stretches.txt arecord.err; exit 1; }
[ "$(logged 'capture device card Loopback device 1 lost')" = 1 ] || { cat /tmp/syslog.txt; exit 1; }
[ "$(logged 'capture device card Loopback device 1 is back as hw:1,1')" = 1 ] ||
    { cat /tmp/syslog.txt; exit 1; }
[ "$(logged 'Control Rec Select made again on card Loopback')" = 1 ] || { cat /tmp/syslog.txt; exit 1; }
echo "INFO unbind in $unbind_time s, 8 s recorded in $elapsed s, $overruns overrun(s); $(tr '\n' ';' <stretches.txt)"

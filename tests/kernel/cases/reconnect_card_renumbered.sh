# SPDX-License-Identifier: LGPL-2.1-or-later
# The loopback card goes away and comes back as card 2 (its module loaded again with another
# index, as a USB interface that re-enumerates after another card took its number): the source
# takes it again by its id, the selector is made again there, and the recording goes on.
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
sleep 1.5
kill $player; wait $player || true
unbind_time=$(unbind_loopback)
rmmod snd_aloop
insmod /run/mux-kernel-modules/snd-aloop.ko index=2 id=Loopback
[ "$(cat /proc/asound/card2/id)" = Loopback ]
play B.raw
player=$!
selector_value >/dev/null || {
    echo "no selector on card 2"
    cat /proc/asound/cards
    amixer -c 2 controls | grep -v PCM || true
    echo "unbind $unbind_time s; log:"
    cat arecord.err /tmp/syslog.txt
    wait $rec || echo "arecord exited with $?"
    exit 1
}
amixer -c 2 cget name='Rec Select' >/dev/null
sleep 0.5
amixer -q -c Loopback cset name='Rec Select' 1
wait $rec || { echo "arecord failed"; cat arecord.err; exit 1; }
wait $watcher
elapsed=$(seconds_between "$start" "$(cat end.txt)")
kill $player 2>/dev/null || true
overruns=$(grep -c 'overrun!!!' arecord.err || true) # as in reconnect_across_unbind
[ "$(stat -c %s out.raw)" -eq $((384000 * 4)) ]
awk -v u="$unbind_time" 'BEGIN { exit !(u < 1.0) }' || { echo "unbind took $unbind_time s"; exit 1; }
awk -v e="$elapsed" 'BEGIN { exit !(e >= 7.6 && e <= 8.4) }' ||
    { echo "8 s took $elapsed s"; cat arecord.err /tmp/syslog.txt; exit 1; }
python3 "$MUX_SRC/tests/kernel/stretches.py" out.raw A=A.raw B=B.raw \
    --expect A:swap,B:swap,B:straight --max-jumps "$overruns" >stretches.txt ||
    { cat stretches.txt arecord.err; exit 1; }
[ "$(logged 'capture device card Loopback device 1 lost')" = 1 ]
[ "$(logged 'capture device card Loopback device 1 is back as hw:2,1')" = 1 ]
[ "$(logged 'Card Loopback is back as hw:2')" = 1 ]
echo "INFO back as card 2; 8 s recorded in $elapsed s, $overruns overrun(s); $(tr '\n' ';' <stretches.txt)"

# SPDX-License-Identifier: LGPL-2.1-or-later
# A recorder that stops reading (SIGSTOP) overruns the card under the source: arecord is told
# of the overrun, recovers, and the recording goes on from the card with its exact length.
set -e
cd /tmp
. "$MUX_SRC/tests/kernel/reconnect.sh"
trap restore_loopback EXIT
make_noise A.raw $((48000 * 10))
play A.raw
player=$!
sleep 0.3
env "$preload" arecord -D rec -f S16_LE -c 2 -r 48000 -t raw --buffer-size=4096 --period-size=1024 \
    -s 192000 out.raw 2>arecord.err &
rec=$!
selector_value >/dev/null
amixer -q -c Loopback cset name='Rec Select' 0
sleep 1
kill -STOP $rec
sleep 1
kill -CONT $rec
wait $rec || { echo "arecord failed"; cat arecord.err; exit 1; }
kill $player 2>/dev/null || true
grep -q "overrun" arecord.err || { echo "no overrun reported"; cat arecord.err; exit 1; }
[ "$(stat -c %s out.raw)" -eq $((192000 * 4)) ]
python3 "$MUX_SRC/tests/kernel/stretches.py" out.raw A=A.raw --expect A:swap --jumps >stretches.txt ||
    { cat stretches.txt; exit 1; }
echo "INFO $(grep -c overrun arecord.err) overrun(s) reported and recovered; $(tr '\n' ';' <stretches.txt)"

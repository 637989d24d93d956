# SPDX-License-Identifier: LGPL-2.1-or-later
# A recording started while the card is away (its driver unbound): arecord opens, sets up and
# starts the mux over the source, gets silence, and the card's frames once it appears.
set -e
cd /tmp
. "$MUX_SRC/tests/kernel/reconnect.sh"
trap restore_loopback EXIT
make_noise A.raw $((48000 * 10))
unbind_loopback >/dev/null
env "$preload" arecord -q -D rec_plain -f S16_LE -c 2 -r 48000 -t raw --buffer-size=4096 --period-size=1024 \
    -s 384000 out.raw 2>arecord.err &
rec=$!
start=$(first_data out.raw)
last_data out.raw $((384000 * 4)) 7 >end.txt &
watcher=$!
sleep 1
bind_loopback
play A.raw
player=$!
wait $rec || { echo "arecord failed"; cat arecord.err; exit 1; }
wait $watcher
elapsed=$(seconds_between "$start" "$(cat end.txt)")
kill $player 2>/dev/null || true
[ "$(stat -c %s out.raw)" -eq $((384000 * 4)) ]
awk -v e="$elapsed" 'BEGIN { exit !(e >= 7.6 && e <= 8.4) }' || { echo "8 s took $elapsed s"; exit 1; }
python3 "$MUX_SRC/tests/kernel/stretches.py" out.raw A=A.raw --expect A:straight >stretches.txt ||
    { cat stretches.txt; exit 1; }
first=$(awk '/^A / { split($3, r, "-"); print r[1]; exit }' stretches.txt)
[ "$first" -ge 43200 ] || { echo "sound at frame $first, before the card was there"; exit 1; }
echo "INFO 8 s recorded in $elapsed s, the card's first frame at $first"

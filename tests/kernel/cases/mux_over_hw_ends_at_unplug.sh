# SPDX-License-Identifier: LGPL-2.1-or-later
# Without the reconnecting source nothing changes: arecord through a mux straight over the
# loopback's hw device ends with an error when the driver is unbound, and the unbind completes
# once it has closed.
set -e
cd /tmp
. "$MUX_SRC/tests/kernel/reconnect.sh"
trap restore_loopback EXIT
make_noise A.raw $((48000 * 12))
play A.raw
player=$!
sleep 0.3
env "$preload" arecord -q -D mux_hw -f S16_LE -c 2 -r 48000 -t raw --buffer-size=4096 --period-size=1024 \
    -s 480000 out.raw 2>arecord.err &
rec=$!
sleep 1
kill $player; wait $player || true
unbind_loopback >unbind.txt &
unbinder=$!
status=0
wait $rec || status=$?
wait $unbinder
[ $status -ne 0 ] || { echo "arecord did not fail"; exit 1; }
grep -q "No such device" arecord.err || { cat arecord.err; exit 1; }
[ "$(stat -c %s out.raw)" -lt $((480000 * 4)) ]
echo "INFO arecord ended with: $(tr '\n' ' ' <arecord.err); unbind in $(cat unbind.txt) s"

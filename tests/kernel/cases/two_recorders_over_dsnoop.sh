# SPDX-License-Identifier: LGPL-2.1-or-later
# The dsnoop example: two arecords through the two mux PCMs at once from snd-aloop, while the
# first one's selector is switched. Each gets exactly its own binding's routing of the frames
# played into the loopback: mux_desk swapped, then as played after the switch; mux_room as
# played throughout.
set -e
cd /tmp
# The example's card, moved to the loopback's capture side (device 1, its first subdevice).
sed 's|pcm "hw:1,0"|pcm "hw:1,1,0"|' "$MUX_SRC/examples/two-apps-dsnoop.conf" |
    cat /usr/share/alsa/alsa.conf - >snoop.conf
echo "pcm_type.mux_alsa_plugin { lib \"$MUX_MODULE\" }" >>snoop.conf
export ALSA_CONFIG_PATH=/tmp/snoop.conf
head -c 384000 /dev/urandom >pattern.raw            # 96000 S16 stereo frames, 2 s
head -c 96000 /dev/zero >silence.raw
cat pattern.raw silence.raw >play.raw
# The selector exists before the recording starts, at binding 0.
"$MUX_BUILD/tools/amuxcheck" mux_desk >/dev/null
amixer -q -c 1 cset name='Desk Pair Select' 0
for pcm in mux_desk mux_room; do
    arecord -D $pcm -f S16_LE -c 2 -r 48000 -t raw -s 240000 $pcm.raw 2>$pcm.err &
    sleep 0.5 # the first to open the dsnoop sets up the shared buffer the second joins
done
sleep 0.5
aplay -D hw:Loopback,0,0 -f S16_LE -c 2 -r 48000 -t raw --buffer-size=4096 --period-size=1024 \
    play.raw 2>aplay.err &
player=$!
sleep 1
amixer -q -c 1 cset name='Desk Pair Select' 1
wait $player
wait
if grep -iE "xrun|overrun|underrun" mux_desk.err mux_room.err aplay.err; then echo "an overrun or underrun was reported" >&2; exit 1; fi
python3 - <<'PY'
import sys
played = open("pattern.raw", "rb").read()
frames = [played[i:i + 4] for i in range(0, len(played), 4)]
def kinds(name):
    data = open(name + ".raw", "rb").read()
    start = next(i for i in range(0, len(data), 4) if data[i:i + 4] != b"\0\0\0\0")
    got = [data[i:i + 4] for i in range(start, len(data), 4)][:len(frames)]
    out = []
    for k, g in enumerate(got):
        p = frames[k]
        if p[:2] == p[2:] and g == p:  # both channels alike: either binding's
            out.append(out[-1] if out else "straight")
            continue
        out.append("straight" if g == p else "swapped" if g == p[2:] + p[:2] else
                   "silence" if g == b"\0\0\0\0" else "wrong")
    return out
desk, room = kinds("mux_desk"), kinds("mux_room")
if set(room) - {"straight", "silence"} or room.count("straight") < 60000:
    sys.exit("mux_room: %s" % {k: room.count(k) for k in set(room)})
switch = desk.index("straight") if "straight" in desk else len(desk)
if switch < 10000 or set(desk[:switch]) - {"swapped"} or set(desk[switch:]) - {"straight", "silence"}:
    sys.exit("mux_desk: switched at %d, %s" % (switch, {k: desk.count(k) for k in set(desk)}))
print("INFO mux_desk swapped for %d frames, then as played; mux_room as played" % switch)
PY

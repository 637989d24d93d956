# SPDX-License-Identifier: LGPL-2.1-or-later
# A mix recorded exactly with arecord over the loopback while amixer switches the selector
# between a binding of mixes (a difference of the two inputs at -6 dB each, and an inverted
# input) and a plain one: every captured frame is the exact rule's or the plain copy's of the
# frame played, and both come through. A refused mix is shown by arecord and creates nothing
# on the card.
set -e
cd /tmp
cat >mix.conf <<CONF
pcm_type.mux_alsa_plugin { lib "$MUX_MODULE" }
pcm.mix {
    type mux_alsa_plugin
    slave { pcm "hw:Loopback,1,0" }
    min_dB -6
    bindings {
        0 {
            0 { mix [ { channel 0 gain -6.0 } { channel 1 gain -6.0 invert true } ] }
            1 { channel 1 invert true }
        }
        1 { 0 { channel 0 } 1 { channel 1 } }
    }
    controls { sel { name "Mix Select" card Loopback } }
}
pcm.badmix {
    type mux_alsa_plugin
    slave { pcm "hw:Loopback,1,0" }
    bindings { 0 { 0 { mix [ { channel 0 } { channel 1 gian -6.0 } ] } } }
    controls { sel { name "Badmix Select" card Loopback } }
}
CONF
cat /usr/share/alsa/alsa.conf mix.conf >fullmix.conf
# A refused mix: arecord shows why, and the open leaves no selector on the card.
if ALSA_CONFIG_PATH=/tmp/fullmix.conf arecord -D badmix -f S16_LE -c 1 -r 48000 -t raw -d 1 \
    /dev/null 2>badmix.err; then
    echo "a refused mix recorded"; exit 1
fi
grep -qF 'Binding id 0, output 0, mix term 1: unknown key "gian" (a term has channel, gain and invert)' \
    badmix.err || { echo "arecord does not show the refusal:"; cat badmix.err; exit 1; }
if amixer -c Loopback cget name='Badmix Select' >/dev/null 2>&1; then
    echo "the refused open created its selector"; exit 1
fi
head -c 960000 /dev/urandom >patternmix.raw        # 5 s of S16 stereo
head -c 96000 /dev/zero >silencemix.raw
cat patternmix.raw silencemix.raw silencemix.raw >playmix.raw
ALSA_CONFIG_PATH=/tmp/fullmix.conf arecord -D mix -f S16_LE -c 2 -r 48000 -t raw \
    --buffer-size=4096 --period-size=1024 -s 300000 outmix.raw 2>arecordmix.err &
rec=$!
for _ in $(seq 50); do
    amixer -q -c Loopback cget name='Mix Select' 2>/dev/null && break
    sleep 0.1
done
aplay -D hw:Loopback,0,0 -f S16_LE -c 2 -r 48000 -t raw --buffer-size=4096 --period-size=1024 \
    playmix.raw 2>aplaymix.err &
play=$!
value=1
while kill -0 $play 2>/dev/null; do
    amixer -q -c Loopback cset name='Mix Select' $value
    value=$((1 - value))
    sleep 0.4
done
wait $rec || { echo "arecord failed:"; cat arecordmix.err; exit 1; }
if grep -iE "xrun|overrun|underrun" arecordmix.err aplaymix.err; then echo "an overrun or underrun was reported" >&2; exit 1; fi
python3 - <<'PY'
import struct, sys
played = open("patternmix.raw", "rb").read()
captured = open("outmix.raw", "rb").read()
def clamp(y):
    return max(-32768, min(32767, y))
def mixed(x0, x1):  # floor((x0 * M - x1 * M) / 65536) at -6.0 dB (M = 32845), and -x1
    return clamp((x0 * 32845 - x1 * 32845) >> 16), clamp(-x1)
frames = [struct.unpack_from("<hh", captured, i) for i in range(0, len(captured) - 3, 4)]
played_frames = [struct.unpack_from("<hh", played, i) for i in range(0, len(played), 4)]
start = next(i for i, f in enumerate(frames) if f != (0, 0))
got = frames[start:start + len(played_frames)]
if len(got) < len(played_frames):
    sys.exit(f"only {len(got)} of {len(played_frames)} frames captured after the start")
counts = {"mix": 0, "plain": 0}
for k, (g, p) in enumerate(zip(got, played_frames)):
    if g == mixed(*p):
        counts["mix"] += 1
    elif g == p:
        counts["plain"] += 1
    else:
        sys.exit(f"frame {k}: {g} is neither the mix {mixed(*p)} nor the copy {p}")
if counts["mix"] < 10000 or counts["plain"] < 10000:
    sys.exit(f"one binding hardly came through: {counts}")
print(f"INFO mix switching: {counts['mix']} mixed and {counts['plain']} plain frames, all exact")
PY

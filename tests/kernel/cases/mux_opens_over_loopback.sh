# SPDX-License-Identifier: LGPL-2.1-or-later
# A mux PCM over hw:Loopback opens in the guest from the build's module, as arecord finds it
# through the system's configuration, and what it captures is the frames played into the
# loopback with the two channels swapped, bit for bit.
set -e
cd /tmp
cat >mux.conf <<CONF
pcm_type.mux_alsa_plugin { lib "$MUX_MODULE" }
pcm.mux {
    type mux_alsa_plugin
    slave { pcm "hw:Loopback,1,0" }
    bindings { 0 { 0 { channel 1 } 1 { channel 0 } } }
}
CONF
cat /usr/share/alsa/alsa.conf mux.conf >full.conf
head -c 96000 /dev/urandom >pattern.raw            # 24000 S16 stereo frames
head -c 96000 /dev/zero >silence.raw
cat pattern.raw silence.raw silence.raw >play.raw
ALSA_CONFIG_PATH=/tmp/full.conf arecord -D mux -f S16_LE -c 2 -r 48000 -t raw \
    --buffer-size=4096 --period-size=1024 -s 72000 out.raw 2>arecord.err &
rec=$!
sleep 0.5
aplay -D hw:Loopback,0,0 -f S16_LE -c 2 -r 48000 -t raw --buffer-size=4096 --period-size=1024 \
    play.raw 2>aplay.err
wait $rec
if grep -iE "xrun|overrun|underrun" arecord.err aplay.err; then echo "an overrun or underrun was reported" >&2; exit 1; fi
[ "$(stat -c %s out.raw)" -eq 288000 ]
python3 - <<'PY'
import sys
played = open("pattern.raw", "rb").read()
captured = open("out.raw", "rb").read()
# Frames of 4 bytes; skip the leading silence, whose length varies.
start = next(i for i in range(0, len(captured), 4) if captured[i:i + 4] != b"\0\0\0\0")
got = captured[start:start + len(played)]
swapped = b"".join(played[i + 2:i + 4] + played[i:i + 2] for i in range(0, len(played), 4))
if got != swapped:
    bad = next(i for i in range(0, len(got), 4) if got[i:i + 4] != swapped[i:i + 4])
    sys.exit(f"frame {bad // 4} differs: {got[bad:bad + 4].hex()} instead of {swapped[bad:bad + 4].hex()}")
PY

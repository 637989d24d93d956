# SPDX-License-Identifier: LGPL-2.1-or-later
# The loopback made to run S24_3LE by its playback side (aplay -f S24_3LE opens it first), the
# mux over its capture side recording S32_LE and S16_LE: every sample is the played one brought
# to the application's width, x * 2^8 and floor(x / 2^8), with the two channels swapped.
set -e
cd /tmp
cat >mux24.conf <<CONF
pcm_type.mux_alsa_plugin { lib "$MUX_MODULE" }
pcm.mux {
    type mux_alsa_plugin
    slave { pcm "hw:Loopback,1,0" }
    bindings { 0 { 0 { channel 1 } 1 { channel 0 } } }
}
CONF
cat /usr/share/alsa/alsa.conf mux24.conf >full24.conf
head -c 72000 /dev/urandom >pattern24.raw          # 12000 S24_3LE stereo frames
head -c 288000 /dev/zero >silence24.raw            # 1 s
cat silence24.raw pattern24.raw silence24.raw silence24.raw >play24.raw
for format in S32_LE S16_LE; do
    aplay -D hw:Loopback,0,0 -f S24_3LE -c 2 -r 48000 -t raw --buffer-size=4096 \
        --period-size=1024 play24.raw 2>aplay24.err &
    play=$!
    sleep 0.2
    ALSA_CONFIG_PATH=/tmp/full24.conf arecord -D mux -f $format -c 2 -r 48000 -t raw \
        --buffer-size=4096 --period-size=1024 -s 96000 out24.raw 2>arecord24.err ||
        { echo "arecord -f $format failed:"; cat arecord24.err; exit 1; }
    wait $play
    if grep -iE "xrun|overrun|underrun" arecord24.err aplay24.err; then echo "an overrun or underrun was reported" >&2; exit 1; fi
    FORMAT=$format python3 - <<'PY'
import os, sys
played = open("pattern24.raw", "rb").read()
captured = open("out24.raw", "rb").read()
wide = os.environ["FORMAT"] == "S32_LE"
size = 4 if wide else 2
frame = 2 * size
start = next(i for i in range(0, len(captured), frame) if any(captured[i:i + frame]))
def sample(b):  # S24_3LE -> the application's width
    return (b"\0" + b) if wide else b[1:3]
expected = b"".join(sample(played[i + 3:i + 6]) + sample(played[i:i + 3])
                    for i in range(0, len(played), 6))
got = captured[start:start + len(expected)]
if got != expected:
    bad = next((i for i in range(0, len(got), frame) if got[i:i + frame] != expected[i:i + frame]), len(got))
    sys.exit(f"{os.environ['FORMAT']}: frame {bad // frame} differs: {got[bad:bad + frame].hex()} "
             f"instead of {expected[bad:bad + frame].hex()} ({len(got)} of {len(expected)} bytes)")
print(f"INFO {os.environ['FORMAT']}: {len(expected) // frame} frames exact")
PY
done

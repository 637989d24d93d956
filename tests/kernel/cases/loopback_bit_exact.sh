# SPDX-License-Identifier: LGPL-2.1-or-later
# Frames played into the loopback come out of its capture side bit for bit: the path that the
# module's card tests capture from.
set -e
cd /tmp
head -c 96000 /dev/urandom >pattern.raw            # 12000 S16 stereo frames
head -c 96000 /dev/zero >silence.raw
cat pattern.raw silence.raw silence.raw >play.raw
arecord -D hw:Loopback,1,0 -f S16_LE -c 2 -r 48000 -t raw --buffer-size=4096 --period-size=1024 \
    -s 144000 captured.raw 2>arecord.err &
rec=$!
sleep 0.5
aplay -D hw:Loopback,0,0 -f S16_LE -c 2 -r 48000 -t raw --buffer-size=4096 --period-size=1024 \
    play.raw 2>aplay.err
wait $rec
if grep -iE "xrun|overrun|underrun" arecord.err aplay.err; then echo "an overrun or underrun was reported" >&2; exit 1; fi
# Skip the leading silence, whose length varies, then compare.
offset=$(od -An -v -tx1 -w4 captured.raw | grep -n -m1 -v ' 00 00 00 00' | cut -d: -f1)
[ -n "$offset" ]
tail -c +$(( (offset - 1) * 4 + 1 )) captured.raw | head -c 96000 >aligned.raw
cmp aligned.raw pattern.raw

# SPDX-License-Identifier: LGPL-2.1-or-later
# The gains the checker's meter shows for each output are the ones the module routes, on a PCM
# that leaves min_dB and max_dB at their defaults (0 and +1 dB): a sine played into the loopback
# feeds three outputs, trimmed by 0, +1.0 and +0.5 dB; each output's level, as the module
# delivers it, lies above the untrimmed one's by the gain the live meter names beside it.
set -e
cd /tmp
if [ ! -e /dev/pts/ptmx ]; then
    mkdir -p /dev/pts
    mount -t devpts devpts /dev/pts
fi
cat >limits.conf <<CONF
pcm_type.mux_alsa_plugin { lib "$MUX_MODULE" }
pcm.limits_mux {
    type mux_alsa_plugin
    slave.pcm "hw:Loopback,1,0"
    bindings { 0 { 0 { channel 0 } 1 { channel 0 } 2 { channel 0 } } }
    trim { name "Limits Capture Volume" card Loopback }
}
CONF
# 20 s of a 1 kHz sine of -12 dBFS peak on both channels: no gain here reaches full scale.
python3 - <<'PY'
import math, struct
frames = [int(round(8192 * math.sin(2 * math.pi * 1000 * k / 48000))) for k in range(48)]
period = b"".join(struct.pack("<hh", x, x) for x in frames)
open("sine.raw", "wb").write(period * (20 * 1000))
PY
aplay -q -D hw:Loopback,0,0 -f S16_LE -c 2 -r 48000 -t raw sine.raw &
player=$!
trap 'kill $player 2>/dev/null || true' EXIT
meter=$MUX_BUILD/tools/amuxcheck
"$meter" --meter --seconds 1 -f limits.conf limits_mux >/dev/null # makes the trim element
amixer -q -c Loopback cset name='Limits Capture Volume' 0,10,5
amixer -c Loopback cget name='Limits Capture Volume' | grep -q ': values=0,10,5' ||
    { amixer -c Loopback cget name='Limits Capture Volume'; exit 1; }
"$meter" --meter --seconds 2 -f limits.conf limits_mux >table.txt
timeout -s KILL 20 script -qec "timeout --preserve-status -s INT 2 $meter --meter -f limits.conf limits_mux" \
    live.out >/dev/null
tr -d '\r' <live.out | sed 's/\x1b\[[0-9?]*[A-Za-z]//g' >live.txt
# The gain the meter names for output CH in its last redraw (0 when it names none).
shown_gain() {
    awk -v ch="$1" '$1 == ch && /<- / { line = $0 } END {
        if (line == "") { print "none"; exit }
        if (match(line, /at [-+][0-9.]+ dB/)) print substr(line, RSTART + 3, RLENGTH - 6) + 0
        else print 0 }' live.txt
}
rms() { awk -v ch="$1" '$1 == ch { print $3 }' table.txt; }
for ch in 1 2; do
    gain=$(shown_gain $ch)
    routed=$(awk -v a="$(rms $ch)" -v b="$(rms 0)" 'BEGIN { printf "%.1f", a - b }')
    echo "INFO output $ch: the meter shows $gain dB, the module routes $routed dB more than output 0"
    awk -v g="$gain" -v r="$routed" 'BEGIN { d = g - r; exit !(g != "none" && d <= 0.15 && d >= -0.15) }' ||
        { echo "output $ch: the meter shows $gain dB, the module routes $routed dB"; cat table.txt live.txt; exit 1; }
done
[ "$(shown_gain 0)" = 0 ] || { echo "output 0: the meter shows $(shown_gain 0) dB"; cat live.txt; exit 1; }
awk '$1 == 1 || $1 == 2 { seen++ } END { exit seen != 2 }' table.txt || { cat table.txt; exit 1; }

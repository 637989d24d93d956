# SPDX-License-Identifier: LGPL-2.1-or-later
# The checker's live meter on a real card under a pseudo-terminal: it shows what feeds each
# output under the binding in force, and a switch of the selector and a change of a trim with
# amixer show in the next redraws, while noise is played into the loopback.
set -e
cd /tmp
if [ ! -e /dev/pts/ptmx ]; then
    mkdir -p /dev/pts
    mount -t devpts devpts /dev/pts
fi
cat >meter.conf <<CONF
pcm_type.mux_alsa_plugin { lib "$MUX_MODULE" }
pcm.meter_mux {
    type mux_alsa_plugin
    slave.pcm "hw:Loopback,1,0"
    min_dB -6
    max_dB 6
    bindings {
        0 { 0 { channel 1 } 1 { channel 0 } }
        1 { 0 { } 1 { channel 1 gain -6.0 } }
    }
    controls { sel { name "Meter Select" card Loopback } }
    trim { name "Meter Capture Volume" card Loopback }
}
CONF
head -c 3840000 /dev/urandom >noise.raw # 20 s of S16 stereo, longer than the meter runs
aplay -q -D hw:Loopback,0,0 -f S16_LE -c 2 -r 48000 -t raw noise.raw &
player=$!
timeout -s KILL 20 script -qec "timeout --preserve-status -s INT 10 $MUX_BUILD/tools/amuxcheck --meter -f meter.conf meter_mux" \
    live.out >/dev/null &
meter=$!
for _ in $(seq 50); do
    amixer -q -c Loopback cget name='Meter Select' 2>/dev/null && break
    sleep 0.2
done
sleep 2
amixer -q -c Loopback cset name='Meter Select' 1
sleep 2
amixer -q -c Loopback cset name='Meter Capture Volume' 0,30 # output 1: -6.0 dB + 3.0 dB
wait $meter || { echo "meter: $?"; cat -v live.out; exit 1; }
kill $player 2>/dev/null || true
tr -d '\r' <live.out >live.txt
before=$(grep -an "binding 0 of 2 in force" live.txt | head -n 1 | cut -d: -f1)
after=$(grep -an "binding 1 of 2 in force" live.txt | head -n 1 | cut -d: -f1)
[ -n "$before" ] && [ -n "$after" ] && [ "$before" -lt "$after" ] || { cat live.txt; exit 1; }
for line in "<- slave 1" "<- slave 0" "<- silence" "<- slave 1 at -6.0 dB" "<- slave 1 at -3.0 dB"; do
    grep -qaF -- "$line" live.txt || { echo "missing: $line"; cat live.txt; exit 1; }
done
grep -qa $'\x1b\\[?25h' live.out
# The played noise (uniform, -4.8 dBFS RMS) reaches the display: output 0 under binding 0, and
# output 1 under binding 1 at 6 dB less (the median of the redraws: a window around an xrun of
# the emulated guest may hold less).
sed 's/\x1b\[[0-9?]*[A-Za-z]//g' live.txt >plain.txt
median_rms() {
    awk -v feed="$1" '$0 ~ feed "$" && $4 != "-inf" { print $4 }' plain.txt | sort -n |
        awk '{ v[NR] = $1 } END { print NR ? v[int((NR + 1) / 2)] : "none" }'
}
direct=$(median_rms '<- slave 1')
scaled=$(median_rms '<- slave 1 at -6.0 dB')
awk -v d="$direct" -v s="$scaled" 'BEGIN { exit !(d >= -5.3 && d <= -4.3 && s >= -11.3 && s <= -10.3) }' ||
    { echo "median RMS: $direct direct, $scaled at -6 dB"; cat plain.txt; exit 1; }
echo "INFO meter: $(grep -ac "in force" live.txt) redraws, the switch at line $after; median RMS of the noise $direct dBFS, $scaled at -6 dB"

# SPDX-License-Identifier: LGPL-2.1-or-later
# The shipped examples, controls included, on real cards: each PCM opens through amuxcheck with
# its slave moved to the loopback card (which takes up to 32 channels; snd-dummy takes 2), and
# its selector elements then exist where the example puts them.
set -e
cd /tmp
for example in "$MUX_SRC"/examples/*.conf; do
    if grep -q '^ *max_channels' "$example"; then
        echo "== $(basename "$example"): a wide device, beyond the loopback card's 32 channels"
        continue
    fi
    sed 's|slave.pcm "hw:[0-9]*"|slave.pcm "hw:1"|' "$example" >example.conf
    echo "pcm_type.mux_alsa_plugin { lib \"$MUX_MODULE\" }" >>example.conf
    for pcm in $(sed -n 's/^pcm\.\([A-Za-z0-9_]*\) *{.*/\1/p' example.conf); do
        echo "== $(basename "$example"): $pcm"
        "$MUX_BUILD/tools/amuxcheck" -f example.conf "$pcm"
    done
done
amixer -c 1 cget name='Interface Pair Select' | grep -q 'values=0'
amixer -c 0 cget name='Desk Source Select' | grep -q 'max=2'
amixer -c 0 cget iface=MIXER,name='Automation Source Select',index=1 | grep -q 'values=0,0'
# Named bindings and trims: the elements as alsamixer shows them, and amuxcheck -v names the
# bindings and the trims in force.
sed 's|slave.pcm "hw:[0-9]*"|slave.pcm "hw:1"|' "$MUX_SRC/examples/named-bindings-and-trims.conf" >named.conf
echo "pcm_type.mux_alsa_plugin { lib \"$MUX_MODULE\" }" >>named.conf
amixer -c 1 cget name='Mics Capture Select' | grep -q "Item #1 'Mics 3+4'"
amixer -c 1 cget name='Mics Capture Volume' | grep -q 'dBscale-min=-12.00dB,step=0.10dB,mute=0'
amixer -q -c 1 cset name='Mics Capture Volume' 30,-15
"$MUX_BUILD/tools/amuxcheck" -v -f named.conf named_mics >verbose.txt 2>&1
grep -qF 'Binding 1 is named "Mics 3+4"' verbose.txt
grep -qF 'Trim of output ch 0 (Mics Capture Volume): +3.0 dB' verbose.txt
grep -qF 'Trim of output ch 1 (Mics Capture Volume): -1.5 dB' verbose.txt

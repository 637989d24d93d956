# SPDX-License-Identifier: LGPL-2.1-or-later
# The shipped examples, controls included, on real cards: each PCM opens through amuxcheck with
# its slave moved to the loopback card (which takes up to 32 channels; snd-dummy takes 2), and
# its selector elements then exist where the example puts them (a card the example names by id
# is the loopback card here).
set -e
cd /tmp
for example in "$MUX_SRC"/examples/*.conf; do
    if grep -q '^ *max_channels' "$example"; then
        echo "== $(basename "$example"): a wide device, beyond the loopback card's 32 channels"
        continue
    fi
    sed 's|slave.pcm "hw:[0-9]*"|slave.pcm "hw:1"|; s|card "USB8"|card Loopback|' "$example" >example.conf
    echo "pcm_type.mux_alsa_plugin { lib \"$MUX_MODULE\" }" >>example.conf
    echo "pcm_type.mux_reconnect { lib \"$MUX_BUILD/libasound_module_pcm_mux_reconnect.so\" }" >>example.conf
    for pcm in $(sed -n 's/^pcm\.\([A-Za-z0-9_]*\) *{.*/\1/p' example.conf); do
        echo "== $(basename "$example"): $pcm"
        "$MUX_BUILD/tools/amuxcheck" -f example.conf "$pcm"
    done
done
amixer -c 1 cget name='Interface Pair Select' | grep -q 'values=0'
amixer -c 1 cget name='USB8 Pair Select' | grep -q "Item #1 'Inputs 7+8'"
amixer -c 0 cget name='Desk Source Select' | grep -q 'max=2'
amixer -c 0 cget iface=MIXER,name='Automation Source Select',index=1 | grep -q 'values=0,0'
# Named bindings and trims: the elements as alsamixer shows them; amuxcheck names the bindings,
# the selector's value and the trims in force, and its --trace shows the module's own lines.
sed 's|slave.pcm "hw:[0-9]*"|slave.pcm "hw:1"|' "$MUX_SRC/examples/named-bindings-and-trims.conf" >named.conf
echo "pcm_type.mux_alsa_plugin { lib \"$MUX_MODULE\" }" >>named.conf
amixer -c 1 cget name='Mics Capture Select' | grep -q "Item #1 'Mics 3+4'"
amixer -c 1 cget name='Mics Capture Volume' | grep -q 'dBscale-min=-12.00dB,step=0.10dB,mute=0'
amixer -q -c 1 cset name='Mics Capture Volume' 30,-15
amixer -q -c 1 cset name='Mics Capture Select' 'Mics 3+4'
"$MUX_BUILD/tools/amuxcheck" -f named.conf named_mics >summary.txt 2>&1
grep -qxF '  selector "Mics Capture Select" on hw:1: 1 (binding 1 "Mics 3+4")' summary.txt
grep -qxF '  trim "Mics Capture Volume" on hw:1: 0 +3.0 dB, 1 -1.5 dB' summary.txt
grep -qxF '  binding 1 "Mics 3+4", in force: 0 <- slave 2 at +3.0 dB, 1 <- slave 3 at +3.0 dB' summary.txt
amixer -q -c 1 cset name='Mics Capture Select' 'Mics 1+2'
"$MUX_BUILD/tools/amuxcheck" --trace -f named.conf named_mics >verbose.txt 2>&1
grep -qF 'Binding 1 is named "Mics 3+4"' verbose.txt
grep -qF 'Trim of output ch 0 (Mics Capture Volume): +3.0 dB' verbose.txt
grep -qF 'Trim of output ch 1 (Mics Capture Volume): -1.5 dB' verbose.txt

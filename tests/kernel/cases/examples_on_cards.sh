# SPDX-License-Identifier: LGPL-2.1-or-later
# The shipped examples, controls included, on real cards: each PCM opens through amuxcheck with
# its slave moved to the loopback card (which takes up to 32 channels; snd-dummy takes 2), and
# its selector elements then exist where the example puts them.
set -e
cd /tmp
for example in "$MUX_SRC"/examples/*.conf; do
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

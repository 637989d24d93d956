#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The module at work without a sound card: an 8-channel test signal (a different tone on every
# channel, at -12 dBFS) is captured through a mux PCM with arecord, from a file-backed slave,
# and the levels and frequencies of the result show which input each channel took and at
# which gain. Then amixer shows the demo card's enumerated selector (its items the binding
# names) and its dB trim; a second take is switched to another binding half-way by name with
# amixer, faded over crossfade_ms, and a third is trimmed live by +6 dB, the level of the output
# every 10 ms showing each change. Then the checker reports on the demo PCM, on a faulty one and
# on two PCMs over a 64-channel source (with max_channels, and refused without it), and ends
# with its meter's table of the demo PCM's outputs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh build demo
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target mux_alsa_plugin mux_test_source mux_demo_card amuxcheck \
    >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
module=$PWD/build/libasound_module_pcm_mux_alsa_plugin.so
source_module=$PWD/build/tests/libasound_module_pcm_mux_test_source.so
card_module=$PWD/build/tests/libasound_module_ctl_mux_demo_card.so

# Input channel c carries a tone of (c + 1) * 100 Hz.
sox -q -n -r 48000 -b 16 -c 8 -e signed-integer -t raw "$work/tones.raw" \
    synth 3 sine 100 sine 200 sine 300 sine 400 sine 500 sine 600 sine 700 sine 800 gain -12

cat >"$work/demo.conf" <<CONF
pcm_type.mux_alsa_plugin { lib "$module" }
pcm_type.mux_test_source { lib "$source_module" }
# The "card": the test suite's file-backed capture source, playing the tones into the stream
# (ALSA's own file plugin drops frames when read through a filter with more than one period).
pcm.tones {
    type mux_test_source
    infile "$work/tones.raw"
    format "S16_LE"                  # what the file holds
    channels_min 8
    channels_max 8
}
pcm.demo {
    type mux_alsa_plugin
    slave.pcm "tones"
    min_dB -6
    max_dB 6
    bindings {
        0 {
            0 { channel 2 }              # 300 Hz, as is
            1 { channel 5 gain -6.0 }    # 600 Hz, half the amplitude
            2 { }                        # silence
            3 { channel 7 gain 6.0 }     # 800 Hz, twice the amplitude
        }
    }
}
# No sound card, so no card's controls: "hw" controls open a stand-in with two elements, as
# the module would have made them on a card (and alsactl restores them): the enumerated
# selector "Demo Select", its items the binding names, and the trim "Demo Capture Volume" in
# tenths of a dB with a dB scale. Their values live in a file that amixer here and the
# recording arecord share.
ctl_type.mux_demo_card { lib "$card_module" }
ctl.!hw {
    @args [ CARD ]
    @args.CARD { type string default "0" }
    type mux_demo_card
    state "$work/card"
    name "Demo Select"
    items [ "Tone 100 Hz" "Tone 400 Hz" ]
    trim "Demo Capture Volume"
    trim_count 1
    trim_min -120
    trim_max 60
}
# The same tones, delivered as fast as a card would deliver them.
pcm.tones_live {
    type mux_test_source
    infile "$work/tones.raw"
    channels_min 8
    channels_max 8
    realtime 1
}
pcm.demo_switch {
    type mux_alsa_plugin
    slave.pcm "tones_live"
    min_dB -12
    max_dB 6
    crossfade_ms 50
    bindings {
        0 { 0 { channel 0 } }              # 100 Hz, as is
        1 { 0 { channel 3 gain -12.0 } }   # 400 Hz, a quarter of the amplitude
    }
    binding_names [ "Tone 100 Hz" "Tone 400 Hz" ]
    controls {
        selector { name "Demo Select" card 0 type "enumerated" }
    }
    trim { name "Demo Capture Volume" card 0 }   # a live gain trim of the output, in dB
}
pcm.demo_mix {
    type mux_alsa_plugin
    slave.pcm "tones"
    min_dB -6
    bindings {
        0 {
            0 { mix [ { channel 0 gain -6.0 } { channel 1 gain -6.0 } ] }   # 100 + 200 Hz
            1 { mix [ { channel 2 } { channel 2 invert true } ] }           # cancels: silence
            2 { channel 3 invert true }                                     # 400 Hz, negated
        }
    }
}
pcm.broken {
    type mux_alsa_plugin
    slave.pcm "tones"
    bindings { 0 { 0 { channel 0 gain -6 } } }
}
# A wide device: 64 inputs (the test source's own signal), of which the last two are taken.
pcm.madi {
    type mux_test_source
    channels_min 64
    channels_max 64
}
pcm.madi_pair {
    type mux_alsa_plugin
    slave.pcm "madi"
    max_channels 64                  # without it the slave may have 32 channels at most
    min_dB -6
    bindings { 0 { 0 { channel 62 } 1 { channel 63 gain -6.0 } } }
}
pcm.madi_narrow {
    type mux_alsa_plugin
    slave.pcm "madi"
    min_dB -6
    bindings { 0 { 0 { channel 62 } 1 { channel 63 gain -6.0 } } }
}
CONF
cat /usr/share/alsa/alsa.conf "$work/demo.conf" >"$work/alsa.conf"
export ALSA_CONFIG_PATH=$work/alsa.conf

echo "== Capturing 2 s of 4 channels through the mux PCM 'demo' from 8 input channels"
arecord -q -D demo -f S16_LE -r 48000 -c 4 --period-size=1024 --buffer-size=4096 -d 2 \
    "$work/out.wav"
echo
printf "%-8s %-22s %14s %12s\n" "output" "configured" "frequency Hz" "RMS dBFS"
configured=("input 3 (300 Hz), 0 dB" "input 6 (600 Hz), -6 dB" "nothing: silence" "input 8 (800 Hz), +6 dB")
for ch in 1 2 3 4; do
    stat=$(sox "$work/out.wav" -n remix "$ch" stat 2>&1)
    rms=$(awk '/RMS +amplitude/ {print $3}' <<<"$stat")
    freq=$(awk '/Rough +frequency/ {print $3}' <<<"$stat")
    db=$(awk -v r="$rms" 'BEGIN { if (r > 0) printf "%.1f", 20 * log(r) / log(10); else print "-inf" }')
    [ "$db" = -inf ] && freq=-
    printf "%-8s %-22s %14s %12s\n" "$ch" "${configured[ch - 1]}" "$freq" "$db"
done
echo "(the tones were written at -12 dBFS peak, -15.0 dBFS RMS)"
echo

echo "== Mixes: 'demo_mix', each output a sum of inputs (amuxcheck lists every term)"
build/tools/amuxcheck demo_mix 2>&1 | grep -F "binding 0" | sed 's/^ *binding 0, in force: /   /; s/, \([12]\) <- /\n   \1 <- /g'
echo "   amuxcheck --meter --seconds 1 demo_mix   (output, peak dBFS, RMS dBFS, flags):"
build/tools/amuxcheck --meter --seconds 1 demo_mix | sed 's/^/   /'
echo "(0: 100 + 200 Hz at -6 dB each, two tones of -21.0 dBFS RMS summing to -18.0; 1: input 3"
echo " plus input 3 inverted, which cancel exactly; 2: input 4 inverted, -15.0 dBFS RMS)"
echo

# Every 10 ms window of a take (one period of 100 Hz, four of 400 Hz): its RMS level and, from
# its zero crossings, its frequency; from a little before the level first moves to past it.
windows() {
    od -An -v -t d2 -w2 "$1" | awk -v note="$2" '
    { s[n++] = $1 }
    END {
        w = 480
        for (k = 0; (k + 1) * w <= n; ++k) {
            sum = 0; crossings = 0
            for (i = k * w; i < (k + 1) * w; ++i) {
                sum += s[i] * s[i]
                if (i > 0 && (s[i - 1] < 0) != (s[i] < 0)) ++crossings
            }
            rms = sqrt(sum / w) / 32768
            db[k] = rms > 0 ? 20 * log(rms) / log(10) : -99
            hz[k] = crossings * 50
        }
        first = -1
        for (j = 1; j < k && first < 0; ++j)
            if (db[j] - db[0] > 0.5 || db[0] - db[j] > 0.5) first = j
        if (first < 0) { print "no change seen in the take"; exit 1 }
        printf "%8s %10s %10s\n", "time ms", "RMS dBFS", "about Hz"
        for (j = first - 3; j < k && j <= first + 8; ++j) {
            if (j < 0) continue
            bar = ""
            for (b = 0; b < (db[j] + 45) / 1.5; ++b) bar = bar "#"
            printf "%8d %10.1f %10d  %s\n", j * 10, db[j], hz[j], bar
        }
        print note
    }'
}

echo "== The demo card's elements, as amixer shows them: the enumerated selector, its items the"
echo "   binding names, and the trim in tenths of a dB with its dB scale"
echo "   amixer -D hw:0 cget name='Demo Select'; amixer -D hw:0 cget name='Demo Capture Volume'"
amixer -D hw:0 cget name='Demo Select'
amixer -D hw:0 cget name='Demo Capture Volume'
echo

echo "== A live switch: 1 s through 'demo_switch' (crossfade_ms 50), switched half-way by name:"
echo "   amixer -D hw:0 cset name='Demo Select' 'Tone 400 Hz'"
arecord -q -D demo_switch -f S16_LE -r 48000 -c 1 --period-size=480 --buffer-size=1920 -d 1 \
    -t raw "$work/switch.raw" &
recorder=$!
sleep 0.5
amixer -q -D hw:0 cset name='Demo Select' 'Tone 400 Hz'
wait "$recorder"
windows "$work/switch.raw" "(binding 0: 100 Hz at about -15 dBFS; binding 1: 400 Hz at about -27 dBFS; the
 windows between are the 50 ms crossfade, each a blend of the two)"
echo

echo "== A live trim: 1 s through 'demo_switch' again, its output trimmed by +6.0 dB half-way:"
echo "   amixer -D hw:0 cset name='Demo Capture Volume' 60"
arecord -q -D demo_switch -f S16_LE -r 48000 -c 1 --period-size=480 --buffer-size=1920 -d 1 \
    -t raw "$work/trim.raw" &
recorder=$!
sleep 0.5
amixer -q -D hw:0 cset name='Demo Capture Volume' 60
wait "$recorder"
windows "$work/trim.raw" "(400 Hz at about -27 dBFS, then 6 dB louder, faded over the same 50 ms)"
amixer -D hw:0 cget name='Demo Capture Volume' | tail -n 2
echo
echo "== amuxcheck demo"
build/tools/amuxcheck demo || true
echo
echo "== amuxcheck demo_switch   (the bindings by name, the selector and the trim as they stand)"
build/tools/amuxcheck demo_switch || true
echo
echo "== amuxcheck broken   (a gain written as an integer)"
build/tools/amuxcheck broken || true
echo
echo "== amuxcheck madi_pair   (inputs 63 and 64 of a 64-channel interface, max_channels 64)"
build/tools/amuxcheck madi_pair || true
echo
echo "== amuxcheck madi_narrow   (the same without max_channels: refused at the open, and why)"
build/tools/amuxcheck madi_narrow 2>&1 || true
echo
echo "== amuxcheck --meter --seconds 1 demo   (output, peak dBFS, RMS dBFS, flags)"
echo "   (outputs numbered from 0, as in the bindings: 1 at -6 dB, 2 silent, 3 at +6 dB)"
build/tools/amuxcheck --meter --seconds 1 demo

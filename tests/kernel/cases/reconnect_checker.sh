# SPDX-License-Identifier: LGPL-2.1-or-later
# amuxcheck prints a ready mux_reconnect definition for the loopback card's capture device,
# which records as printed, and tells the source's state: present, busy while another program
# has the device, then away once the card is unbound; and a running recorder's source's state.
set -e
cd /tmp
. "$MUX_SRC/tests/kernel/reconnect.sh"
trap restore_loopback EXIT
"$MUX_BUILD/tools/amuxcheck" --reconnect hw:Loopback,1 >printed.conf
cat printed.conf
for line in "pcm.loopback_source {" "type mux_reconnect" 'card "Loopback"' "device 1" \
    "format S32_LE" "rate 48000" "channels 32"; do
    grep -qF "$line" printed.conf || { echo "missing: $line"; exit 1; }
done
{ cat /usr/share/alsa/alsa.conf printed.conf
  echo "pcm_type.mux_reconnect { lib \"$MUX_BUILD/libasound_module_pcm_mux_reconnect.so\" }"; } >printed-full.conf
ALSA_CONFIG_PATH=/tmp/printed-full.conf arecord -q -D loopback_source -f S32_LE -c 32 -r 48000 \
    -t raw -s 4800 printed.raw
[ "$(stat -c %s printed.raw)" -eq $((4800 * 32 * 4)) ]
"$MUX_BUILD/tools/amuxcheck" -f printed.conf loopback_source >present.txt 2>&1
grep -qF "source: present as hw:1,1" present.txt || { cat present.txt; exit 1; }
# Held by another program (a sound server's own node, a recorder of its own): told as busy.
# The loopback's device has a subdevice per cable, a USB interface's one: all are taken.
holders=()
for sub in $(seq 0 $(($(ls -d /proc/asound/Loopback/pcm1c/sub* | wc -l) - 1))); do
    arecord -q -D "hw:Loopback,1,$sub" -f S16_LE -c 2 -r 48000 -t raw -d 20 /dev/null &
    holders+=($!)
done
sleep 1
"$MUX_BUILD/tools/amuxcheck" -f printed.conf loopback_source >busy.txt 2>&1
kill "${holders[@]}"; wait "${holders[@]}" || true
grep -qF "source: away (busy: open by another program)" busy.txt || { cat busy.txt; exit 1; }
# A recorder's source as the checker in another process tells it: present, then away once the
# card is unbound, with the tries made since.
export XDG_RUNTIME_DIR=/tmp/runtime
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
ALSA_CONFIG_PATH=/tmp/printed-full.conf arecord -q -D loopback_source -f S32_LE -c 32 -r 48000 \
    -t raw -d 30 /dev/null &
recorder=$!
sleep 1.5
"$MUX_BUILD/tools/amuxcheck" -f printed.conf loopback_source >running.txt 2>&1
grep -qE "source in $recorder \(arecord\): present as hw:1,1 since " running.txt ||
    { cat running.txt; exit 1; }
unbind_loopback >/dev/null
sleep 1.5
"$MUX_BUILD/tools/amuxcheck" -f printed.conf loopback_source >running-away.txt 2>&1
grep -qE "source in $recorder \(arecord\): away \(.*\) since .*, [1-9][0-9]* retries" running-away.txt ||
    { cat running-away.txt; exit 1; }
kill $recorder; wait $recorder || true
"$MUX_BUILD/tools/amuxcheck" -f printed.conf loopback_source >away.txt 2>&1
grep -qF "source: away (absent)" away.txt || { cat away.txt; exit 1; }
if "$MUX_BUILD/tools/amuxcheck" --reconnect hw:Loopback >/dev/null 2>&1; then
    echo "--reconnect printed a definition for an absent card"; exit 1
fi
echo "INFO $(grep -c . printed.conf) lines printed; $(grep '^  source' running-away.txt | tr '\n' ';')"

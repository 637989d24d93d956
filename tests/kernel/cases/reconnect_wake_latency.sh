# SPDX-License-Identifier: LGPL-2.1-or-later
# The latency the source's timer adds: a poll-driven reader over the card itself and over the
# source on it, with 1024-frame periods at 48 kHz (21.3 ms), while noise is played; the source
# wakes the reader at most half a period later than the card would.
set -e
cd /tmp
. "$MUX_SRC/tests/kernel/reconnect.sh"
trap restore_loopback EXIT
make_noise A.raw $((48000 * 12))
play A.raw
player=$!
sleep 0.3
direct=$("$MUX_BUILD/tests/wake_latency" hw:Loopback,1,0 4)
through=$(env "$preload" "$MUX_BUILD/tests/wake_latency" src 4)
kill $player 2>/dev/null || true
median() { sed 's/^median \([0-9.]*\) ms.*/\1/' <<<"$1"; }
awk -v d="$(median "$direct")" -v t="$(median "$through")" 'BEGIN { exit !(t - d <= 10.7) }' ||
    { echo "card: $direct; source: $through"; exit 1; }
echo "INFO wake lateness over the card: $direct; over the source: $through"

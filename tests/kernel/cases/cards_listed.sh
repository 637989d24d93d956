# SPDX-License-Identifier: LGPL-2.1-or-later
# The guest's kernel has the two virtual cards the other cases use.
set -e
aplay -l | tee /dev/stderr | grep -q "card 0: Dummy"
arecord -l | grep -q "card 1: Loopback"
amixer -c 0 scontrols >/dev/null

# SPDX-License-Identifier: LGPL-2.1-or-later
# Two captures through two instances sharing one selector while amixer flips it for 20 s,
# with values that name no binding among them (tests/live_switch.cpp).
set -e
"$MUX_BUILD/tests/live_switch" 20

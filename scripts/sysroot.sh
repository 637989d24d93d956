#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Prints the directory of the unpacked target libraries for a cross build that cannot use
# the multiarch packages (see scripts/deps.sh); MUX_SYSROOT_DIR overrides the parent.
# Usage: scripts/sysroot.sh ARCH
set -euo pipefail
echo "${MUX_SYSROOT_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/mux-alsa-plugin/sysroot}/$1"

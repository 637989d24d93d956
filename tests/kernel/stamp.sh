#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Prints the stamp of the guest's initramfs: a hash of the contents of what goes into it (the
# preparation script beside this one, the guest's init and the busybox binary), so that two
# clones at different paths share an image and a clone changed in place makes a new one.
# Usage: stamp.sh   (MUX_BUSYBOX: the busybox binary, /bin/busybox by default)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
for input in "$here/prepare.sh" "$here/init" "${MUX_BUSYBOX:-/bin/busybox}"; do
    sha1sum <"$input"
done | sha1sum | cut -c1-12

#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The kernel bench's image stamp comes from the contents of its inputs: two copies of the bench
# at different paths give one stamp, and a change to any input gives another.
# Usage: kernel_stamp.sh SOURCE_DIR
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'a stand-in for busybox\n' >"$work/busybox"
export MUX_BUSYBOX=$work/busybox
for copy in one "two/deeper"; do
    mkdir -p "$work/$copy"
    cp "$1/tests/kernel/prepare.sh" "$1/tests/kernel/init" "$1/tests/kernel/stamp.sh" "$work/$copy/"
done
stamp() { bash "$work/$1/stamp.sh"; }
first=$(stamp one)
[[ $first =~ ^[0-9a-f]{12}$ ]] || { echo "not a stamp: $first"; exit 1; }
[ "$(stamp two/deeper)" = "$first" ] || { echo "two copies of the bench: $first and $(stamp two/deeper)"; exit 1; }
echo "# changed" >>"$work/two/deeper/init"
[ "$(stamp two/deeper)" != "$first" ] || { echo "a changed init keeps the stamp $first"; exit 1; }
echo "# changed" >>"$work/one/prepare.sh"
[ "$(stamp one)" != "$first" ] || { echo "a changed prepare.sh keeps the stamp $first"; exit 1; }
before=$(stamp one)
printf 'another busybox\n' >"$work/busybox"
[ "$(stamp one)" != "$before" ] || { echo "another busybox keeps the stamp $before"; exit 1; }
echo "kernel bench stamp: ok"

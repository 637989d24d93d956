#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Boots the guest under qemu (software emulation: this machine's KVM is not usable), runs the
# kernel test cases against real ALSA virtual cards and reports each on the host.
# Usage: run.sh SOURCE_DIR BUILD_DIR [NAME_PATTERN]
# Writes BUILD_DIR/kernel/console.log (the guest's whole console) and results.txt.
set -uo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
filter=${3:-}
work=${MUX_KERNEL_WORKDIR:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/mux-alsa-plugin/kernel}
out=$build/kernel
mkdir -p "$out"
rm -f "$out/results.txt"

skip() {
    echo "SKIP: $*" | tee "$out/results.txt"
    exit 0
}
if ! bash "$src/scripts/deps.sh" kernel >/dev/null 2>&1; then
    [ "${CI:-}" = true ] && { echo "kernel bench: cannot install qemu" >&2; exit 1; }
    skip "qemu and busybox-static are not installed and cannot be installed here"
fi
read -r kernel initrd < <(bash "$src/tests/kernel/prepare.sh" "$work" | tail -n 1) ||
    { echo "kernel bench: guest preparation failed" >&2; exit 1; }

timeout "${MUX_KERNEL_TIMEOUT:-900}" qemu-system-x86_64 -accel tcg -smp 2 -m 1024 \
    -nographic -no-reboot -monitor none \
    -kernel "$kernel" -initrd "$initrd" \
    -append "console=ttyS0 quiet panic=-1 mux.src=$src mux.build=$build mux.filter=$filter" \
    -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
    </dev/null >"$out/console.log" 2>&1
qemu_status=$?

grep -a '^KTEST [^ ]* \(PASS\|FAIL\)' "$out/console.log" | tr -d '\r' | awk '{print $2, $3}' >"$out/results.txt"
grep -a -q '^KTEST-END' "$out/console.log" || echo "guest.finished FAIL" >>"$out/results.txt"
passed=$(grep -c ' PASS$' "$out/results.txt")
failed=$(grep -c ' FAIL$' "$out/results.txt")
while read -r name result; do echo "$result: $name"; done <"$out/results.txt"
grep -a '^  \|^KINFO ' "$out/console.log" | tr -d '\r' | sed 's/^KINFO /  /' | head -n 200
[ $qemu_status -eq 0 ] || echo "qemu exited with $qemu_status (124: timed out); console: $out/console.log"
echo "$passed passed, $failed failed"
# As the set-up step of the CTest cases, the bench only has to have run; the cases report.
if [ "${MUX_KERNEL_SETUP_ONLY:-}" = 1 ]; then
    grep -a -q '^KTEST-END' "$out/console.log"
    exit
fi
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]

#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Reports the bench's result for the cases whose names match PATTERN.
# Usage: check.sh RESULTS_FILE PATTERN
results=$1
pattern=$2
[ -f "$results" ] || { echo "no results: the guest did not run" >&2; exit 1; }
if grep -q '^SKIP:' "$results"; then
    cat "$results"
    exit 0
fi
lines=$(awk -v p="^$pattern\$" '$1 ~ p' "$results")
[ -n "$lines" ] || { echo "no result for $pattern (see $(dirname "$results")/console.log)" >&2; exit 1; }
echo "$lines"
! grep -q ' FAIL$' <<<"$lines"

#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# amuxcheck(1) says what the program and its package are: the SYNOPSIS has exactly the options
# of the program's own usage text, and FILES exactly the files of the package that a user
# meets (the program and this page) beside the configuration files the program reads.
# Usage: amuxcheck_manual.sh AMUXCHECK MANUAL BUILD_DIR
set -euo pipefail
amuxcheck=$1 manual=$2 build=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$1"; shift; [ $# -eq 0 ] || cat "$@"; exit 1; }

section() { # NAME: the section's text, roff escapes of "-" undone
    awk -v name="$1" '/^\.SH / { on = ($2 == name); next } on' "$manual" | sed 's/\\-/-/g'
}
options() { grep -oE -- '(^|[^a-z0-9-])--?[a-z][a-z-]*' | grep -oE -- '--?[a-z][a-z-]*' | sort -u; }

"$amuxcheck" --help >"$work/help" 2>&1 || fail "amuxcheck --help failed" "$work/help"
# The usage lines: "Usage: amuxcheck ..." and the "amuxcheck ..." lines under it.
grep -E '^(Usage: +)?amuxcheck |^ +amuxcheck ' "$work/help" | options >"$work/usage"
section SYNOPSIS | options >"$work/synopsis"
[ -s "$work/usage" ] || fail "no options in the usage text" "$work/help"
diff -u "$work/usage" "$work/synopsis" || fail "SYNOPSIS and --help differ in their options"
# Every option of the usage text is explained in OPTIONS.
section OPTIONS | grep -E '^\.(B|BI|BR|TP)' | options >"$work/explained" || true
comm -23 "$work/usage" "$work/explained" >"$work/unexplained"
[ ! -s "$work/unexplained" ] || fail "options without an entry in OPTIONS:" "$work/unexplained"

# The package's files, as its install rules lay them out under /usr.
DESTDIR=$work/stage cmake --install "$build" --prefix /usr --component checker >/dev/null
(cd "$work/stage" && find . -type f | sed 's/^\.//' | sort) >"$work/package"
section FILES | grep -oE '(/|~/)[A-Za-z0-9_./~-]+' | sed 's/\.$//' | sort -u >"$work/files"
for f in $(cat "$work/package"); do
    case "$f" in
    /usr/share/doc/* | /usr/share/lintian/*) continue ;; # Debian's bookkeeping
    esac
    grep -qxF "$f" "$work/files" || fail "FILES does not name $f of the package" "$work/files"
done
for f in $(cat "$work/files"); do
    case "$f" in
    /usr/share/alsa/alsa.conf | /etc/asound.conf | '~/.asoundrc' | /etc/alsa/conf.d/) ;; # read
    *) grep -qxF "$f" "$work/package" || fail "FILES names $f, which the package does not have" \
        "$work/package" ;;
    esac
done
echo "amuxcheck manual: ok"

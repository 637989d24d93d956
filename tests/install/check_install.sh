#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the build into a staging root, and unpacks the Debian package built from it, and
# checks that libasound finds the module there by PCM type alone (no pcm_type line) and reads
# the snippet. ALSA_PLUGIN_DIR points libasound at the staged plugin directory.
# Usage: check_install.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
plugin_dir=$(pkg-config --variable=libdir alsa)/alsa-lib

check_root() {
    local root=$1 what=$2
    local module=$root$plugin_dir/libasound_module_pcm_mux_alsa_plugin.so
    local snippet=$root/usr/share/alsa/alsa.conf.d/60-mux-alsa-plugin.conf
    [ -f "$module" ] || { echo "$what: no module at $module"; exit 1; }
    [ -f "$snippet" ] || { echo "$what: no snippet at $snippet"; exit 1; }
    [ -x "$root/usr/bin/amuxcheck" ] || { echo "$what: no amuxcheck"; exit 1; }
    for page in man1/amuxcheck.1 man5/mux_alsa_plugin.5; do
        local name=${page#*/}
        zcat "$root/usr/share/man/$page.gz" >"$work/page" 2>/dev/null &&
            grep -qi "^\.TH ${name%.*} ${name##*.} " "$work/page" ||
            { echo "$what: no manual page $page"; exit 1; }
    done
    cat /usr/share/alsa/alsa.conf "$snippet" >"$work/alsa.conf"
    cat >>"$work/alsa.conf" <<'CONF'
pcm.installed_check {
    type mux_alsa_plugin
    slave.pcm "null"
    bindings { 0 { 0 { channel 1 } 1 { channel 0 } } }
}
CONF
    ALSA_PLUGIN_DIR=$root$plugin_dir ALSA_CONFIG_PATH=$work/alsa.conf \
        "$root/usr/bin/amuxcheck" installed_check >"$work/out" 2>&1 ||
        { echo "$what: the installed module did not open"; cat "$work/out"; exit 1; }
    grep -q "application side: 2 channels" "$work/out"
    # The snippet's PCM reaches the module, which asks the null slave for a card it lacks.
    if ALSA_PLUGIN_DIR=$root$plugin_dir ALSA_CONFIG_PATH=$work/alsa.conf \
        "$root/usr/bin/amuxcheck" "mux_stereo:SLAVE=null" >"$work/out" 2>&1; then
        echo "$what: the snippet opened over null, which has no card"; exit 1
    fi
    grep -q "No card defined for pcm stream" "$work/out" ||
        { echo "$what: the snippet's PCM did not reach the module"; cat "$work/out"; exit 1; }
    echo "$what: ok"
}

DESTDIR=$work/stage cmake --install "$build" --prefix /usr >/dev/null
check_root "$work/stage" "cmake --install"

(cd "$build" && cpack -G DEB -B "$work/deb" >/dev/null)
plugin_deb=$(ls "$work"/deb/libasound2-plugin-mux_*.deb)
checker_deb=$(ls "$work"/deb/amuxcheck_*.deb)
# dpkg-shlibdeps computed the dependencies; the checker needs this very plugin package.
dpkg-deb -f "$plugin_deb" Depends | grep -q "libasound2 (>= " ||
    { echo "deb: no computed libasound2 dependency"; exit 1; }
dpkg-deb -f "$checker_deb" Depends | grep -q "libasound2-plugin-mux (= $(dpkg-deb -f "$plugin_deb" Version))" ||
    { echo "deb: the checker does not depend on its plugin package"; exit 1; }
for deb in "$plugin_deb" "$checker_deb"; do
    dpkg-deb -x "$deb" "$work/unpacked"
done
check_root "$work/unpacked" "the packages"

# Lintian on every package: no error, no warning.
if command -v lintian >/dev/null; then
    lintian --fail-on error,warning "$plugin_deb" "$checker_deb" >"$work/lintian" 2>&1 ||
        { echo "lintian: errors or warnings"; cat "$work/lintian"; exit 1; }
    echo "lintian: clean"
fi

# Into this machine with dpkg, used from there by type name alone, and removed again. Only as
# root, and never over an installation of the packages that was there before.
if [ "$(id -u)" -ne 0 ] || dpkg-query -W libasound2-plugin-mux amuxcheck >/dev/null 2>&1; then
    echo "dpkg: skipped (not root, or the packages are installed already)"
    exit 0
fi
trap 'dpkg -r amuxcheck libasound2-plugin-mux >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
dpkg -i "$plugin_deb" "$checker_deb" >/dev/null
installed_files=$(dpkg -L libasound2-plugin-mux amuxcheck | sort -u)
cat >"$work/user.conf" <<'CONF'
pcm.installed_by_dpkg {
    type mux_alsa_plugin
    slave.pcm "null"
    bindings { 0 { 0 { channel 1 } 1 { channel 0 } } }
}
CONF
/usr/bin/amuxcheck -f "$work/user.conf" installed_by_dpkg >"$work/out" 2>&1 ||
    { echo "dpkg: the installed module did not open"; cat "$work/out"; exit 1; }
grep -q "application side: 2 channels" "$work/out"
[ -f /usr/share/man/man1/amuxcheck.1.gz ] && [ -f /usr/share/man/man5/mux_alsa_plugin.5.gz ] ||
    { echo "dpkg: manual pages not installed"; exit 1; }
if command -v man >/dev/null; then
    man -P cat amuxcheck 2>/dev/null | grep -q "amuxcheck" || { echo "dpkg: man amuxcheck shows nothing"; exit 1; }
fi
dpkg -r amuxcheck libasound2-plugin-mux >/dev/null
for f in $installed_files; do
    [ -d "$f" ] && continue
    [ ! -e "$f" ] || { echo "dpkg -r left $f behind"; exit 1; }
done
! dpkg-query -W -f='${Status}\n' libasound2-plugin-mux 2>/dev/null | grep -q "install ok" ||
    { echo "dpkg -r: still installed"; exit 1; }
echo "dpkg: installed, used from /usr/bin and by type name, removed cleanly"

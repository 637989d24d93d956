#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the build into a staging root, and unpacks the Debian package built from it, and
# checks that libasound finds the modules there by PCM type alone (no pcm_type line) and reads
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
    local link=$root/etc/alsa/conf.d/60-mux-alsa-plugin.conf
    [ -f "$module" ] || { echo "$what: no module at $module"; exit 1; }
    [ -f "$root$plugin_dir/libasound_module_pcm_mux_reconnect.so" ] ||
        { echo "$what: no reconnecting source's module in $root$plugin_dir"; exit 1; }
    [ -f "$snippet" ] || { echo "$what: no snippet at $snippet"; exit 1; }
    [ "$(readlink "$link")" = /usr/share/alsa/alsa.conf.d/60-mux-alsa-plugin.conf ] ||
        { echo "$what: the snippet is not enabled by a link at $link"; exit 1; }
    for example in "$src"/examples/*.conf; do
        cmp -s "$example" "$root/usr/share/doc/libasound2-plugin-mux/examples/${example##*/}" ||
            { echo "$what: example ${example##*/} not installed"; exit 1; }
    done
    [ -x "$root/usr/bin/amuxcheck" ] || { echo "$what: no amuxcheck"; exit 1; }
    for page in man1/amuxcheck.1 man5/mux_alsa_plugin.5; do
        local name=${page#*/}
        zcat "$root/usr/share/man/$page.gz" >"$work/page" 2>/dev/null &&
            grep -qi "^\.TH ${name%.*} ${name##*.} " "$work/page" ||
            { echo "$what: no manual page $page"; exit 1; }
    done
    # The manual has an entry for every key the module reads.
    zcat "$root/usr/share/man/man5/mux_alsa_plugin.5.gz" >"$work/page"
    for key in $(grep -ho 'strcmp(id, "[A-Za-z_]*")' "$src"/src/*.cpp | cut -d'"' -f2 | sort -u); do
        grep -Eq "^\.BR? (.* )?\"?$key\b" "$work/page" ||
            { echo "$what: mux_alsa_plugin(5) has no entry for the key $key"; exit 1; }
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
    # The reconnecting source by its type alone too, its card away.
    cat >>"$work/alsa.conf" <<'CONF'
pcm.installed_source { type mux_reconnect card "NoSuchCard" format S16_LE rate 48000 channels 2 }
CONF
    ALSA_PLUGIN_DIR=$root$plugin_dir ALSA_CONFIG_PATH=$work/alsa.conf \
        "$root/usr/bin/amuxcheck" installed_source >"$work/out" 2>&1 ||
        { echo "$what: the installed reconnecting source did not open"; cat "$work/out"; exit 1; }
    grep -q "source: away (absent)" "$work/out" ||
        { echo "$what: the installed source did not tell its state"; cat "$work/out"; exit 1; }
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
# Uninstalling by the manifest, as the README says, takes the enabling link too.
sed "s|^|$work/stage|" "$build/install_manifest.txt" | xargs rm -f
left=$(find "$work/stage" ! -type d)
[ -z "$left" ] || { echo "cmake --install: the manifest leaves files behind: $left"; exit 1; }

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

# Into this machine with dpkg, used from there by type name alone, removed and purged again,
# with ALSA working for every application after each step. Only as root, and never over an
# installation of the packages that was there before.
if [ "$(id -u)" -ne 0 ] || dpkg-query -W libasound2-plugin-mux amuxcheck >/dev/null 2>&1; then
    echo "dpkg: skipped (not root, or the packages are installed already)"
    exit 0
fi
link=/etc/alsa/conf.d/60-mux-alsa-plugin.conf
snippet=/usr/share/alsa/alsa.conf.d/60-mux-alsa-plugin.conf
# A user's own configuration, as ~/.asoundrc: the snippet's PCM redefined as the README says,
# over null.
export HOME=$work/home
mkdir -p "$HOME"
cat >"$HOME/.asoundrc" <<'CONF'
pcm.!mux_stereo {
    type mux_alsa_plugin
    slave.pcm { type null }
    bindings { 0 { 0 { channel 1 } 1 { channel 0 } } }
}
CONF
unset ALSA_CONFIG_PATH ALSA_PLUGIN_DIR
alsa_works() {
    arecord -q -D null -d 1 -f S16_LE -t raw /dev/null >"$work/arecord" 2>&1 ||
        { echo "dpkg: $1: arecord -D null fails"; cat "$work/arecord"; exit 1; }
}
not_left() {
    for f in $installed_files; do
        [ -d "$f" ] && [ ! -L "$f" ] && continue
        [ ! -e "$f" ] && [ ! -L "$f" ] || { echo "dpkg: $1 left $f behind"; exit 1; }
    done
    ! dpkg-query -W -f='${Status}\n' libasound2-plugin-mux 2>/dev/null | grep -q "ok installed" ||
        { echo "dpkg: $1: still installed"; exit 1; }
}
conf_dir_was_there=$([ -d /etc/alsa/conf.d ] && echo yes || true)
restore() {
    dpkg --purge amuxcheck libasound2-plugin-mux >/dev/null 2>&1 || true
    # A link of this test's own that no package took over must not outlive it.
    [ -L "$link" ] && [ ! -e "$link" ] && rm -f "$link"
    [ -n "$conf_dir_was_there" ] || rmdir /etc/alsa/conf.d 2>/dev/null || true
    rm -rf "$work"
}
trap restore EXIT
alsa_works "before installing"

dpkg -i "$plugin_deb" "$checker_deb" >/dev/null
installed_files=$(dpkg -L libasound2-plugin-mux amuxcheck | sort -u)
grep -qx "$link" <<<"$installed_files" || { echo "dpkg: the package does not own $link"; exit 1; }
[ "$(readlink "$link")" = "$snippet" ] || { echo "dpkg: $link does not enable the snippet"; exit 1; }
alsa_works "installed"
# Enabled: the snippet's PCM, through the system's configuration alone, reaches the module,
# which asks the null slave for a card it lacks.
HOME=$work amuxcheck "mux_stereo:SLAVE=null" >"$work/out" 2>&1 &&
    { echo "dpkg: the snippet's PCM opened over null, which has no card"; exit 1; }
grep -q "No card defined for pcm stream" "$work/out" ||
    { echo "dpkg: the enabled snippet's PCM did not reach the module"; cat "$work/out"; exit 1; }
# The user's redefinition replaces it whole: no selector, the user's slave and binding.
arecord -q -D mux_stereo -d 1 -f S16_LE -r 48000 -c 2 -t raw /dev/null >"$work/arecord" 2>&1 ||
    { echo "dpkg: the user's pcm.!mux_stereo does not record"; cat "$work/arecord"; exit 1; }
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

# Removed: the link goes with the snippet, and the user's own mux PCM, whose module is gone,
# fails alone.
dpkg -r amuxcheck libasound2-plugin-mux >/dev/null
not_left "dpkg -r"
alsa_works "after dpkg -r"
if arecord -q -D mux_stereo -d 1 -f S16_LE -c 2 -t raw /dev/null >/dev/null 2>&1; then
    echo "dpkg -r: the user's mux PCM still records without the module"; exit 1
fi

# A link made by hand before the package came (the enabling step of earlier versions, after
# cmake --install) becomes the package's own, and goes with it when it is purged.
dpkg --purge amuxcheck libasound2-plugin-mux >/dev/null 2>&1
mkdir -p /etc/alsa/conf.d
ln -sfn "$snippet" "$link"
dpkg -i "$plugin_deb" >/dev/null
alsa_works "installed over a link made by hand"
dpkg --purge libasound2-plugin-mux >/dev/null
not_left "dpkg --purge"
alsa_works "after dpkg --purge"
echo "dpkg: installed and enabled, used from /usr/bin, by type name and by the snippet's name;" \
    "removed and purged cleanly, ALSA working after each step"

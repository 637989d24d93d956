# A mux PCM over hw:Loopback opens in the guest from the build's module and captures.
set -e
cd /tmp
cat >mux.conf <<CONF
pcm_type.mux_alsa_plugin { lib "$MUX_MODULE" }
pcm.mux {
    type mux_alsa_plugin
    slave { pcm "hw:Loopback,1,0" }
    bindings { 0 { 0 { channel 1 } 1 { channel 0 } } }
}
CONF
cat /usr/share/alsa/alsa.conf mux.conf >full.conf
ALSA_CONFIG_PATH=/tmp/full.conf arecord -D mux -f S16_LE -c 2 -r 48000 -d 1 -t raw out.raw
[ "$(stat -c %s out.raw)" -eq 192000 ]

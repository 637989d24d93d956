-- SPDX-License-Identifier: LGPL-2.1-or-later
-- WirePlumber (0.4) rule for mux_alsa_plugin: PipeWire's own capture node of the card that a
-- mux PCM reads is disabled, so that the module can open the card's capture device (one user
-- at a time). Change the name to your card's node (`pw-cli ls Node | grep alsa_input`), then
--     mkdir -p ~/.config/wireplumber/main.lua.d
--     cp /usr/share/wireplumber/main.lua.d.avail/51-mux-alsa-plugin-card.lua \
--         ~/.config/wireplumber/main.lua.d/
table.insert(alsa_monitor.rules, {
  matches = {
    {
      { "node.name", "matches", "alsa_input.usb-Multichannel_Interface-*" },
    },
  },
  apply_properties = {
    ["node.disabled"] = true,
  },
})

#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The module exports exactly its C interface and libasound's two symbols, nothing internal.
# Usage: exports.sh MODULE [reconnect]   (reconnect: the reconnecting source's module)
set -euo pipefail
if [ "${2:-}" = reconnect ]; then
    expected="__snd_pcm_mux_reconnect_open_dlsym_pcm_001
_snd_pcm_mux_reconnect_open"
else
    expected="TENTHDB
__snd_pcm_mux_alsa_plugin_open_dlsym_pcm_001
_snd_pcm_mux_alsa_plugin_open
plugin_bindings_free_binding_list
plugin_bindings_free_connection_list
plugin_bindings_get_n_and_verify_channels
plugin_bindings_load
plugin_bindings_new_binding_list
plugin_bindings_new_connection_list
plugin_control_add_config
plugin_control_free_config_list
plugin_control_free_user_control_list
plugin_control_load_trim
plugin_control_load_user_controls
plugin_control_new_config_list
plugin_control_new_user_control_list
plugin_control_read_user_control_values
plugin_gain_free_gain_table
plugin_gain_is_within_range
plugin_gain_new_gain_table
plugin_gain_tenthdB_to_multiplier
plugin_utils_free_pcm_settings
plugin_utils_n_elements
plugin_utils_new_pcm_settings"
fi
actual=$(nm -D --defined-only "$1" | awk '{print $3}' | LC_ALL=C sort)
if [ "$actual" != "$(LC_ALL=C sort <<<"$expected")" ]; then
    diff <(LC_ALL=C sort <<<"$expected") <(echo "$actual") || true
    exit 1
fi
echo "exports: ok"

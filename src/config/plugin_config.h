// SPDX-License-Identifier: LGPL-2.1-or-later
/* The configuration of a mux PCM read into one description: its slave, the bindings with their
 * connections, the controls, the trim, the gain range, the crossfade, the channel map and the
 * rates. The module's open and the checker both read a definition through these functions, so
 * that the two never differ on what a key means. */
#ifndef PLUGIN_CONFIG_H
#define PLUGIN_CONFIG_H

#include <alsa/asoundlib.h>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crossfade.h"
#include "plugin_bindings.h"
#include "plugin_control.h"

#define MUX_MAX_RATES 32

namespace mux {

struct config_list_deleter {
    void operator()(snd_config_t **configs) const { plugin_control_free_config_list(configs); }
};
using config_list_ptr = std::unique_ptr<snd_config_t *, config_list_deleter>;

struct plugin_config {
    snd_config_t *slave = NULL;
    snd_config_t *bindings = NULL;
    snd_config_t *chmap = NULL;
    snd_config_t *binding_names = NULL;
    snd_config_t *trim = NULL;
    int min_dB = 0;
    int max_dB = 1;
    int crossfade_ms = 0;
    int max_channels = default_max_channels; /* the most channels of either side */
    fade_curve crossfade_curve = fade_curve::linear;
    unsigned int rates[MUX_MAX_RATES] = {};
    unsigned int n_rates = 0;
};

/* One of the integer keys: a number within lower..upper, or a message and an error. */
int pcm_mux_alsa_plugin_parse_integer(snd_config_t *node, const char *key, int lower, int upper,
                                      int *value);

/* The top-level keys of the PCM's definition `conf`; the controls entries are copied into
 * `configs`. 0, or a negative error code after a message naming the key. */
int read_plugin_config(snd_config_t *conf, const char *name, plugin_config &config,
                       config_list_ptr &configs);

/* The gain table of the configured range and the bindings loaded with it; the channel counts
 * of both sides as the bindings define them. 0, or a negative error code after a message. */
int load_bindings(const plugin_config &config, const char *name, struct gain_table **gain_table,
                  binding_list *bindings, uint32_t *n_dst_channels, uint32_t *n_src_channels);

/* The binding names, one per binding in configuration order: an array of distinct strings
 * of 1..63 bytes (what an enumerated element's item holds). */
int read_binding_names(snd_config_t *node, uint32_t n_bindings, std::vector<std::string> &names);

/* The PCM's hint.description, or NULL. */
const char *hint_description(snd_config_t *conf);

/* The highest slave channel a connection of the bindings reads, -1 when none reads one, and
 * the position of the first binding that reads it. */
struct highest_source {
    int channel = -1;
    int binding = -1;
};
highest_source highest_slave_channel(binding_list bindings);

} // namespace mux

#endif

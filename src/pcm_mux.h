// SPDX-License-Identifier: LGPL-2.1-or-later
/* The mux capture filter: entry point, instance record and the extplug callbacks. */
#ifndef PCM_MUX_H
#define PCM_MUX_H

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include "plugin_bindings.h"
#include "plugin_config.h"
#include "plugin_control.h"
#include "plugin_gain.h"
#include "plugin_utils.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mux_route_cache;
struct mux_stream_state;
struct mux_channel_map;

struct mux_private_data {
    user_control_list user_controls;
    long selected_binding; /* position in bindings, as the selector element last said */
    /* Tenths of a dB per output channel, as the trim element last said; n_trims is 0 without
     * a trim element. */
    int32_t *trims; /* n_trims of them, made with the trim element */
    unsigned n_trims;
    struct gain_table *gain_table;
    struct pcm_settings *pcm_settings; /* set once the stream has been initialised */
    snd_pcm_sw_params_t *sw_params;
    binding_list bindings;
    /* The binding in force, the trims and the plan made from them, and the fade between two
     * plans: changed only through the functions of stream_state.h. */
    struct mux_stream_state *stream;
    /* The vector kernels' plan for the plan in force, made again only when it changes. */
    struct mux_route_cache *route_cache;
    /* The positions of the output channels and the order the application asked for. */
    struct mux_channel_map *channel_map;
    /* The rates the rates key accepts instead of the five; none when it is absent. */
    unsigned int rates[MUX_MAX_RATES];
    unsigned int n_rates;
};

/* Internal to the module; declared here for the tests that drive the callbacks directly. */
struct mux_private_data *pcm_mux_alsa_plugin_new_private_data(void);
void pcm_mux_alsa_plugin_free_private_data(struct mux_private_data *private_data);
int pcm_mux_alsa_plugin_close(snd_pcm_extplug_t *ext);
int pcm_mux_alsa_plugin_init(snd_pcm_extplug_t *ext);
/* What every init does first: no fade runs, and the storage of the stream's plans is made for
 * its channel counts, so that no block allocates. */
void pcm_mux_alsa_plugin_restart_stream(snd_pcm_extplug_t *ext);
snd_pcm_sframes_t
pcm_mux_alsa_plugin_transfer(snd_pcm_extplug_t *ext, const snd_pcm_channel_area_t *dst_areas,
                             snd_pcm_uframes_t dst_offset, const snd_pcm_channel_area_t *src_areas,
                             snd_pcm_uframes_t src_offset, snd_pcm_uframes_t size);

#ifdef __cplusplus
}

/* The scaling primitives and the routing layer, for the tests that check them. */
#include "route.h"
#endif

#endif

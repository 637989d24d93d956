// SPDX-License-Identifier: LGPL-2.1-or-later
/* The channel map of the application side: the positions of the output channels, from the
 * "chmap" key or the defaults, and the order an application asked for with set_chmap. */
#ifndef CHANNEL_MAP_H
#define CHANNEL_MAP_H

#include <alsa/asoundlib.h>

#include "route.h"

struct mux_channel_map {
    unsigned channels;
    unsigned position[mux::max_channels]; /* as configured */
    unsigned order[mux::max_channels]; /* output channel d delivers configured channel order[d] */
};

namespace mux {

/* From the "chmap" node (a string or an array of strings as the hw plugin's chmap; the entry
 * of `channels` positions counts), or the defaults when `node` is NULL: MONO, FL FR, and
 * UNKNOWN for every channel beyond. NULL, logged, when no entry fits or one cannot be read. */
struct mux_channel_map *new_channel_map(snd_config_t *node, unsigned channels);
void free_channel_map(struct mux_channel_map *map);

/* The extplug callbacks' answers: freshly allocated as libasound frees them. */
snd_pcm_chmap_query_t **query_channel_maps(const struct mux_channel_map *map);
snd_pcm_chmap_t *current_channel_map(const struct mux_channel_map *map);
/* The configured map in any order; -EINVAL for any other. */
int set_channel_map(struct mux_channel_map *map, const snd_pcm_chmap_t *wanted);

/* Reorders the plan's lanes to the order in force. */
void apply_channel_order(const struct mux_channel_map *map, route_plan &plan);

} // namespace mux

#endif

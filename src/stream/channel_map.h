// SPDX-License-Identifier: LGPL-2.1-or-later
/* The channel map of the application side: the positions of the output channels, from the
 * "chmap" key or the defaults, and the order an application asked for with set_chmap. */
#ifndef CHANNEL_MAP_H
#define CHANNEL_MAP_H

#include <alsa/asoundlib.h>
#include <atomic>
#include <mutex>

#include "route.h"

namespace mux {

/* Output channel d delivers configured channel at[d]. */
struct channel_order {
    sized_array<unsigned> at; /* as many as the map's channels */
};

} // namespace mux

struct mux_channel_map {
    unsigned channels;
    mux::sized_array<unsigned> position; /* as configured */
    /* set_chmap may run in another thread while the transfer routes (libasound takes no lock
     * around it), and the transfer must not wait. Orders pass through three slots: the setter
     * fills its own and swaps it with the one handed over, and the transfer, at the start of a
     * block, swaps the one it routes with that one when it is new. No slot is ever written
     * and read at once, and every block routes with one whole order. */
    mux::channel_order slot[3];
    /* The slot handed over, flagged while the transfer has not taken it. */
    std::atomic<unsigned> handed_over{1};
    unsigned in_force = 2; /* the transfer's own */
    /* The setter's side: its slot, and the order last set (what get_chmap answers). */
    mutable std::mutex setter_lock;
    unsigned filled_by_setter = 0;
    mux::channel_order requested;
    /* The transfer's own: the plans of a block in the order in force (the block's and the
     * fade's), made in storage reserved with the map. */
    mux::route_plan ordered[2];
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

/* At the start of a block, in the transfer: the order set last becomes the one in force. */
void take_channel_order(struct mux_channel_map *map);

/* The plan in the order in force: `plan` itself when that is its own, else the map's copy
 * `which` (0 or 1) of it reordered. Allocates nothing. */
const route_plan &in_channel_order(struct mux_channel_map *map, const route_plan &plan,
                                   unsigned which);

} // namespace mux

#endif

// SPDX-License-Identifier: LGPL-2.1-or-later
/* Channel maps for the application side. The positions are the module's own (the slave's map
 * says nothing about what a binding routes), and the same whichever binding is in force. */
#include "channel_map.h"
#include "diagnostics.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <syslog.h>

namespace mux {

namespace {

// Flag kept in handed_over beside a slot index, above the bits of indexes 0 to 3: a value of 6
// means slot 2, not yet taken by the reader.
constexpr unsigned fresh_order = 4;

void set_defaults(mux_channel_map &map) {
    for (unsigned c = 0; c < map.channels; ++c)
        map.position[c] = SND_CHMAP_UNKNOWN;
    if (map.channels == 1)
        map.position[0] = SND_CHMAP_MONO;
    if (map.channels == 2)
        map.position[0] = SND_CHMAP_FL, map.position[1] = SND_CHMAP_FR;
}

/* 1 when the text is a map of the right size (taken), 0 when of another size, < 0 when it
 * cannot be read. */
int take_entry(mux_channel_map &map, const char *text) {
    snd_pcm_chmap_t *parsed = snd_pcm_chmap_parse_string(text);
    if (parsed == NULL) {
        mux::log_error("Unable to parse chmap %s", text);
        return -EINVAL;
    }
    // Another size is no error, since an array may list maps for several channel counts. The
    // parsed map belongs to this function and is freed either way.
    const bool fits = parsed->channels == map.channels;
    if (fits)
        memcpy(map.position.data(), parsed->pos, map.channels * sizeof(unsigned));
    free(parsed);
    return fits ? 1 : 0;
}

int read_map(snd_config_t *node, mux_channel_map &map) {
    const char *text;
    if (snd_config_get_string(node, &text) >= 0)
        return take_entry(map, text);
    if (snd_config_get_type(node) != SND_CONFIG_TYPE_COMPOUND) {
        mux::log_error("chmap must be a string or an array of strings");
        return -EINVAL;
    }
    int taken = 0;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, node) {
        if (snd_config_get_string(snd_config_iterator_entry(i), &text) < 0) {
            mux::log_error("chmap must be a string or an array of strings");
            return -EINVAL;
        }
        // The first map that fits wins; later entries are still checked to be strings but no
        // longer parsed. For 2 channels, entries of 6, 2 and 8 positions give 0, then 1, and the
        // third is passed over. An empty array ends with 0.
        const int err = taken ? 0 : take_entry(map, text);
        if (err < 0)
            return err;
        taken |= err;
    }
    return taken;
}

} // namespace

struct mux_channel_map *new_channel_map(snd_config_t *node, unsigned channels) {
    auto *map = new (std::nothrow) mux_channel_map{};
    if (map == NULL)
        return NULL;
    map->channels = channels;
    map->position.reserve(channels);
    map->requested.at.reserve(channels);
    for (unsigned c = 0; c < channels; ++c)
        map->requested.at[c] = c;
    for (route_plan &plan : map->ordered)
        plan.lanes.reserve(channels);
    // Each slot starts as the identity order, so the reader finds a valid one before any order has
    // been set.
    for (channel_order &slot : map->slot)
        slot = map->requested;
    if (node == NULL) {
        set_defaults(*map);
        return map;
    }
    const int taken = read_map(node, *map);
    if (taken <= 0) {
        if (taken == 0)
            mux::log_error("chmap has no map of %u channels, the number of output channels",
                           channels);
        delete map;
        return NULL;
    }
    return map;
}

void free_channel_map(struct mux_channel_map *map) {
    delete map;
}

snd_pcm_chmap_query_t **query_channel_maps(const struct mux_channel_map *map) {
    // Two zeroed entries: the second stays NULL and ends the list, as ALSA expects of a chmap
    // query.
    auto **maps = static_cast<snd_pcm_chmap_query_t **>(calloc(2, sizeof(snd_pcm_chmap_query_t *)));
    if (maps == NULL)
        return NULL;
    maps[0] = static_cast<snd_pcm_chmap_query_t *>(
        malloc(sizeof(snd_pcm_chmap_query_t) + map->channels * sizeof(unsigned)));
    if (maps[0] == NULL) {
        free(maps);
        return NULL;
    }
    /* Any order of the positions can be delivered. */
    maps[0]->type = SND_CHMAP_TYPE_VAR;
    maps[0]->map.channels = map->channels;
    memcpy(maps[0]->map.pos, map->position.data(), map->channels * sizeof(unsigned));
    return maps;
}

snd_pcm_chmap_t *current_channel_map(const struct mux_channel_map *map) {
    auto *current = static_cast<snd_pcm_chmap_t *>(
        malloc(sizeof(snd_pcm_chmap_t) + map->channels * sizeof(unsigned)));
    if (current == NULL)
        return NULL;
    current->channels = map->channels;
    // requested is rewritten under this lock by set_channel_map; without it the copy could mix two
    // orders.
    const std::lock_guard<std::mutex> lock(map->setter_lock);
    for (unsigned d = 0; d < map->channels; ++d)
        current->pos[d] = map->position[map->requested.at[d]];
    return current;
}

// Finds, for each wanted position, the first unused channel that has it. Positions FL FR FC asked
// for as FC FL FR give the order 2, 0, 1. The used marks let repeated positions, such as several
// UNKNOWN, each take a different channel, so success always yields a permutation. A failure
// returns before the map is changed.
int set_channel_map(struct mux_channel_map *map, const snd_pcm_chmap_t *wanted) {
    if (wanted == NULL || wanted->channels != map->channels)
        return -EINVAL;
    channel_order order;
    order.at.reserve(map->channels);
    bool used[max_channels] = {};
    for (unsigned d = 0; d < map->channels; ++d) {
        unsigned c = 0;
        while (c < map->channels && (used[c] || map->position[c] != wanted->pos[d]))
            ++c;
        if (c == map->channels)
            return -EINVAL;
        used[c] = true;
        order.at[d] = c;
    }
    const std::lock_guard<std::mutex> lock(map->setter_lock);
    map->requested = order;
    // The slot is filled before the exchange publishes it. If the setter holds slot 0 and
    // handed_over is 1, the exchange stores 4 and the setter gets slot 1 to fill next. An order
    // the reader has not yet taken comes back the same way and is overwritten later, so the newest
    // one wins.
    map->slot[map->filled_by_setter] = order;
    const unsigned previous =
        map->handed_over.exchange(map->filled_by_setter | fresh_order, std::memory_order_acq_rel);
    map->filled_by_setter = previous & ~fresh_order;
    return 0;
}

// Takes no lock, so the reader never waits for a setter. The relaxed load is only a cheap test:
// setters always store the flag, so once seen it stays until the exchange here, whose acquire half
// makes the slot's contents visible. The old slot goes back without the flag. Calls must not run
// concurrently with each other or with in_channel_order.
void take_channel_order(struct mux_channel_map *map) {
    if (map == NULL || (map->handed_over.load(std::memory_order_relaxed) & fresh_order) == 0)
        return;
    map->in_force =
        map->handed_over.exchange(map->in_force, std::memory_order_acq_rel) & ~fresh_order;
}

namespace {

bool identity_order(const struct mux_channel_map *map, const route_plan &plan) {
    const channel_order &order = map->slot[map->in_force];
    for (unsigned d = 0; d < plan.n_lanes && d < map->channels; ++d)
        if (order.at[d] != d)
            return false;
    return true;
}

void reorder(const struct mux_channel_map *map, const route_plan &configured, route_plan &plan) {
    const channel_order &order = map->slot[map->in_force];
    // Reads from configured, not from plan, so a lane already replaced is not picked up again;
    // lanes past map->channels keep their configured source.
    for (unsigned d = 0; d < plan.n_lanes && d < map->channels; ++d)
        plan.lanes[d] = configured.lanes[order.at[d]];
}

} // namespace

// The result is either the caller's own plan or map->ordered[which], which the next reordering
// with the same which overwrites. Plans needed at the same time therefore need different values of
// which.
const route_plan &in_channel_order(struct mux_channel_map *map, const route_plan &plan,
                                   unsigned which) {
    if (map == NULL || identity_order(map, plan))
        return plan;
    route_plan &ordered = map->ordered[which];
    ordered = plan;
    reorder(map, plan, ordered);
    return ordered;
}

} // namespace mux

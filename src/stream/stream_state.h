// SPDX-License-Identifier: LGPL-2.1-or-later
/* What changes while a stream runs: the binding in force, the trims read from the card, the
 * routing plan made from both and the fade from the plan before. One record with one owner:
 * the transfer asks it for the block's plans and never sets its fields. */
#ifndef STREAM_STATE_H
#define STREAM_STATE_H

#include <alsa/asoundlib.h>
#include <cstdint>

#include "crossfade.h"
#include "route.h"
#include "route_mix.h"

namespace mux {

/* What the plans are made from: fixed while the stream runs. */
struct plan_source {
    binding_list bindings;
    const struct gain_table *gain_table;
    unsigned channels;
    unsigned slave_channels;
    snd_pcm_format_t slave_format;
    snd_pcm_format_t format; /* the application's */
};

/* What the card said before this block: the selector's value and, when there is a trim
 * element, one trim in tenths of a dB per output channel. */
struct block_controls {
    long selected;
    const int32_t *trims; /* NULL: no trim element */
    unsigned n_trims;
};

} // namespace mux

struct mux_stream_state {
    long binding_in_force; /* position in bindings */
    /* The selector may hold a value with no binding behind it (an element that existed with a
     * wider range); the binding last in force then stays, and the value is reported once. */
    long refused_selection;
    bool selection_refused;
    /* Those the plan was made with, one per output channel, 0 beyond n_trims. */
    mux::sized_array<int32_t> trims;
    unsigned n_trims; /* 0: made without a trim element */
    /* The plan is made only when the binding, the trims or the stream's parameters change. */
    bool planned;
    mux::plan_source planned_for;
    bool writes; /* the binding in force writes samples (it has connections) */
    mux::route_plan plan;
    mux::route_plan old_plan;  /* what the fade blends from, while one runs */
    mux::route_plan next_plan; /* where a new plan is made before it takes over */
    /* The mix records of the two plans: a new plan is made into the one the plan in force
     * does not use, so that the fade's old plan keeps its own. */
    mux::mix_plan mixes[2];
    unsigned plan_mixes; /* the record of `plan` */
    struct mux_crossfade *fade;
    mux::fade_curve curve; /* configured: the curve of a switch */
};

namespace mux {

struct mux_stream_state *new_stream_state(unsigned crossfade_ms, fade_curve curve);
void free_stream_state(struct mux_stream_state *state);

/* Room for the mixes of every binding, once they are loaded: plans made later allocate
 * nothing. */
void reserve_mixes(struct mux_stream_state &state, binding_list bindings);

/* At every prepare: the parameters may have changed, no fade runs, and the first block takes
 * what the controls say as it is. The plans' storage is made here for `channels` output
 * channels over `slave_channels`, so that no block allocates. */
void restart_stream(struct mux_stream_state &state, unsigned rate, unsigned channels = 0,
                    unsigned slave_channels = 0, unsigned sample_bytes = 0);

/* The plan that routes this block, NULL when the binding in force leaves blocks untouched.
 * While a fade runs the controls wait (the values then in force are taken when it ends); a
 * change of the routing seen outside one starts a fade, except in the first block after a
 * prepare: a binding switch, a trim change or both at once are one fade from the old plan. */
const route_plan *plan_for_block(struct mux_stream_state &state, const plan_source &source,
                                 const block_controls &controls);

/* The plan the block's first frames fade from, NULL when no fade runs. */
const route_plan *fade_source(const struct mux_stream_state &state);

/* A block that could not be blended (its samples are of no width the blend takes) ends the
 * fade: the new routing stands from here on. */
void end_fade(struct mux_stream_state &state);

} // namespace mux

#endif

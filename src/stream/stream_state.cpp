// SPDX-License-Identifier: LGPL-2.1-or-later
/* The transitions of a stream's run-time state. Every field of the record is set here and
 * nowhere else; the fade's record is crossfade.cpp's, asked here to start and end fades. */
#include "stream_state.h"
#include "diagnostics.h"

#include <algorithm>
#include <new>
#include <syslog.h>

#include "plugin_utils.h"

namespace mux {

namespace {

/* A binding without connections leaves the blocks as they are. */
bool writes_samples(const struct binding *binding) {
    return binding != NULL && binding->connections != NULL && *binding->connections != NULL;
}

bool same_source(const plan_source &a, const plan_source &b) {
    return a.bindings == b.bindings && a.gain_table == b.gain_table && a.channels == b.channels &&
           a.slave_channels == b.slave_channels && a.slave_format == b.slave_format &&
           a.format == b.format;
}

/* The selector may name a position with no binding (an element that existed on the card with
 * a wider range). The binding last in force then stays, and each such value is reported once. */
long binding_selected(struct mux_stream_state &state, const plan_source &source, long selected) {
    const uint32_t n_bindings = plugin_utils_n_elements(source.bindings);
    if (selected >= 0 && selected < static_cast<long>(n_bindings)) {
        state.selection_refused = false;
        return selected;
    }
    if (!state.selection_refused || selected != state.refused_selection) {
        state.selection_refused = true;
        state.refused_selection = selected;
        mux::log_error("Selector value %ld names no binding (%u configured): binding %ld stays "
                       "in force",
                       selected, n_bindings, state.binding_in_force);
    }
    return state.binding_in_force;
}

/* The trims the plan takes: members beyond the output channels do not count. */
unsigned trims_taken(const plan_source &source, const block_controls &controls) {
    return controls.trims == NULL ? 0 : std::min({controls.n_trims, source.channels, max_channels});
}

bool same_trims(const struct mux_stream_state &state, const block_controls &controls,
                unsigned n_trims) {
    return n_trims == state.n_trims &&
           std::equal(controls.trims, controls.trims + n_trims, state.trims.data());
}

/* A new binding or new trims: the plan made from them replaces the one in force, and a fade
 * from the old one starts when both write samples, they differ, and a block has been routed
 * since the last prepare (parameters change only there, which starts no fade either). A switch
 * fades with the configured curve, a change of trims alone linearly. */
void take_routing(struct mux_stream_state &state, const plan_source &source, long binding,
                  const int32_t *trims, unsigned n_trims) {
    state.trims.reserve(std::max(source.channels, n_trims));
    std::fill(state.trims.data(), state.trims.data() + state.trims.size(), 0);
    std::copy(trims, trims + n_trims, state.trims.data());
    const struct binding *chosen = source.bindings[binding];
    const bool writes = writes_samples(chosen);
    route_plan &plan = state.next_plan;
    const unsigned spare_mixes = state.plan_mixes ^ 1;
    if (writes) {
        make_route_plan(plan, chosen->connections, source.gain_table, source.channels,
                        source.slave_channels, source.slave_format, source.format,
                        n_trims > 0 ? state.trims.data() : nullptr, &state.mixes[spare_mixes]);
    } else {
        plan.n_lanes = 0;
        plan.mixes = nullptr;
    }
    const struct mux_crossfade &fade = *state.fade;
    const bool fades = fade.length > 0 && fade.started && state.planned && state.writes && writes &&
                       same_source(source, state.planned_for) && !same_routing(plan, state.plan);
    if (fades) {
        std::swap(state.old_plan, state.plan); /* moves storage: allocates nothing */
        /* Trims alone change gains of the same sources, which are correlated: equal-power
         * weights would swell every output by up to 3 dB halfway, even those whose trim stayed;
         * linear ones ramp the gain and leave unchanged outputs exact. */
        start_fade(state.fade, state.binding_in_force,
                   binding == state.binding_in_force ? fade_curve::linear : state.curve);
    }
    state.binding_in_force = binding;
    state.n_trims = n_trims;
    state.planned_for = source;
    state.planned = true;
    state.writes = writes;
    std::swap(state.plan, state.next_plan);
    state.plan_mixes = spare_mixes;
}

} // namespace

struct mux_stream_state *new_stream_state(unsigned crossfade_ms, fade_curve curve) {
    auto *state = new (std::nothrow) mux_stream_state{};
    PLUGIN_CHECK(state != NULL);
    state->fade = new_crossfade(crossfade_ms, curve);
    state->curve = curve;
    return state;
}

void free_stream_state(struct mux_stream_state *state) {
    if (state == NULL)
        return;
    free_crossfade(state->fade);
    delete state;
}

void reserve_mixes(struct mux_stream_state &state, binding_list bindings) {
    for (mix_plan &mixes : state.mixes)
        reserve_mix_plan(mixes, bindings);
}

void restart_stream(struct mux_stream_state &state, unsigned rate, unsigned channels,
                    unsigned slave_channels, unsigned sample_bytes) {
    restart_crossfade(state.fade, rate, channels, slave_channels, sample_bytes);
    for (route_plan *plan : {&state.plan, &state.old_plan, &state.next_plan}) {
        const unsigned held = plan->lanes.size();
        plan->lanes.reserve(channels);
        plan->lanes.resize_within(held);
    }
    const unsigned held = state.trims.size();
    state.trims.reserve(channels);
    state.trims.resize_within(held);
    state.planned = false;
}

const route_plan *plan_for_block(struct mux_stream_state &state, const plan_source &source,
                                 const block_controls &controls) {
    if (fading(*state.fade))
        return &state.plan;
    const long binding = binding_selected(state, source, controls.selected);
    const unsigned n_trims = trims_taken(source, controls);
    const bool changed = !state.planned || binding != state.binding_in_force ||
                         !same_trims(state, controls, n_trims) ||
                         !same_source(source, state.planned_for);
    if (changed && binding < static_cast<long>(plugin_utils_n_elements(source.bindings)))
        take_routing(state, source, binding, controls.trims, n_trims);
    note_block_routed(state.fade);
    if (!state.writes) {
        end_fade(state.fade); /* nothing written, nothing to fade */
        return nullptr;
    }
    return state.planned ? &state.plan : nullptr;
}

const route_plan *fade_source(const struct mux_stream_state &state) {
    return fading(*state.fade) ? &state.old_plan : nullptr;
}

void end_fade(struct mux_stream_state &state) {
    end_fade(state.fade);
}

} // namespace mux

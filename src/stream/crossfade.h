// SPDX-License-Identifier: LGPL-2.1-or-later
/* Click-free switching: when the binding in force changes, each output channel fades from the
 * old binding's routing to the new one's over a fixed number of frames, in Q16 fixed point. */
#ifndef CROSSFADE_H
#define CROSSFADE_H

#include <alsa/asoundlib.h>
#include <cstddef>
#include <cstdint>

#include "route.h"

namespace mux {

enum class fade_curve { linear, equal_power };

/* The frames of one fade: round(rate * ms / 1000). */
constexpr unsigned fade_frames(unsigned rate, unsigned ms) {
    return static_cast<unsigned>((static_cast<uint64_t>(rate) * ms + 500) / 1000);
}

/* Q16 weights of the old and the new binding for frame k (0-based) of a fade of `length`
 * frames: the new one's rises every frame and reaches 1 only after the fade. Linear weights
 * sum to 1; equal-power ones are cosine and sine (their squares sum to 1). */
void fade_weights(fade_curve curve, unsigned k, unsigned length, int32_t &old_weight,
                  int32_t &new_weight);

} // namespace mux

/* The fade in progress, kept in the instance and reset at every prepare. Only the functions
 * of crossfade.cpp write it; the stream state asks them to start and end fades. */
struct mux_crossfade {
    unsigned ms; /* configured; 0: switches are exact cuts */
    mux::fade_curve curve;
    unsigned length;           /* frames per fade at the stream's rate */
    unsigned position;         /* frames of the current fade done */
    long from;                 /* the binding faded from, -1 when no fade runs */
    bool started;              /* a block has been routed since the last prepare */
    void *scratch;             /* the old binding's routing of one chunk, laid out as the output */
    unsigned scratch_channels; /* the channels of S32 samples it holds a chunk of */
    struct mux_route_cache *cache; /* the old binding's vector plan */
    int32_t *weights;              /* of every frame of a fade, both curves, in the blends' forms */
    unsigned weights_length;       /* the fade length they were made for */
};

namespace mux {

struct mux_crossfade *new_crossfade(unsigned ms, fade_curve curve);
void free_crossfade(struct mux_crossfade *fade);

/* At every prepare: no fade runs, the first block takes the binding in force as it is. The
 * scratch and the old binding's vector plan get their storage for `channels` output channels
 * over `slave_channels` here. */
void restart_crossfade(struct mux_crossfade *fade, unsigned rate, unsigned channels = 0,
                       unsigned slave_channels = 0, unsigned sample_bytes = 0);

/* A fade from binding `from` (the plan in force until now) starts with the next block. */
void start_fade(struct mux_crossfade *fade, long from, fade_curve curve);

/* A block has been routed since the last prepare: changes from here on fade. */
void note_block_routed(struct mux_crossfade *fade);

/* No fade runs from here on: the new routing stands. */
void end_fade(struct mux_crossfade *fade);

/* Whether a fade runs. */
inline bool fading(const struct mux_crossfade &fade) {
    return fade.from >= 0;
}

/* Blends the first frames of a block, already routed by the new binding into `dst_areas`,
 * with the old binding's routing `old_plan`, and advances the fade; returns the frames
 * blended. `swapped`: the routed samples are in the other byte order than the CPU's. */
snd_pcm_uframes_t blend_block(struct mux_crossfade *fade, const route_plan &old_plan,
                              unsigned sample_bytes, bool swapped, unsigned n_dst_channels,
                              unsigned slave_channels, const snd_pcm_channel_area_t *dst_areas,
                              snd_pcm_uframes_t dst_offset, const snd_pcm_channel_area_t *src_areas,
                              snd_pcm_uframes_t src_offset, snd_pcm_uframes_t frames);

} // namespace mux

#endif

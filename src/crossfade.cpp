// SPDX-License-Identifier: LGPL-2.1-or-later
/* The crossfade between two bindings' routings. Fades are rare and short, so they run through
 * the reference kernels and a per-frame blend; outside them nothing here is called. */
#include "crossfade.h"

#include <cmath>
#include <limits>
#include <new>

#include "plugin_utils.h"
#include "route_plan.h"

namespace mux {

namespace {

constexpr unsigned sine_steps = 1024;

/* Frames a fade is done in at most: the old binding's routing goes through a scratch buffer
 * of this many frames of 32 channels. */
constexpr unsigned fade_chunk_frames = 1024;

/* sin(pi/2 * i / 1024) in Q16, i = 0..1024. */
struct sine_table {
    // One entry more than there are steps, so that both i and sine_steps - i are valid indexes and
    // the cosine can be read as the mirrored sine.
    int32_t value[sine_steps + 1];
    sine_table() {
        for (unsigned i = 0; i <= sine_steps; ++i)
            value[i] =
                static_cast<int32_t>(std::lround(65536.0 * std::sin(M_PI / 2 * i / sine_steps)));
    }
};

const sine_table &sines() {
    static const sine_table table;
    return table;
}

// An S32 sample times a Q16 weight needs up to 48 bits, hence the 64-bit sum. The clamp matters
// for equal power: halfway both weights are 46341, and two samples of 32767 would give 46339.
template <typename S> S blend(S old_sample, S new_sample, int32_t old_weight, int32_t new_weight) {
    const int64_t y = (static_cast<int64_t>(old_sample) * old_weight +
                       static_cast<int64_t>(new_sample) * new_weight) >>
                      16;
    constexpr int64_t low = std::numeric_limits<S>::min(), high = std::numeric_limits<S>::max();
    return static_cast<S>(y < low ? low : y > high ? high : y);
}

/* A routed sample's value from its stream byte order, or back: the same swap either way. */
template <typename S, bool Swap> S native(S x) {
    return Swap ? byte_swapped(x) : x;
}

/* Both routings' samples are in the stream's byte order: blended by value, stored in it. */
template <typename S, bool Swap>
void blend_frames(const mux_crossfade &fade, const S *old_frames, unsigned channels,
                  const snd_pcm_channel_area_t *dst_areas, snd_pcm_uframes_t dst_offset,
                  snd_pcm_uframes_t frames) {
    // All channels of a frame share its weights. fade.position is only read here; blend_block
    // advances it after the chunk.
    for (snd_pcm_uframes_t f = 0; f < frames; ++f) {
        int32_t old_weight, new_weight;
        fade_weights(fade.curve, fade.position + static_cast<unsigned>(f), fade.length, old_weight,
                     new_weight);
        for (unsigned c = 0; c < channels; ++c) {
            S *at = reinterpret_cast<S *>(frame_base(dst_areas[c], dst_offset + f));
            S now;
            __builtin_memcpy(&now, at, sizeof(S));
            // The weighted sum is only meaningful on values in the CPU's order, so both inputs are
            // swapped before it and the result is swapped back.
            const S y = native<S, Swap>(blend(native<S, Swap>(old_frames[f * channels + c]),
                                              native<S, Swap>(now), old_weight, new_weight));
            __builtin_memcpy(at, &y, sizeof(S));
        }
    }
}

// Turns the run-time flag into a template argument, so the sample loop has no test for it.
template <typename S>
void blend_frames(const mux_crossfade &fade, bool swapped, const void *old_frames,
                  unsigned channels, const snd_pcm_channel_area_t *dst_areas,
                  snd_pcm_uframes_t dst_offset, snd_pcm_uframes_t frames) {
    const S *old = static_cast<const S *>(old_frames);
    if (swapped)
        blend_frames<S, true>(fade, old, channels, dst_areas, dst_offset, frames);
    else
        blend_frames<S, false>(fade, old, channels, dst_areas, dst_offset, frames);
}

} // namespace

// k must be below `length`. Counting k + 1 out of length + 1 leaves the pure old and pure new
// weights just outside the fade: with 3 frames the linear new weights are 16384, 32768 and 49152,
// and the sine indexes 256, 512 and 768.
void fade_weights(fade_curve curve, unsigned k, unsigned length, int32_t &old_weight,
                  int32_t &new_weight) {
    if (curve == fade_curve::linear) {
        new_weight = static_cast<int32_t>((static_cast<uint64_t>(k + 1) << 16) / (length + 1));
        // Taken as the remainder, so that what the division cuts off goes to the old weight and
        // the sum stays exactly 65536.
        old_weight = 65536 - new_weight;
        return;
    }
    const unsigned i =
        static_cast<unsigned>(static_cast<uint64_t>(k + 1) * sine_steps / (length + 1));
    new_weight = sines().value[i];
    old_weight = sines().value[sine_steps - i];
}

// With ms 0 no scratch is allocated. The fade length then comes out as 0, and blend_block returns
// before touching the buffer.
struct mux_crossfade *new_crossfade(unsigned ms, fade_curve curve) {
    auto *fade = new (std::nothrow) mux_crossfade{ms, curve, 0, 0, -1, false, nullptr};
    PLUGIN_CHECK(fade != NULL);
    if (ms > 0) {
        sines(); /* made here, not in the first fade's block */
        // Sized for the wider sample type and the most channels, since neither the format nor the
        // plan is known yet.
        const size_t scratch_bytes = size_t{fade_chunk_frames} * max_channels * sizeof(int32_t);
        fade->scratch = operator new(scratch_bytes, std::nothrow);
        PLUGIN_CHECK(fade->scratch != NULL);
    }
    return fade;
}

void free_crossfade(struct mux_crossfade *fade) {
    if (fade == NULL)
        return;
    operator delete(fade->scratch);
    delete fade;
}

// The length depends on the rate, so it is worked out anew here: 10 ms at 48000 Hz is 480 frames.
// A fade still running is dropped.
void restart_crossfade(struct mux_crossfade *fade, unsigned rate) {
    fade->length = fade_frames(rate, fade->ms);
    fade->position = 0;
    fade->from = -1;
    fade->started = false;
}

// `dst_areas` is both input and output: it must hold the new routing on entry, and frames past the
// returned count keep it unchanged.
snd_pcm_uframes_t blend_block(struct mux_crossfade *fade, const route_plan &old_plan,
                              unsigned sample_bytes, bool swapped, unsigned n_dst_channels,
                              unsigned slave_channels, const snd_pcm_channel_area_t *dst_areas,
                              snd_pcm_uframes_t dst_offset, const snd_pcm_channel_area_t *src_areas,
                              snd_pcm_uframes_t src_offset, snd_pcm_uframes_t frames) {
    const unsigned channels = old_plan.n_lanes;
    snd_pcm_channel_area_t scratch[max_channels];
    // Area offsets and steps are in bits. With 3 lanes of 2 bytes, lane 1 starts at bit 16 and
    // steps by 48, the interleaving that blend_frames indexes as f * channels + c.
    for (unsigned c = 0; c < channels; ++c)
        scratch[c] = {fade->scratch, c * sample_bytes * 8, channels * sample_bytes * 8};
    snd_pcm_uframes_t done = 0;
    while (done < frames && fade->position < fade->length) {
        snd_pcm_uframes_t n = frames - done;
        n = n < fade_chunk_frames ? n : fade_chunk_frames;
        // A chunk ends at the block, the scratch buffer or the fade, whichever is first, which
        // also keeps k below the length. A block of 3000 frames in a fade of 4800 runs as 1024,
        // 1024 and 952.
        n = n < fade->length - fade->position ? n : fade->length - fade->position;
        // Each chunk starts again at scratch frame 0, while source and destination move on by
        // `done`.
        route_block(old_plan, sample_bytes, n_dst_channels, slave_channels, nullptr, scratch, 0,
                    src_areas, src_offset + done, n);
        // Any size other than 2 is blended as 32-bit samples.
        if (sample_bytes == 2)
            blend_frames<int16_t>(*fade, swapped, fade->scratch, channels, dst_areas,
                                  dst_offset + done, n);
        else
            blend_frames<int32_t>(*fade, swapped, fade->scratch, channels, dst_areas,
                                  dst_offset + done, n);
        fade->position += static_cast<unsigned>(n);
        done += n;
    }
    // -1 tells that the fade is over. The position stays at the length, so a further call blends
    // nothing until it is reset.
    if (fade->position >= fade->length)
        fade->from = -1;
    return done;
}

} // namespace mux

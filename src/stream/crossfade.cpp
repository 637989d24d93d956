// SPDX-License-Identifier: LGPL-2.1-or-later
/* The crossfade between two bindings' routings. The old binding's routing of each chunk goes
 * through the routing layer into a scratch buffer laid out as the output (rows for rows,
 * interleaved frames otherwise) and is blended in by the vector blend of the kernel level in
 * force, the per-frame reference blend taking what it leaves; outside fades nothing here is
 * called. */
#include "crossfade.h"

#include <cmath>
#include <limits>
#include <new>

#include "crossfade_blend.h"
#include "plugin_utils.h"
#include "route_plan.h"

namespace mux {

namespace {

constexpr unsigned sine_steps = 1024;

/* sin(pi/2 * i / 1024) in Q16, i = 0..1024. */
struct sine_table {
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

/* The reference blend of frames [from, frames) of one run of `lanes` interleaved samples (a
 * row is a run of one), in the CPU's byte order: the vector blends' tails. */
template <typename S>
void blend_run(const mux_crossfade &fade, const uint8_t *old, unsigned lanes, uint8_t *dst,
               size_t from, size_t frames) {
    for (size_t f = from; f < frames; ++f) {
        int32_t old_weight, new_weight;
        fade_weights(fade.curve, fade.position + static_cast<unsigned>(f), fade.length, old_weight,
                     new_weight);
        for (unsigned c = 0; c < lanes; ++c) {
            const size_t at = (f * lanes + c) * sizeof(S);
            S before, now;
            __builtin_memcpy(&before, old + at, sizeof(S));
            __builtin_memcpy(&now, dst + at, sizeof(S));
            const S y = blend(before, now, old_weight, new_weight);
            __builtin_memcpy(dst + at, &y, sizeof(S));
        }
    }
}

/* The reference blend. Both routings' samples are in the stream's byte order: blended by
 * value, stored in it. */
template <typename S, bool Swap>
void blend_by_area(const mux_crossfade &fade, const S *old_frames, unsigned channels,
                   const snd_pcm_channel_area_t *dst_areas, snd_pcm_uframes_t dst_offset,
                   snd_pcm_uframes_t frames) {
    for (snd_pcm_uframes_t f = 0; f < frames; ++f) {
        int32_t old_weight, new_weight;
        fade_weights(fade.curve, fade.position + static_cast<unsigned>(f), fade.length, old_weight,
                     new_weight);
        for (unsigned c = 0; c < channels; ++c) {
            S *at = reinterpret_cast<S *>(frame_base(dst_areas[c], dst_offset + f));
            S now;
            __builtin_memcpy(&now, at, sizeof(S));
            const S y = native<S, Swap>(blend(native<S, Swap>(old_frames[f * channels + c]),
                                              native<S, Swap>(now), old_weight, new_weight));
            __builtin_memcpy(at, &y, sizeof(S));
        }
    }
}

blend_kernel active_blend_kernel() {
    switch (active_kernel_level()) {
#ifdef MUX_HAVE_AVX2
    case kernel_level::avx2:
        return blend_avx2;
#endif
#ifdef MUX_HAVE_NEON
    case kernel_level::neon:
        return blend_neon;
#endif
    default:
        return nullptr;
    }
}

/* The weights of every frame of a fade as fade_weights gives them, in the forms the vector
 * blends take: four arrays of length + 8. */
void fill_weights(fade_curve curve, unsigned length, int32_t *table) {
    const size_t n = length + 8;
    int32_t *halves = table, *rests = table + n, *old_w = table + 2 * n, *new_w = table + 3 * n;
    for (size_t f = 0; f < n; ++f) {
        int32_t wo = 0, wn = 0;
        if (f < length)
            fade_weights(curve, static_cast<unsigned>(f), length, wo, wn);
        old_w[f] = wo;
        new_w[f] = wn;
        const int32_t ho = wo == 65536 ? 32767 : wo >> 1, hn = wn == 65536 ? 32767 : wn >> 1;
        halves[f] = ho | hn << 16;
        rests[f] = (wo - 2 * ho) | (wn - 2 * hn) << 16;
    }
}

/* The tables of both curves lie one after the other, linear first: a fade's curve is chosen
 * when it starts (a trim alone fades linearly whatever the configured curve). */
size_t table_size(unsigned length) {
    return 4 * (size_t{length} + 8);
}

blend_weights weights_at(const mux_crossfade &fade, unsigned position) {
    const size_t n = fade.length + 8;
    const int32_t *t =
        fade.weights + position + (fade.curve == fade_curve::linear ? 0 : table_size(fade.length));
    return {t, t + n, t + 2 * n, t + 3 * n};
}

/* Where each output channel is one contiguous run. */
bool output_rows(const snd_pcm_channel_area_t *areas, unsigned channels, unsigned sample_bytes) {
    for (unsigned c = 0; c < channels; ++c)
        if (areas[c].step != 8 * sample_bytes || areas[c].first % 8 != 0)
            return false;
    return true;
}

bool output_interleaved(const snd_pcm_channel_area_t *areas, unsigned channels,
                        unsigned sample_bytes) {
    for (unsigned c = 0; c < channels; ++c)
        if (areas[c].addr != areas[0].addr || areas[c].step != 8 * sample_bytes * channels ||
            areas[c].first != areas[0].first + 8 * sample_bytes * c || areas[0].first % 8 != 0)
            return false;
    return true;
}

enum class output_kind { rows, interleaved, other };

/* Blends one chunk of `frames` frames whose old routing is in the scratch. */
template <typename S>
void blend_chunk(const mux_crossfade &fade, output_kind kind, bool swapped, unsigned channels,
                 const snd_pcm_channel_area_t *dst_areas, snd_pcm_uframes_t dst_offset,
                 size_t frames) {
    const auto *old = static_cast<const uint8_t *>(fade.scratch);
    const auto *old_frames = static_cast<const S *>(fade.scratch);
    if (swapped) { /* a stream in the other byte order: no vector blend takes it */
        blend_by_area<S, true>(fade, old_frames, channels, dst_areas, dst_offset, frames);
        return;
    }
    const blend_kernel kernel =
        kind == output_kind::other || fade.weights == nullptr ? nullptr : active_blend_kernel();
    if (kernel == nullptr) {
        blend_by_area<S, false>(fade, old_frames, channels, dst_areas, dst_offset, frames);
        return;
    }
    const blend_weights weights = weights_at(fade, fade.position);
    const bool saturates = fade.curve == fade_curve::equal_power;
    if (kind == output_kind::interleaved) {
        auto *dst = reinterpret_cast<uint8_t *>(frame_base(dst_areas[0], dst_offset));
        const size_t done = kernel(sizeof(S), saturates, channels, weights, old, dst, frames);
        blend_run<S>(fade, old, channels, dst, done, frames);
        return;
    }
    for (unsigned c = 0; c < channels; ++c) {
        auto *dst = reinterpret_cast<uint8_t *>(frame_base(dst_areas[c], dst_offset));
        const uint8_t *row = old + c * fade_chunk_frames * sizeof(S);
        const size_t done = kernel(sizeof(S), saturates, 1, weights, row, dst, frames);
        blend_run<S>(fade, row, 1, dst, done, frames);
    }
}

} // namespace

void fade_weights(fade_curve curve, unsigned k, unsigned length, int32_t &old_weight,
                  int32_t &new_weight) {
    if (curve == fade_curve::linear) {
        new_weight = static_cast<int32_t>((static_cast<uint64_t>(k + 1) << 16) / (length + 1));
        old_weight = 65536 - new_weight;
        return;
    }
    const unsigned i =
        static_cast<unsigned>(static_cast<uint64_t>(k + 1) * sine_steps / (length + 1));
    new_weight = sines().value[i];
    old_weight = sines().value[sine_steps - i];
}

struct mux_crossfade *new_crossfade(unsigned ms, fade_curve curve) {
    auto *fade = new (std::nothrow)
        mux_crossfade{ms, curve, 0, 0, -1, false, nullptr, 0, nullptr, nullptr, 0};
    PLUGIN_CHECK(fade != NULL);
    if (ms > 0) {
        sines(); /* made here, not in the first fade's block */
        fade->cache = new_route_cache();
    }
    return fade;
}

namespace {

/* A chunk of `channels` channels of the widest samples. */
void reserve_scratch(struct mux_crossfade *fade, unsigned channels) {
    if (fade->ms == 0 || channels <= fade->scratch_channels)
        return;
    operator delete(fade->scratch);
    fade->scratch = operator new (size_t{fade_chunk_frames} * channels * sizeof(int32_t),
                                  std::nothrow);
    PLUGIN_CHECK(fade->scratch != NULL);
    fade->scratch_channels = channels;
}

} // namespace

void free_crossfade(struct mux_crossfade *fade) {
    if (fade == NULL)
        return;
    operator delete(fade->scratch);
    free_route_cache(fade->cache);
    delete[] fade->weights;
    delete fade;
}

/* The weights are made here, out of the stream's path; without memory for them the fades
 * take the reference blend. */
void restart_crossfade(struct mux_crossfade *fade, unsigned rate, unsigned channels,
                       unsigned slave_channels, unsigned sample_bytes) {
    reserve_scratch(fade, channels);
    if (fade->cache != nullptr)
        reserve_route_cache(*fade->cache, channels, sample_bytes, slave_channels);
    fade->length = fade_frames(rate, fade->ms);
    if (fade->ms > 0 && (fade->weights == nullptr || fade->weights_length != fade->length)) {
        delete[] fade->weights;
        fade->weights = new (std::nothrow) int32_t[2 * table_size(fade->length)];
        fade->weights_length = fade->length;
        if (fade->weights != nullptr) {
            fill_weights(fade_curve::linear, fade->length, fade->weights);
            fill_weights(fade_curve::equal_power, fade->length,
                         fade->weights + table_size(fade->length));
        }
    }
    fade->position = 0;
    fade->from = -1;
    fade->started = false;
}

void start_fade(struct mux_crossfade *fade, long from, fade_curve curve) {
    fade->from = from;
    fade->position = 0;
    fade->curve = curve;
}

void note_block_routed(struct mux_crossfade *fade) {
    fade->started = true;
}

void end_fade(struct mux_crossfade *fade) {
    fade->from = -1;
}

snd_pcm_uframes_t blend_block(struct mux_crossfade *fade, const route_plan &old_plan,
                              unsigned sample_bytes, bool swapped, unsigned n_dst_channels,
                              unsigned slave_channels, const snd_pcm_channel_area_t *dst_areas,
                              snd_pcm_uframes_t dst_offset, const snd_pcm_channel_area_t *src_areas,
                              snd_pcm_uframes_t src_offset, snd_pcm_uframes_t frames) {
    const unsigned channels = old_plan.n_lanes;
    /* Reserved at prepare; a fade driven without one gets its scratch here. */
    reserve_scratch(fade, channels);
    /* The scratch is laid out as rows only for a vector blend of rows; the reference blend
     * reads interleaved frames. */
    const bool vector_blend =
        !swapped && fade->weights != nullptr && active_blend_kernel() != nullptr;
    const output_kind kind = !vector_blend                                    ? output_kind::other
                             : output_rows(dst_areas, channels, sample_bytes) ? output_kind::rows
                             : output_interleaved(dst_areas, channels, sample_bytes)
                                 ? output_kind::interleaved
                                 : output_kind::other;
    snd_pcm_channel_area_t scratch[max_channels];
    const unsigned bits = 8 * sample_bytes;
    for (unsigned c = 0; c < channels; ++c)
        scratch[c] = kind == output_kind::rows
                         ? snd_pcm_channel_area_t{fade->scratch, c * fade_chunk_frames * bits, bits}
                         : snd_pcm_channel_area_t{fade->scratch, c * bits, channels * bits};
    snd_pcm_uframes_t done = 0;
    while (done < frames && fade->position < fade->length) {
        snd_pcm_uframes_t n = frames - done;
        n = n < fade_chunk_frames ? n : fade_chunk_frames;
        n = n < fade->length - fade->position ? n : fade->length - fade->position;
        route_block(old_plan, sample_bytes, n_dst_channels, slave_channels, fade->cache, scratch, 0,
                    src_areas, src_offset + done, n);
        if (sample_bytes == 2)
            blend_chunk<int16_t>(*fade, kind, swapped, channels, dst_areas, dst_offset + done, n);
        else
            blend_chunk<int32_t>(*fade, kind, swapped, channels, dst_areas, dst_offset + done, n);
        fade->position += static_cast<unsigned>(n);
        done += n;
    }
    if (fade->position >= fade->length)
        fade->from = -1;
    return done;
}

} // namespace mux

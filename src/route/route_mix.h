// SPDX-License-Identifier: LGPL-2.1-or-later
/* Mixes: outputs that are the exact sum of several slave channels, each with its own gain and
 * polarity. The lane plan marks such an output silent for the plain kernels and names its
 * entry here; a pass of its own then writes it. The record's storage is reserved when the
 * bindings are known, so that making a plan in the transfer allocates nothing. */
#ifndef ROUTE_MIX_H
#define ROUTE_MIX_H

#include <alsa/asoundlib.h>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "plugin_bindings.h"

namespace mux {

struct route_plan;

/* One term as the kernels take it: the slave channel and the signed Q16.16 multiplier, split
 * into the parts below and above the binary point (coefficient = high * 65536 + low). */
struct mix_term_plan {
    uint32_t src;
    int32_t high; /* sign * (multiplier >> 16) */
    int32_t low;  /* sign * (multiplier & 0xFFFF) */
    constexpr int64_t coefficient() const { return int64_t{high} * 65536 + low; }
    constexpr bool operator==(const mix_term_plan &) const = default;
};

struct mix_lane {
    uint32_t first_term;
    uint32_t n_terms;
    /* The sum of x * coefficient may not fit 64 bits (32-bit samples, multipliers summing to
     * 2^32 or more): the high and low parts are then summed apart. */
    bool split;
};

struct mix_plan {
    std::unique_ptr<mix_term_plan[]> terms;
    uint32_t n_terms = 0, term_capacity = 0;
    std::unique_ptr<mix_lane[]> lanes;
    uint32_t n_lanes = 0, lane_capacity = 0;
    bool swap = false; /* the samples are in the other byte order than the CPU's */
};

/* Room for the mixes of any one of these bindings (an inverted plain connection is a mix of
 * one term). */
void reserve_mix_plan(mix_plan &mixes, binding_list bindings);

/* The terms of one output in the plan's mix record: those with a slave channel, each gain
 * plus `trim_tenthdB`, clamped to the table's range. Returns the lane's entry, or -1 when the
 * record has no room. */
int add_mix_lane(mix_plan &mixes, const struct mix_term *terms, uint32_t n_terms,
                 unsigned slave_channels, const struct gain_table *gain_table, int32_t trim_tenthdB,
                 unsigned sample_bytes);

/* Whether two mix entries sum the same terms with the same coefficients. */
bool same_mix(const mix_plan &a, unsigned lane_a, const mix_plan &b, unsigned lane_b);

/* One mixed output as the vector kernels take it, for `frames` frames from the first of the
 * block: every term's samples one step apart (the same step for all), each term `offset` bytes
 * from `src`. S16: the coefficient c as high * 65536 + low with 0 <= low < 65536, and the
 * highs' magnitudes summing to at most 65000, so that every partial sum fits 32 bits. S32:
 * c itself (|c| < 2^31), the sum fitting 64 bits. */
struct mix_run {
    const uint8_t *src;
    int32_t step;
    unsigned n_terms;
    int64_t offset[MUX_MAX_MIX_TERMS];
    int32_t high[MUX_MAX_MIX_TERMS];
    int32_t low[MUX_MAX_MIX_TERMS];
    int32_t coefficient[MUX_MAX_MIX_TERMS];
};

/* Where a vector kernel writes a mixed output: a row of samples (stride 1), or one channel
 * (`position` 0 or 1) of frames of two channels (stride 2), whose other channel it keeps.
 * `frames` points at the block's first frame, or sample of the row. */
struct mix_out {
    uint8_t *frames;
    unsigned stride;
    unsigned position;
};

/* Writes `frames` samples, a multiple of 8, of the mixed output. S16 loads read the two bytes
 * after each sample too: the caller leaves the last frame of the block to the reference
 * kernels. */
using mix_vector_kernel = void (*)(const mix_run &run, unsigned sample_bytes, const mix_out &out,
                                   size_t frames);

/* A mixed output whose terms lie within one frame of an interleaved slave, as a dot product
 * over the frame. 16-bit samples are multiplied in pairs by the coefficients of their
 * positions (VPMADDWD), each c as high * 65536 + low with both halves signed 16-bit and low
 * never -32768 (no pair's sum then reaches 2^31), the highs' magnitudes summing to at most
 * 65000. 32-bit samples by c itself (`even`: the coefficient of every sample, `odd`: of the
 * odd ones in the even places), in 64 bits. `frames_per_load` frames of `step` bytes fill one
 * load of `load_bytes` (32 on x86, 16 on ARM); with longer frames whose terms lie within half
 * a load (`halves`), each half of a load is one frame's window (2 per load); with longer frames
 * otherwise (1 per load) `chunks` loads from the window's start cover the terms. */
constexpr unsigned max_dot_chunks = 4;
struct mix_dot {
    const uint8_t *src; /* the window's start in the block's first frame */
    int32_t step;
    unsigned sample_bytes;
    unsigned load_bytes;
    unsigned frames_per_load;
    unsigned chunks;
    bool halves;
    alignas(32) int16_t high[max_dot_chunks][16];
    alignas(32) int16_t low[max_dot_chunks][16];
    alignas(32) int32_t even[max_dot_chunks][8];
    alignas(32) int32_t odd[max_dot_chunks][8];
};

/* Writes `frames` samples, a multiple of 8, of the output; the caller keeps the loads within
 * the block (dot_frames in route_mix.cpp). */
using mix_dot_kernel = void (*)(const mix_dot &dot, const mix_out &out, size_t frames);

#ifdef MUX_HAVE_AVX2
void mix_dot_avx2(const mix_dot &dot, const mix_out &out, size_t frames);
void mix_run_avx2(const mix_run &run, unsigned sample_bytes, const mix_out &out, size_t frames);
#endif
#ifdef MUX_HAVE_NEON
void mix_dot_neon(const mix_dot &dot, const mix_out &out, size_t frames);
void mix_run_neon(const mix_run &run, unsigned sample_bytes, const mix_out &out, size_t frames);
#endif

/* Writes every mixed output of the plan for `frames` frames, any layout. */
void route_mixes(const route_plan &plan, const snd_pcm_channel_area_t *dst_areas,
                 snd_pcm_uframes_t dst_offset, const snd_pcm_channel_area_t *src_areas,
                 snd_pcm_uframes_t src_offset, snd_pcm_uframes_t frames);

} // namespace mux

#endif

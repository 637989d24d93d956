// SPDX-License-Identifier: LGPL-2.1-or-later
/* The ARM transposes between interleaved frames and rows (one per lane): a tile of G vectors
 * goes through zip stages, each the unpack of vector i with vector i + G/2 into vectors 2i
 * and 2i+1, which turns the bits of a sample's index one place to the left. log2(G) stages
 * take G rows to frames; log2 of a vector's width of samples take frames to rows. On 32-bit
 * ARM these files alone are built with NEON enabled, and everything in them has internal
 * linkage. */
#include <arm_neon.h>

#include "route_plan.h"
#include "scale_neon.h"

namespace mux {

namespace {

/* The samples of a and b alternately: the first half's (low) or the second half's (high). */
template <typename S> NEON_INLINE uint8x16_t zip_low(uint8x16_t a, uint8x16_t b) {
#ifdef __aarch64__
    if constexpr (sizeof(S) == 2)
        return vreinterpretq_u8_u16(vzip1q_u16(vreinterpretq_u16_u8(a), vreinterpretq_u16_u8(b)));
    else
        return vreinterpretq_u8_u32(vzip1q_u32(vreinterpretq_u32_u8(a), vreinterpretq_u32_u8(b)));
#else
    if constexpr (sizeof(S) == 2)
        return vreinterpretq_u8_u16(
            vzipq_u16(vreinterpretq_u16_u8(a), vreinterpretq_u16_u8(b)).val[0]);
    else
        return vreinterpretq_u8_u32(
            vzipq_u32(vreinterpretq_u32_u8(a), vreinterpretq_u32_u8(b)).val[0]);
#endif
}

template <typename S> NEON_INLINE uint8x16_t zip_high(uint8x16_t a, uint8x16_t b) {
#ifdef __aarch64__
    if constexpr (sizeof(S) == 2)
        return vreinterpretq_u8_u16(vzip2q_u16(vreinterpretq_u16_u8(a), vreinterpretq_u16_u8(b)));
    else
        return vreinterpretq_u8_u32(vzip2q_u32(vreinterpretq_u32_u8(a), vreinterpretq_u32_u8(b)));
#else
    if constexpr (sizeof(S) == 2)
        return vreinterpretq_u8_u16(
            vzipq_u16(vreinterpretq_u16_u8(a), vreinterpretq_u16_u8(b)).val[1]);
    else
        return vreinterpretq_u8_u32(
            vzipq_u32(vreinterpretq_u32_u8(a), vreinterpretq_u32_u8(b)).val[1]);
#endif
}

template <typename S, unsigned G, unsigned Stages> NEON_INLINE void zip(uint8x16_t (&v)[G]) {
    for (unsigned stage = 0; stage < Stages; ++stage) {
        uint8x16_t w[G];
        for (unsigned i = 0; i < G / 2; ++i) {
            w[2 * i] = zip_low<S>(v[i], v[i + G / 2]);
            w[2 * i + 1] = zip_high<S>(v[i], v[i + G / 2]);
        }
        for (unsigned i = 0; i < G; ++i)
            v[i] = w[i];
    }
}

constexpr unsigned log2_of(unsigned x) {
    return x <= 1 ? 0 : 1 + log2_of(x / 2);
}

NEON_INLINE uint8x16_t load(const uint8_t *at) {
    return vld1q_u8(at);
}

NEON_INLINE void store(uint8_t *at, uint8x16_t x) {
    vst1q_u8(at, x);
}

/* A tile of frames of exactly G samples, each sample's row in its own vector. */
template <typename S, unsigned G>
NEON_INLINE void load_apart(const uint8_t *at, uint8x16_t (&v)[G]) {
    if constexpr (sizeof(S) == 2 && G == 2) {
        const uint16x8x2_t x = vld2q_u16(reinterpret_cast<const uint16_t *>(at));
        v[0] = vreinterpretq_u8_u16(x.val[0]), v[1] = vreinterpretq_u8_u16(x.val[1]);
    } else if constexpr (sizeof(S) == 2 && G == 4) {
        const uint16x8x4_t x = vld4q_u16(reinterpret_cast<const uint16_t *>(at));
        for (unsigned j = 0; j < 4; ++j)
            v[j] = vreinterpretq_u8_u16(x.val[j]);
    } else if constexpr (sizeof(S) == 4 && G == 2) {
        const uint32x4x2_t x = vld2q_u32(reinterpret_cast<const uint32_t *>(at));
        v[0] = vreinterpretq_u8_u32(x.val[0]), v[1] = vreinterpretq_u8_u32(x.val[1]);
    } else if constexpr (sizeof(S) == 4 && G == 4) {
        const uint32x4x4_t x = vld4q_u32(reinterpret_cast<const uint32_t *>(at));
        for (unsigned j = 0; j < 4; ++j)
            v[j] = vreinterpretq_u8_u32(x.val[j]);
    }
}

/* Frame vector i of a tile holds `per_vector / G` frames of the group's G samples. A group at
 * a time over all tiles, so that its rows stay in registers; each row scaled by its own
 * multiplier. */
template <typename S, unsigned G, bool Whole, typename Scaler, bool Apart>
void deinterleave_group(const transpose_plan &transpose, unsigned k, const uint8_t *src,
                        uint8_t *const *rows, size_t first_tile, size_t tiles) {
    constexpr unsigned per_vector = 16 / sizeof(S), frames_per_vector = per_vector / G;
    const size_t vector_step = frames_per_vector * transpose.lanes * sizeof(S);
    const size_t tile_step = G * vector_step;
    uint8_t *row[G];
    Scaler scale[G];
    for (unsigned j = 0; j < G; ++j) {
        const int r = transpose.row_of[k][j];
        row[j] = r >= 0 ? rows[r] + first_tile * 16 : nullptr;
        scale[j].init(transpose.row_scaling[r >= 0 ? r : 0]);
    }
    const uint8_t *from = src + first_tile * tile_step + transpose.first_lane[k] * sizeof(S);
    for (size_t t = 0; t < tiles; ++t, from += tile_step) {
        uint8x16_t v[G];
        if constexpr (Apart) {
            load_apart<S, G>(from, v); /* frames of exactly G samples: VLDn takes them apart */
        } else {
            for (unsigned i = 0; i < G; ++i)
                v[i] = load(from + i * vector_step);
            zip<S, G, log2_of(per_vector)>(v);
        }
        for (unsigned j = 0; j < G; ++j)
            if (Whole || row[j] != nullptr)
                store(row[j] + t * 16, scale[j](v[j]));
    }
}

/* The groups go over the same frames in turn, a few KiB of them at a time, so that what one
 * group loads the next finds in the cache. */
template <typename S, unsigned G, typename Scaler>
void deinterleave_tiles(const transpose_plan &transpose, const uint8_t *src, uint8_t *const *rows,
                        size_t tiles) {
    const size_t frame_bytes = transpose.lanes * sizeof(S);
    /* Frames of exactly G samples (2 or 4) are taken apart by VLD2/VLD4. */
    const bool apart = transpose.lanes == G && G < 8;
    size_t span = 16384 / (16 / sizeof(S) * frame_bytes);
    span = span == 0 ? 1 : span;
    for (size_t t = 0; t < tiles; t += span) {
        const size_t n = tiles - t < span ? tiles - t : span;
        for (unsigned k = 0; k < transpose.n_groups; ++k)
            if (apart)
                deinterleave_group<S, G, false, Scaler, G == 2 || G == 4>(transpose, k, src, rows,
                                                                          t, n);
            else if (transpose.whole[k])
                deinterleave_group<S, G, true, Scaler, false>(transpose, k, src, rows, t, n);
            else
                deinterleave_group<S, G, false, Scaler, false>(transpose, k, src, rows, t, n);
    }
}

template <typename S, typename Scaler>
void deinterleave_as(const transpose_plan &transpose, const uint8_t *src, uint8_t *const *rows,
                     size_t tiles) {
    if (transpose.group == 2)
        deinterleave_tiles<S, 2, Scaler>(transpose, src, rows, tiles);
    else if (transpose.group == 4)
        deinterleave_tiles<S, 4, Scaler>(transpose, src, rows, tiles);
    else if constexpr (sizeof(S) == 2)
        deinterleave_tiles<S, 8, Scaler>(transpose, src, rows, tiles);
}

template <typename S, unsigned G, typename Scaler>
void interleave_tiles(const transpose_plan &transpose, const uint8_t *const *rows, uint8_t *dst,
                      size_t tiles) {
    constexpr unsigned per_vector = 16 / sizeof(S), frames_per_vector = per_vector / G;
    const unsigned n = transpose.lanes;
    const size_t vector_step = frames_per_vector * n * sizeof(S), tile_step = G * vector_step;
    for (unsigned k = 0; k < transpose.n_groups; ++k) {
        const unsigned first = transpose.first_lane[k];
        Scaler scale;
        scale.init(transpose.scaling[k]);
        const uint8_t *row[G];
        bool silent = false;
        for (unsigned j = 0; j < G; ++j) {
            row[j] = first + j < n ? rows[first + j] : nullptr;
            silent |= row[j] == nullptr;
        }
        uint8_t *to = dst + first * sizeof(S);
        for (size_t t = 0; t < tiles; ++t, to += tile_step) {
            uint8x16_t v[G];
            for (unsigned j = 0; j < G; ++j)
                v[j] = !silent || row[j] != nullptr ? load(row[j] + t * 16) : vdupq_n_u8(0);
            zip<S, G, log2_of(G)>(v);
            for (unsigned i = 0; i < G; ++i)
                store(to + i * vector_step, scale(v[i]));
        }
    }
}

template <typename S, typename Scaler>
void interleave_as(const transpose_plan &transpose, const uint8_t *const *rows, uint8_t *dst,
                   size_t tiles) {
    if (transpose.group == 2)
        interleave_tiles<S, 2, Scaler>(transpose, rows, dst, tiles);
    else if (transpose.group == 4)
        interleave_tiles<S, 4, Scaler>(transpose, rows, dst, tiles);
    else if constexpr (sizeof(S) == 2)
        interleave_tiles<S, 8, Scaler>(transpose, rows, dst, tiles);
}

} // namespace

void deinterleave_neon(const transpose_plan &transpose, scaling scale, unsigned sample_bytes,
                       const uint8_t *src, uint8_t *const *rows, size_t tiles) {
    if (scale == scaling::s16)
        deinterleave_as<int16_t, s16_scaler>(transpose, src, rows, tiles);
    else if (scale == scaling::s32)
        deinterleave_as<int32_t, s32_scaler>(transpose, src, rows, tiles);
    else if (sample_bytes == 2)
        deinterleave_as<int16_t, no_scaler>(transpose, src, rows, tiles);
    else
        deinterleave_as<int32_t, no_scaler>(transpose, src, rows, tiles);
}

void interleave_neon(const transpose_plan &transpose, scaling scale, unsigned sample_bytes,
                     const uint8_t *const *rows, uint8_t *dst, size_t tiles) {
    if (scale == scaling::s16)
        interleave_as<int16_t, s16_scaler>(transpose, rows, dst, tiles);
    else if (scale == scaling::s32)
        interleave_as<int32_t, s32_scaler>(transpose, rows, dst, tiles);
    else if (sample_bytes == 2)
        interleave_as<int16_t, no_scaler>(transpose, rows, dst, tiles);
    else
        interleave_as<int32_t, no_scaler>(transpose, rows, dst, tiles);
}

} // namespace mux

// SPDX-License-Identifier: LGPL-2.1-or-later
/* The x86 transposes between interleaved frames and rows (one per lane): a tile of G vectors
 * goes through zip stages, each the unpack of vector i with vector i + G/2 into vectors 2i
 * and 2i+1, which turns the bits of a sample's index one place to the left. log2(G) stages
 * take G rows to frames; log2 of a vector's width of samples take frames to rows. This file
 * alone is built with -mavx2, everything in it with internal linkage. */
#include <immintrin.h>
#include <type_traits>

#include "route_plan.h"
#include "scale_avx2.h"

namespace mux {

namespace {

template <typename S> __m128i zip_low(__m128i a, __m128i b) {
    if constexpr (sizeof(S) == 2)
        return _mm_unpacklo_epi16(a, b);
    else
        return _mm_unpacklo_epi32(a, b);
}

template <typename S> __m128i zip_high(__m128i a, __m128i b) {
    if constexpr (sizeof(S) == 2)
        return _mm_unpackhi_epi16(a, b);
    else
        return _mm_unpackhi_epi32(a, b);
}

template <typename S> __m256i zip_low(__m256i a, __m256i b) {
    if constexpr (sizeof(S) == 2)
        return _mm256_unpacklo_epi16(a, b);
    else
        return _mm256_unpacklo_epi32(a, b);
}

template <typename S> __m256i zip_high(__m256i a, __m256i b) {
    if constexpr (sizeof(S) == 2)
        return _mm256_unpackhi_epi16(a, b);
    else
        return _mm256_unpackhi_epi32(a, b);
}

/* Stages of zips of the first half of the vectors with the second: log2(G) stages transpose a
 * tile of G rows, in 16-byte vectors or in both lanes of 32-byte ones at once. */
template <typename S, unsigned G, unsigned Stages, typename V> void zip(V (&v)[G]) {
    for (unsigned stage = 0; stage < Stages; ++stage) {
        V w[G];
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

__m128i load(const uint8_t *at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
}

void store(uint8_t *at, __m128i x) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(at), x);
}

/* Frame vector i of a tile holds `per_vector / G` frames of the group's G samples. A group at
 * a time over all tiles, so that its rows stay in registers; each row scaled by its own
 * multiplier. */
template <typename S, unsigned G, bool Whole, typename Scaler>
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
    s32_pair_scaler pair[G / 2];
    if constexpr (std::is_same_v<Scaler, s32_scaler>)
        for (unsigned j = 0; j < G; j += 2) {
            const int a = transpose.row_of[k][j], b = transpose.row_of[k][j + 1];
            pair[j / 2].init(transpose.row_scaling[a >= 0 ? a : 0],
                             transpose.row_scaling[b >= 0 ? b : 0]);
        }
    const uint8_t *from = src + first_tile * tile_step + transpose.first_lane[k] * sizeof(S);
    for (size_t t = 0; t < tiles; ++t, from += tile_step) {
        __m128i v[G];
        for (unsigned i = 0; i < G; ++i)
            v[i] = load(from + i * vector_step);
        zip<S, G, log2_of(per_vector)>(v);
        if constexpr (std::is_same_v<Scaler, s32_scaler>) {
            /* Two rows in one 32-byte vector through the pair scaler: half the multiplies. */
            for (unsigned j = 0; j < G; j += 2) {
                const __m256i x = pair[j / 2](_mm256_set_m128i(v[j + 1], v[j]));
                if (Whole || row[j] != nullptr)
                    store(row[j] + t * 16, _mm256_castsi256_si128(x));
                if (Whole || row[j + 1] != nullptr)
                    store(row[j + 1] + t * 16, _mm256_extracti128_si256(x, 1));
            }
            continue;
        }
        for (unsigned j = 0; j < G; ++j)
            if (Whole || row[j] != nullptr)
                store(row[j] + t * 16, scale[j](v[j]));
    }
}

/* Unscaled rows two tiles at a time: tile t in the low half of each 32-byte vector, tile t + 1
 * in the high half, so that the in-lane unpacks transpose both at once (half the shuffles,
 * which one or two ports of the CPU carry) and each row takes one 32-byte store. Returns the
 * tiles done, an even number. */
template <typename S, unsigned G, bool Whole>
size_t deinterleave_group_pairs(const transpose_plan &transpose, unsigned k, const uint8_t *src,
                                uint8_t *const *rows, size_t first_tile, size_t tiles) {
    constexpr unsigned per_vector = 16 / sizeof(S), frames_per_vector = per_vector / G;
    const size_t vector_step = frames_per_vector * transpose.lanes * sizeof(S);
    const size_t tile_step = G * vector_step;
    uint8_t *row[G];
    for (unsigned j = 0; j < G; ++j) {
        const int r = transpose.row_of[k][j];
        row[j] = r >= 0 ? rows[r] + first_tile * 16 : nullptr;
    }
    const uint8_t *from = src + first_tile * tile_step + transpose.first_lane[k] * sizeof(S);
    size_t t = 0;
    for (; t + 2 <= tiles; t += 2, from += 2 * tile_step) {
        __m256i v[G];
        for (unsigned i = 0; i < G; ++i)
            v[i] = _mm256_inserti128_si256(_mm256_castsi128_si256(load(from + i * vector_step)),
                                           load(from + tile_step + i * vector_step), 1);
        zip<S, G, log2_of(per_vector)>(v);
        for (unsigned j = 0; j < G; ++j)
            if (Whole || row[j] != nullptr)
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(row[j] + t * 16), v[j]);
    }
    return t;
}

/* One group over a span of tiles: unscaled pairs of tiles in 32-byte vectors, the rest one
 * tile at a time. */
template <typename S, unsigned G, bool Whole, typename Scaler>
void deinterleave_span(const transpose_plan &transpose, unsigned k, const uint8_t *src,
                       uint8_t *const *rows, size_t first_tile, size_t tiles) {
    size_t done = 0;
    if constexpr (std::is_same_v<Scaler, no_scaler>)
        done = deinterleave_group_pairs<S, G, Whole>(transpose, k, src, rows, first_tile, tiles);
    if (done < tiles)
        deinterleave_group<S, G, Whole, Scaler>(transpose, k, src, rows, first_tile + done,
                                                tiles - done);
}

/* The groups go over the same frames in turn, a few KiB of them at a time, so that what one
 * group loads the next finds in the cache. */
template <typename S, unsigned G, typename Scaler>
void deinterleave_tiles(const transpose_plan &transpose, const uint8_t *src, uint8_t *const *rows,
                        size_t tiles) {
    const size_t frame_bytes = transpose.lanes * sizeof(S);
    size_t span = 16384 / (16 / sizeof(S) * frame_bytes);
    span = span == 0 ? 1 : span;
    for (size_t t = 0; t < tiles; t += span) {
        const size_t n = tiles - t < span ? tiles - t : span;
        for (unsigned k = 0; k < transpose.n_groups; ++k)
            if (transpose.whole[k])
                deinterleave_span<S, G, true, Scaler>(transpose, k, src, rows, t, n);
            else
                deinterleave_span<S, G, false, Scaler>(transpose, k, src, rows, t, n);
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
            __m128i v[G];
            for (unsigned j = 0; j < G; ++j)
                v[j] = !silent || row[j] != nullptr ? load(row[j] + t * 16) : _mm_setzero_si128();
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

void deinterleave_avx2(const transpose_plan &transpose, scaling scale, unsigned sample_bytes,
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

void interleave_avx2(const transpose_plan &transpose, scaling scale, unsigned sample_bytes,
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

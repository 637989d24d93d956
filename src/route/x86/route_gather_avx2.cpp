// SPDX-License-Identifier: LGPL-2.1-or-later
/* The x86 kernel for slave frames to rows when the lanes read few of a frame's samples (a
 * stereo pair out of 8 channels): each lane's samples are fetched eight frames at a time by
 * VPGATHERDD, where a transpose would move every sample of the frame. This file alone is built
 * with -mavx2, everything in it with internal linkage. */
#include <immintrin.h>

#include "route_plan.h"
#include "scale_avx2.h"

namespace mux {

namespace {

/* Eight frames apart by `stride` samples, as gather indices. */
__m256i frame_index(unsigned stride) {
    return _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                              _mm256_set1_epi32(static_cast<int>(stride)));
}

template <typename Scaler>
void gather_s32(const int32_t *from, unsigned stride, uint8_t *row, size_t frames,
                const vector_scaling &scaling) {
    Scaler scale;
    scale.init(scaling, scaling);
    const __m256i index = frame_index(stride);
    for (size_t f = 0; f < frames; f += 8, from += 8 * stride, row += 32) {
        const __m256i v = _mm256_i32gather_epi32(reinterpret_cast<const int *>(from), index, 4);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(row), scale(v));
    }
}

/* S16 samples come as the low halves of 32-bit words (the high half is the next sample's,
 * which the caller keeps within the block). */
template <typename Scaler>
void gather_s16(const int16_t *from, unsigned stride, uint8_t *row, size_t frames,
                const vector_scaling &scaling) {
    Scaler scale;
    scale.init(scaling);
    const __m256i index = frame_index(stride), low = _mm256_set1_epi32(0xFFFF);
    for (size_t f = 0; f < frames; f += 16, from += 16 * stride, row += 32) {
        const int *at = reinterpret_cast<const int *>(from);
        const __m256i a = _mm256_and_si256(_mm256_i32gather_epi32(at, index, 2), low);
        const __m256i b = _mm256_and_si256(_mm256_i32gather_epi32(at + 4 * stride, index, 2), low);
        const __m256i v = _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(row), scale(_mm256_castsi256_si128(v)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(row + 16),
                         scale(_mm256_extracti128_si256(v, 1)));
    }
}

struct no_pair_scaler : no_scaler {
    void init(const vector_scaling &, const vector_scaling &) {}
    __m256i operator()(__m256i x) const { return x; }
};

template <typename S, typename Scaler>
size_t gather_lanes(const transpose_plan &transpose, const uint8_t *src, uint8_t *const *rows,
                    size_t frames) {
    constexpr size_t step = sizeof(S) == 2 ? 16 : 8;
    /* S16 reads two bytes past a sample: the last frame stays with the caller. */
    const size_t done = (sizeof(S) == 2 ? (frames > 0 ? frames - 1 : 0) : frames) / step * step;
    const unsigned stride = transpose.lanes;
    for (unsigned k = 0; k < transpose.n_groups; ++k)
        for (unsigned j = 0; j < transpose.group; ++j) {
            const int r = transpose.row_of[k][j];
            if (r < 0)
                continue;
            const S *from = reinterpret_cast<const S *>(src) + transpose.first_lane[k] + j;
            if constexpr (sizeof(S) == 2)
                gather_s16<Scaler>(from, stride, rows[r], done, transpose.row_scaling[r]);
            else
                gather_s32<Scaler>(from, stride, rows[r], done, transpose.row_scaling[r]);
        }
    return done;
}

} // namespace

size_t gather_rows_avx2(const transpose_plan &transpose, scaling scale, unsigned sample_bytes,
                        const uint8_t *src, uint8_t *const *rows, size_t frames) {
    if (scale == scaling::s16)
        return gather_lanes<int16_t, s16_scaler>(transpose, src, rows, frames);
    if (scale == scaling::s32)
        return gather_lanes<int32_t, s32_pair_scaler>(transpose, src, rows, frames);
    if (sample_bytes == 2)
        return gather_lanes<int16_t, no_scaler>(transpose, src, rows, frames);
    return gather_lanes<int32_t, no_pair_scaler>(transpose, src, rows, frames);
}

} // namespace mux

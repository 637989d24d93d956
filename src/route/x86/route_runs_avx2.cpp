// SPDX-License-Identifier: LGPL-2.1-or-later
/* The x86 kernel for rows to rows: each lane one contiguous run scaled by its multiplier, two
 * 16-byte vectors of S16 or one 32-byte vector of S32 at a time. This file alone is built with
 * -mavx2, everything in it with internal linkage. */
#include <immintrin.h>

#include "route_plan.h"
#include "scale_avx2.h"

namespace mux {

namespace {

size_t scale_run_s16(const vector_scaling &lane, const uint8_t *src, uint8_t *dst, size_t samples) {
    s16_scaler scale;
    scale.init(lane);
    size_t done = 0;
    for (; done + 16 <= samples; done += 16, src += 32, dst += 32) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), scale(a));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 16), scale(b));
    }
    return done;
}

size_t scale_run_s32(const vector_scaling &lane, const uint8_t *src, uint8_t *dst, size_t samples) {
    s32_pair_scaler scale;
    scale.init(lane, lane);
    size_t done = 0;
    for (; done + 8 <= samples; done += 8, src += 32, dst += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), scale(a));
    }
    return done;
}

} // namespace

size_t scale_run_avx2(unsigned sample_bytes, const vector_scaling &lane, const uint8_t *src,
                      uint8_t *dst, size_t samples) {
    return sample_bytes == 2 ? scale_run_s16(lane, src, dst, samples)
                             : scale_run_s32(lane, src, dst, samples);
}

} // namespace mux

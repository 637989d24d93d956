// SPDX-License-Identifier: LGPL-2.1-or-later
/* The x86 mix kernel: eight frames of one mixed output at a time, each term's samples fetched
 * by VPGATHERDD and summed exactly in registers. This file alone is built with -mavx2,
 * everything in it with internal linkage but the entry point. */
#include <immintrin.h>

#include "route_mix.h"

namespace mux {

namespace {

__m256i frame_index(int32_t step) {
    return _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(step));
}

/* x * c = x * high * 65536 + x * low: the highs' products summed whole (bounded by the plan),
 * each low product (below 2^31 in magnitude) split at bit 16 into a signed part that is summed
 * whole and a part of 0..65535 whose sum's own carry is added last. */
void mix_s16(const mix_run &run, int16_t *dst, size_t frames) {
    const __m256i index = frame_index(run.step), low_bits = _mm256_set1_epi32(0xFFFF);
    const uint8_t *block = run.src; /* each sample the low half of a 32-bit load */
    const ptrdiff_t block_step = 8 * static_cast<ptrdiff_t>(run.step);
    for (size_t f = 0; f < frames; f += 8, block += block_step) {
        __m256i highs = _mm256_setzero_si256(), lows = highs, carries = highs;
        for (unsigned t = 0; t < run.n_terms; ++t) {
            const int *at = reinterpret_cast<const int *>(block + run.offset[t]);
            const __m256i x =
                _mm256_srai_epi32(_mm256_slli_epi32(_mm256_i32gather_epi32(at, index, 1), 16), 16);
            highs = _mm256_add_epi32(highs, _mm256_mullo_epi32(x, _mm256_set1_epi32(run.high[t])));
            const __m256i p = _mm256_mullo_epi32(x, _mm256_set1_epi32(run.low[t]));
            lows = _mm256_add_epi32(lows, _mm256_srai_epi32(p, 16));
            carries = _mm256_add_epi32(carries, _mm256_and_si256(p, low_bits));
        }
        const __m256i y =
            _mm256_add_epi32(_mm256_add_epi32(highs, lows), _mm256_srli_epi32(carries, 16));
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(y, y), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + f), _mm256_castsi256_si128(packed));
    }
}

/* 64-bit products of the even and the odd lanes, summed; then clamped to what floor(sum /
 * 65536) may take in 32 bits, whose bits 16..47 are then the result. */
void mix_s32(const mix_run &run, int32_t *dst, size_t frames) {
    const __m256i index = frame_index(run.step);
    const __m256i highest = _mm256_set1_epi64x((int64_t{1} << 47) - 1);
    const __m256i lowest = _mm256_set1_epi64x(-(int64_t{1} << 47));
    const uint8_t *block = run.src;
    const ptrdiff_t block_step = 8 * static_cast<ptrdiff_t>(run.step);
    for (size_t f = 0; f < frames; f += 8, block += block_step) {
        __m256i even = _mm256_setzero_si256(), odd = even;
        for (unsigned t = 0; t < run.n_terms; ++t) {
            const int *at = reinterpret_cast<const int *>(block + run.offset[t]);
            const __m256i x = _mm256_i32gather_epi32(at, index, 1);
            const __m256i c = _mm256_set1_epi64x(run.coefficient[t]);
            even = _mm256_add_epi64(even, _mm256_mul_epi32(x, c));
            odd = _mm256_add_epi64(odd, _mm256_mul_epi32(_mm256_srli_epi64(x, 32), c));
        }
        even = _mm256_blendv_epi8(even, highest, _mm256_cmpgt_epi64(even, highest));
        even = _mm256_blendv_epi8(even, lowest, _mm256_cmpgt_epi64(lowest, even));
        odd = _mm256_blendv_epi8(odd, highest, _mm256_cmpgt_epi64(odd, highest));
        odd = _mm256_blendv_epi8(odd, lowest, _mm256_cmpgt_epi64(lowest, odd));
        const __m256i y =
            _mm256_blend_epi32(_mm256_srli_epi64(even, 16), _mm256_slli_epi64(odd, 16), 0xAA);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + f), y);
    }
}

/* The sums of each frame's dwords, eight frames from 8 / P vectors of P frames each. */
template <unsigned P> __m256i frame_sums(const __m256i *v) {
    if constexpr (P == 8) {
        return v[0];
    } else if constexpr (P == 4) {
        return _mm256_permute4x64_epi64(_mm256_hadd_epi32(v[0], v[1]), 0xD8);
    } else if constexpr (P == 2) {
        const __m256i sums =
            _mm256_hadd_epi32(_mm256_hadd_epi32(v[0], v[1]), _mm256_hadd_epi32(v[2], v[3]));
        return _mm256_permutevar8x32_epi32(sums, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    } else {
        const __m256i low =
            _mm256_hadd_epi32(_mm256_hadd_epi32(v[0], v[1]), _mm256_hadd_epi32(v[2], v[3]));
        const __m256i high =
            _mm256_hadd_epi32(_mm256_hadd_epi32(v[4], v[5]), _mm256_hadd_epi32(v[6], v[7]));
        return _mm256_add_epi32(_mm256_permute2x128_si256(low, high, 0x20),
                                _mm256_permute2x128_si256(low, high, 0x31));
    }
}

/* Each dword of a load gets x * high + x' * high' and the floor of its low pair's share; the
 * low pair's remainders are summed apart and their carry added once per frame. */
template <unsigned P> void mix_dot_s16(const mix_dot &dot, int16_t *dst, size_t frames) {
    constexpr unsigned loads = 8 / P;
    const __m256i low_bits = _mm256_set1_epi32(0xFFFF);
    const ptrdiff_t load_step = P * static_cast<ptrdiff_t>(dot.step);
    const uint8_t *block = dot.src;
    for (size_t f = 0; f < frames; f += 8, block += 8 * static_cast<ptrdiff_t>(dot.step)) {
        __m256i wholes[loads], remainders[loads];
        for (unsigned g = 0; g < loads; ++g) {
            __m256i whole = _mm256_setzero_si256(), remainder = whole;
            for (unsigned k = 0; k < dot.chunks; ++k) {
                const __m256i x = _mm256_loadu_si256(
                    reinterpret_cast<const __m256i *>(block + g * load_step + 32 * k));
                const __m256i high = _mm256_madd_epi16(
                    x, _mm256_load_si256(reinterpret_cast<const __m256i *>(dot.high[k])));
                const __m256i low = _mm256_madd_epi16(
                    x, _mm256_load_si256(reinterpret_cast<const __m256i *>(dot.low[k])));
                whole = _mm256_add_epi32(whole, _mm256_add_epi32(high, _mm256_srai_epi32(low, 16)));
                remainder = _mm256_add_epi32(remainder, _mm256_and_si256(low, low_bits));
            }
            wholes[g] = whole;
            remainders[g] = remainder;
        }
        const __m256i y = _mm256_add_epi32(frame_sums<P>(wholes),
                                           _mm256_srli_epi32(frame_sums<P>(remainders), 16));
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(y, y), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + f), _mm256_castsi256_si128(packed));
    }
}

} // namespace

void mix_dot_avx2(const mix_dot &dot, uint8_t *dst, size_t frames) {
    int16_t *out = reinterpret_cast<int16_t *>(dst);
    switch (dot.frames_per_load) {
    case 8:
        return mix_dot_s16<8>(dot, out, frames);
    case 4:
        return mix_dot_s16<4>(dot, out, frames);
    case 2:
        return mix_dot_s16<2>(dot, out, frames);
    default:
        return mix_dot_s16<1>(dot, out, frames);
    }
}

void mix_run_avx2(const mix_run &run, unsigned sample_bytes, uint8_t *dst, size_t frames) {
    if (sample_bytes == 2)
        mix_s16(run, reinterpret_cast<int16_t *>(dst), frames);
    else
        mix_s32(run, reinterpret_cast<int32_t *>(dst), frames);
}

} // namespace mux

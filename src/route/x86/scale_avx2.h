// SPDX-License-Identifier: LGPL-2.1-or-later
/* The x86 scalers: exact Q16.16 scaling of 16- and 32-byte vectors, as scale_s16 and scale_s32
 * do it. Included only by the files built with -mavx2, and everything here has internal
 * linkage, so that no AVX2 copy can be what the rest of the module calls. */
#ifndef SCALE_AVX2_H
#define SCALE_AVX2_H

#include <immintrin.h>

#include "route_plan.h"

namespace mux {

namespace {

/* Eight S16 samples scaled exactly as scale_s16 does: floor(x*F/65536) is mulhi(x, F - 65536)
 * + x for F of 32768 and above, mulhi(x, F) below; for an integer half I of 0 or 1 a saturating
 * add finishes the job, beyond that the sum is formed in 32 bits and packed with saturation. */
struct s16_scaler {
    __m128i fraction, fraction_fix, integer, integer_is_one;
    bool wide, below_unity;
    void init(const vector_scaling &s) {
        fraction = load(s.fraction);
        fraction_fix = load(s.fraction_fix);
        integer = load(s.integer);
        integer_is_one = _mm_cmpeq_epi16(integer, _mm_set1_epi16(1));
        wide = s.wide_integer;
        below_unity = _mm_testz_si128(integer, integer);
    }
    void init(const shuffle_plan &shuffle, unsigned o) { init(shuffle.scaling[o]); }
    static __m128i load(const int16_t *v) {
        return _mm_load_si128(reinterpret_cast<const __m128i *>(v));
    }
    __m128i operator()(__m128i x) const {
        const __m128i p =
            _mm_add_epi16(_mm_mulhi_epi16(x, fraction), _mm_and_si128(x, fraction_fix));
        if (below_unity) /* every I is 0: nothing can saturate */
            return p;
        if (!wide) /* I is 0 or 1: x * I is x or 0 */
            return _mm_adds_epi16(_mm_and_si128(x, integer_is_one), p);
        const __m128i lo = _mm_mullo_epi16(x, integer), hi = _mm_mulhi_epi16(x, integer);
        const __m128i p_lo = _mm_srai_epi32(_mm_unpacklo_epi16(p, p), 16);
        const __m128i p_hi = _mm_srai_epi32(_mm_unpackhi_epi16(p, p), 16);
        return _mm_packs_epi32(_mm_add_epi32(_mm_unpacklo_epi16(lo, hi), p_lo),
                               _mm_add_epi32(_mm_unpackhi_epi16(lo, hi), p_hi));
    }
};

/* Eight S32 samples (two output vectors), exactly floor(x * M / 65536) clamped: the 64-bit
 * products of the even and the odd lanes are taken apart (no lane crossing), and bits 16..47
 * of each product, which hold the result once it is known to fit, are blended back into
 * place. Products are clamped only where the integer half of a multiplier is not 0 (below
 * unity nothing can overflow). */
struct s32_pair_scaler {
    __m256i even_multiplier, odd_multiplier;
    bool can_overflow;
    void init(const int64_t *m, const int64_t *n) {
        even_multiplier = _mm256_set_epi64x(n[2], n[0], m[2], m[0]);
        odd_multiplier = _mm256_set_epi64x(n[3], n[1], m[3], m[1]);
        can_overflow = ((m[0] | m[1] | m[2] | m[3] | n[0] | n[1] | n[2] | n[3]) >> 16) != 0;
    }
    void init(const vector_scaling &a, const vector_scaling &b) {
        init(a.multiplier, b.multiplier);
    }
    void init(const shuffle_plan &shuffle, unsigned o) {
        init(shuffle.scaling[o], shuffle.scaling[o + 1]);
    }
    static __m256i clamp(__m256i product) {
        const __m256i high = _mm256_set1_epi64x((INT64_C(1) << 47) - 1);
        const __m256i low = _mm256_set1_epi64x(-(INT64_C(1) << 47));
        product = _mm256_blendv_epi8(product, high, _mm256_cmpgt_epi64(product, high));
        return _mm256_blendv_epi8(product, low, _mm256_cmpgt_epi64(low, product));
    }
    __m256i operator()(__m256i x) const {
        __m256i even = _mm256_mul_epi32(x, even_multiplier);
        __m256i odd = _mm256_mul_epi32(_mm256_srli_epi64(x, 32), odd_multiplier);
        if (can_overflow) {
            even = clamp(even);
            odd = clamp(odd);
        }
        return _mm256_blend_epi32(_mm256_srli_epi64(even, 16), _mm256_slli_epi64(odd, 16), 0xAA);
    }
};

/* One output vector of four S32 samples, through the lower half of the pair scaler. */
struct s32_scaler {
    s32_pair_scaler pair;
    void init(const vector_scaling &s) { pair.init(s, s); }
    void init(const shuffle_plan &shuffle, unsigned o) { init(shuffle.scaling[o]); }
    __m128i operator()(__m128i x) const {
        return _mm256_castsi256_si128(pair(_mm256_castsi128_si256(x)));
    }
};

struct no_scaler {
    void init(const vector_scaling &) {}
    void init(const shuffle_plan &, unsigned) {}
    __m128i operator()(__m128i x) const { return x; }
};

} // namespace

} // namespace mux

#endif

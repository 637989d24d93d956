// SPDX-License-Identifier: LGPL-2.1-or-later
/* The x86 blends. S16: (old, new) sample pairs through two PMADDWD with each frame's weight
 * halves and rests; S32: 64-bit products of each sample with its weight. Frames of 8, 16 or
 * more lanes a frame at a time with the frame's weights in every lane; frames of 1, 2 or 4
 * lanes a vector of frames at a time, each lane with its frame's weights. This file alone is
 * built with -mavx2, everything in it with internal linkage. */
#include <immintrin.h>

#include "crossfade_blend.h"

namespace mux {

namespace {

/* floor((2 * (o*ho + n*hn) + (o*ro + n*rn)) / 65536) as (first + (second >> 1)) >> 15: the
 * half that the second adds cannot carry past a multiple of 32768. */
template <unsigned Bytes> struct s16_ops;
template <> struct s16_ops<16> {
    static __m128i load(const uint8_t *p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    }
    static void store(uint8_t *p, __m128i x) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), x);
    }
    static __m128i half(__m128i pairs, __m128i h, __m128i r) {
        const __m128i first = _mm_madd_epi16(pairs, h), second = _mm_madd_epi16(pairs, r);
        return _mm_srai_epi32(_mm_add_epi32(first, _mm_srai_epi32(second, 1)), 15);
    }
    static __m128i blend(__m128i o, __m128i n, __m128i h_low, __m128i h_high, __m128i r_low,
                         __m128i r_high) {
        return _mm_packs_epi32(half(_mm_unpacklo_epi16(o, n), h_low, r_low),
                               half(_mm_unpackhi_epi16(o, n), h_high, r_high));
    }
};
template <> struct s16_ops<32> {
    static __m256i load(const uint8_t *p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    }
    static void store(uint8_t *p, __m256i x) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), x);
    }
    static __m256i half(__m256i pairs, __m256i h, __m256i r) {
        const __m256i first = _mm256_madd_epi16(pairs, h), second = _mm256_madd_epi16(pairs, r);
        return _mm256_srai_epi32(_mm256_add_epi32(first, _mm256_srai_epi32(second, 1)), 15);
    }
    /* Unpacks and packs work within 128-bit halves alike, so the order comes back. */
    static __m256i blend(__m256i o, __m256i n, __m256i h_low, __m256i h_high, __m256i r_low,
                         __m256i r_high) {
        return _mm256_packs_epi32(half(_mm256_unpacklo_epi16(o, n), h_low, r_low),
                                  half(_mm256_unpackhi_epi16(o, n), h_high, r_high));
    }
    static __m256i blend(__m256i o, __m256i n, __m256i h, __m256i r) {
        return blend(o, n, h, h, r, r);
    }
};

/* Frames of a multiple of 8 lanes: the frame's weights in every lane; V whole 32-byte vectors
 * a frame (0: any number, with a 16-byte one after them). */
template <unsigned V>
size_t blend_s16_frames(unsigned lanes, const blend_weights &w, const uint8_t *old, uint8_t *dst,
                        size_t frames) {
    using x = s16_ops<16>;
    using y = s16_ops<32>;
    const size_t bytes = 2 * lanes;
    for (size_t f = 0; f < frames; ++f, old += bytes, dst += bytes) {
        const __m256i h = _mm256_set1_epi32(w.halves[f]), r = _mm256_set1_epi32(w.rests[f]);
        if constexpr (V != 0) {
            for (unsigned v = 0; v < V; ++v)
                y::store(dst + 32 * v,
                         y::blend(y::load(old + 32 * v), y::load(dst + 32 * v), h, r));
            continue;
        }
        size_t at = 0;
        for (; at + 32 <= bytes; at += 32)
            y::store(dst + at, y::blend(y::load(old + at), y::load(dst + at), h, r));
        if (at < bytes) {
            const __m128i h4 = _mm256_castsi256_si128(h), r4 = _mm256_castsi256_si128(r);
            x::store(dst + at, x::blend(x::load(old + at), x::load(dst + at), h4, h4, r4, r4));
        }
    }
    return frames;
}

/* The weights of the frames of 16 samples of 1, 2 or 4 lanes, one per sample pair lane, as
 * the unpacks pair the samples: the low one samples 0-3 and 8-11, the high one 4-7 and 12-15. */
template <unsigned Lanes> void spread(const int32_t *w, __m256i &low, __m256i &high) {
    const auto at = [w](unsigned k) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(w + k));
    };
    if constexpr (Lanes == 1) {
        const __m256i a = at(0), b = at(8);
        low = _mm256_permute2x128_si256(a, b, 0x20);
        high = _mm256_permute2x128_si256(a, b, 0x31);
    } else if constexpr (Lanes == 2) {
        const __m256i v = at(0);
        low = _mm256_unpacklo_epi32(v, v);
        high = _mm256_unpackhi_epi32(v, v);
    } else {
        const __m256i v = at(0);
        low = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 0, 0, 0, 2, 2, 2, 2));
        high = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(1, 1, 1, 1, 3, 3, 3, 3));
    }
}

template <unsigned Lanes>
size_t blend_s16_spread(const blend_weights &w, const uint8_t *old, uint8_t *dst, size_t frames) {
    using y = s16_ops<32>;
    constexpr unsigned per_vector = 16 / Lanes;
    const size_t done = frames / per_vector * per_vector;
    for (size_t f = 0; f < done; f += per_vector, old += 32, dst += 32) {
        __m256i h_low, h_high, r_low, r_high;
        spread<Lanes>(w.halves + f, h_low, h_high);
        spread<Lanes>(w.rests + f, r_low, r_high);
        y::store(dst, y::blend(y::load(old), y::load(dst), h_low, h_high, r_low, r_high));
    }
    return done;
}

/* Four S32 samples with their weights as 64-bit lanes: the exact sums, clamped where the
 * weights may sum to more than 1, and their bits 16..47 packed back. */
template <bool Saturates> __m128i blend_s32(__m128i o, __m128i n, __m256i wo, __m256i wn) {
    __m256i sum = _mm256_add_epi64(_mm256_mul_epi32(_mm256_cvtepi32_epi64(o), wo),
                                   _mm256_mul_epi32(_mm256_cvtepi32_epi64(n), wn));
    if constexpr (Saturates) {
        const __m256i high = _mm256_set1_epi64x((INT64_C(1) << 47) - 1);
        const __m256i low = _mm256_set1_epi64x(-(INT64_C(1) << 47));
        sum = _mm256_blendv_epi8(sum, high, _mm256_cmpgt_epi64(sum, high));
        sum = _mm256_blendv_epi8(sum, low, _mm256_cmpgt_epi64(low, sum));
    }
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_srli_epi64(sum, 16),
                                                       _mm256_setr_epi32(0, 2, 4, 6, 0, 0, 0, 0));
    return _mm256_castsi256_si128(packed);
}

__m128i load4(const uint8_t *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

template <bool Saturates>
size_t blend_s32(unsigned lanes, const blend_weights &w, const uint8_t *old, uint8_t *dst,
                 size_t frames) {
    const auto out = [](uint8_t *p) { return reinterpret_cast<__m128i *>(p); };
    if (lanes % 4 == 0) {
        const size_t bytes = 4 * lanes;
        for (size_t f = 0; f < frames; ++f, old += bytes, dst += bytes) {
            const __m256i wo = _mm256_set1_epi64x(w.old_weight[f]);
            const __m256i wn = _mm256_set1_epi64x(w.new_weight[f]);
            for (size_t at = 0; at < bytes; at += 16)
                _mm_storeu_si128(out(dst + at),
                                 blend_s32<Saturates>(load4(old + at), load4(dst + at), wo, wn));
        }
        return frames;
    }
    const unsigned per_vector = 4 / lanes;
    const size_t done = frames / per_vector * per_vector;
    for (size_t f = 0; f < done; f += per_vector, old += 16, dst += 16) {
        __m128i o = load4(reinterpret_cast<const uint8_t *>(w.old_weight + f));
        __m128i n = load4(reinterpret_cast<const uint8_t *>(w.new_weight + f));
        if (lanes == 2) {
            o = _mm_unpacklo_epi32(o, o);
            n = _mm_unpacklo_epi32(n, n);
        }
        _mm_storeu_si128(out(dst),
                         blend_s32<Saturates>(load4(old), load4(dst), _mm256_cvtepi32_epi64(o),
                                              _mm256_cvtepi32_epi64(n)));
    }
    return done;
}

} // namespace

size_t blend_avx2(unsigned sample_bytes, bool saturates, unsigned lanes,
                  const blend_weights &weights, const uint8_t *old, uint8_t *dst, size_t frames) {
    if (sample_bytes == 4) {
        if (lanes % 4 != 0 && lanes != 1 && lanes != 2)
            return 0;
        return saturates ? blend_s32<true>(lanes, weights, old, dst, frames)
                         : blend_s32<false>(lanes, weights, old, dst, frames);
    }
    if (lanes == 16)
        return blend_s16_frames<1>(lanes, weights, old, dst, frames);
    if (lanes == 32)
        return blend_s16_frames<2>(lanes, weights, old, dst, frames);
    if (lanes % 8 == 0)
        return blend_s16_frames<0>(lanes, weights, old, dst, frames);
    if (lanes == 1)
        return blend_s16_spread<1>(weights, old, dst, frames);
    if (lanes == 2)
        return blend_s16_spread<2>(weights, old, dst, frames);
    if (lanes == 4)
        return blend_s16_spread<4>(weights, old, dst, frames);
    return 0;
}

} // namespace mux

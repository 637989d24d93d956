// SPDX-License-Identifier: LGPL-2.1-or-later
/* The x86 mix kernels, eight frames of one mixed output at a time, summed exactly in
 * registers: terms within one interleaved frame as a dot product over the frame's loads, any
 * other terms fetched by VPGATHERDD. This file alone is built with -mavx2, everything in it
 * with internal linkage but the entry points. */
#include <immintrin.h>

#include "route_mix.h"

namespace mux {

namespace {

/* Eight results into a row, or into one channel of eight stereo frames, the other channel
 * kept. */
template <unsigned Stride> struct store16 {
    uint8_t *at;
    __m256i keep_mask; /* the bytes of the other channel */
    __m128i shift;
    explicit store16(const mix_out &out)
        : at(out.frames),
          keep_mask(_mm256_set1_epi32(out.position == 0 ? static_cast<int>(0xFFFF0000) : 0xFFFF)),
          shift(_mm_cvtsi32_si128(16 * static_cast<int>(out.position))) {}
    void operator()(size_t f, __m128i y) const {
        if constexpr (Stride == 1) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(at + 2 * f), y);
        } else {
            __m256i *p = reinterpret_cast<__m256i *>(at + 4 * f);
            const __m256i wide = _mm256_sll_epi32(_mm256_cvtepu16_epi32(y), shift);
            _mm256_storeu_si256(
                p, _mm256_or_si256(_mm256_and_si256(_mm256_loadu_si256(p), keep_mask), wide));
        }
    }
};

template <unsigned Stride> struct store32 {
    uint8_t *at;
    int blend;
    explicit store32(const mix_out &out) : at(out.frames), blend(out.position == 0 ? 0x55 : 0xAA) {}
    void operator()(size_t f, __m256i y) const {
        if constexpr (Stride == 1) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(at + 4 * f), y);
        } else {
            __m256i *p = reinterpret_cast<__m256i *>(at + 8 * f);
            const __m256i first =
                _mm256_permutevar8x32_epi32(y, _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3));
            const __m256i second =
                _mm256_permutevar8x32_epi32(y, _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7));
            const __m256i old_first = _mm256_loadu_si256(p), old_second = _mm256_loadu_si256(p + 1);
            const __m256i mask = blend == 0x55 ? _mm256_setr_epi32(-1, 0, -1, 0, -1, 0, -1, 0)
                                               : _mm256_setr_epi32(0, -1, 0, -1, 0, -1, 0, -1);
            _mm256_storeu_si256(p, _mm256_blendv_epi8(old_first, first, mask));
            _mm256_storeu_si256(p + 1, _mm256_blendv_epi8(old_second, second, mask));
        }
    }
};

__m128i narrowed16(__m256i y) {
    return _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packs_epi32(y, y), 0x08));
}

/* floor(sum / 65536) clamped to 32 bits for frames 0..3 (`first`) and 4..7 (`second`): the
 * sums clamped to what the result may take, whose bits 16..47 are then the result. */
__m256i narrowed32(__m256i first, __m256i second) {
    const __m256i highest = _mm256_set1_epi64x((int64_t{1} << 47) - 1);
    const __m256i lowest = _mm256_set1_epi64x(-(int64_t{1} << 47));
    first = _mm256_blendv_epi8(first, highest, _mm256_cmpgt_epi64(first, highest));
    first = _mm256_blendv_epi8(first, lowest, _mm256_cmpgt_epi64(lowest, first));
    second = _mm256_blendv_epi8(second, highest, _mm256_cmpgt_epi64(second, highest));
    second = _mm256_blendv_epi8(second, lowest, _mm256_cmpgt_epi64(lowest, second));
    const __m256i mixed =
        _mm256_blend_epi32(_mm256_srli_epi64(first, 16), _mm256_slli_epi64(second, 16), 0xAA);
    return _mm256_permutevar8x32_epi32(mixed, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
}

__m256i frame_index(int32_t step) {
    return _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(step));
}

/* x * c = x * high * 65536 + x * low: the highs' products summed whole (bounded by the plan),
 * each low product (below 2^31 in magnitude) split at bit 16 into a signed part that is summed
 * whole and a part of 0..65535 whose sum's own carry is added last. */
template <unsigned Stride> void gather_s16(const mix_run &run, const mix_out &out, size_t frames) {
    const store16<Stride> store(out);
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
        store(f, narrowed16(_mm256_add_epi32(_mm256_add_epi32(highs, lows),
                                             _mm256_srli_epi32(carries, 16))));
    }
}

/* 64-bit products of the even and the odd lanes, summed. */
template <unsigned Stride> void gather_s32(const mix_run &run, const mix_out &out, size_t frames) {
    const store32<Stride> store(out);
    const __m256i index = frame_index(run.step);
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
        /* Even lanes are frames 0, 2, 4, 6: interleave them back into order. */
        const __m256i first = _mm256_unpacklo_epi64(even, odd),
                      second = _mm256_unpackhi_epi64(even, odd);
        store(f, narrowed32(_mm256_permute2x128_si256(first, second, 0x20),
                            _mm256_permute2x128_si256(first, second, 0x31)));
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

/* The sums of each frame's qwords, four frames from 4 / P vectors of P frames each. */
template <unsigned P> __m256i frame_sums64(const __m256i *v) {
    if constexpr (P == 4) {
        return v[0];
    } else if constexpr (P == 2) {
        const __m256i sums =
            _mm256_add_epi64(_mm256_unpacklo_epi64(v[0], v[1]), _mm256_unpackhi_epi64(v[0], v[1]));
        return _mm256_permute4x64_epi64(sums, 0xD8);
    } else {
        const __m256i a =
            _mm256_add_epi64(_mm256_unpacklo_epi64(v[0], v[1]), _mm256_unpackhi_epi64(v[0], v[1]));
        const __m256i b =
            _mm256_add_epi64(_mm256_unpacklo_epi64(v[2], v[3]), _mm256_unpackhi_epi64(v[2], v[3]));
        return _mm256_add_epi64(_mm256_permute2x128_si256(a, b, 0x20),
                                _mm256_permute2x128_si256(a, b, 0x31));
    }
}

/* The k-th load of group g: 32 bytes from the window, or the windows of two frames in its
 * halves. */
template <bool Halves> __m256i load_at(const uint8_t *group, unsigned k, ptrdiff_t step) {
    if constexpr (Halves)
        return _mm256_loadu2_m128i(reinterpret_cast<const __m128i *>(group + step),
                                   reinterpret_cast<const __m128i *>(group));
    else
        return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(group + 32 * k));
}

__m256i coefficients(const int16_t *c) {
    return _mm256_load_si256(reinterpret_cast<const __m256i *>(c));
}
__m256i coefficients(const int32_t *c) {
    return _mm256_load_si256(reinterpret_cast<const __m256i *>(c));
}

/* Each dword of a load gets x * high + x' * high' and the floor of its low pair's share; the
 * low pair's remainders are summed apart and their carry added once per frame. P frames to a
 * load, K loads to a frame (one of them when P > 1). */
template <unsigned P, unsigned K, unsigned Stride, bool Halves = false>
void dot_s16(const mix_dot &dot, const mix_out &out, size_t frames) {
    constexpr unsigned loads = 8 / P;
    const store16<Stride> store(out);
    const __m256i low_bits = _mm256_set1_epi32(0xFFFF);
    __m256i high_c[K], low_c[K];
    for (unsigned k = 0; k < K; ++k) {
        high_c[k] = coefficients(dot.high[k]);
        low_c[k] = coefficients(dot.low[k]);
    }
    const ptrdiff_t step = dot.step, load_step = P * step;
    const uint8_t *block = dot.src;
    for (size_t f = 0; f < frames; f += 8, block += 8 * step) {
        __m256i wholes[loads], remainders[loads];
#pragma GCC unroll 8
        for (unsigned g = 0; g < loads; ++g) {
            __m256i whole = _mm256_setzero_si256(), remainder = whole;
#pragma GCC unroll 4
            for (unsigned k = 0; k < K; ++k) {
                const __m256i x = load_at<Halves>(block + g * load_step, k, step);
                const __m256i low = _mm256_madd_epi16(x, low_c[k]);
                whole = _mm256_add_epi32(whole, _mm256_add_epi32(_mm256_madd_epi16(x, high_c[k]),
                                                                 _mm256_srai_epi32(low, 16)));
                remainder = _mm256_add_epi32(remainder, _mm256_and_si256(low, low_bits));
            }
            wholes[g] = whole;
            remainders[g] = remainder;
        }
        store(f, narrowed16(_mm256_add_epi32(frame_sums<P>(wholes),
                                             _mm256_srli_epi32(frame_sums<P>(remainders), 16))));
    }
}

/* The even samples of each load times their coefficients and the odd ones times theirs, in
 * 64 bits: the plan's bound keeps every sum within them. */
template <unsigned P, unsigned K, unsigned Stride, bool Halves = false>
void dot_s32(const mix_dot &dot, const mix_out &out, size_t frames) {
    constexpr unsigned loads = 8 / P;
    const store32<Stride> store(out);
    __m256i even_c[K], odd_c[K];
    for (unsigned k = 0; k < K; ++k) {
        even_c[k] = coefficients(dot.even[k]);
        odd_c[k] = coefficients(dot.odd[k]);
    }
    const ptrdiff_t step = dot.step, load_step = P * step;
    const uint8_t *block = dot.src;
    for (size_t f = 0; f < frames; f += 8, block += 8 * step) {
        __m256i sums[loads];
#pragma GCC unroll 8
        for (unsigned g = 0; g < loads; ++g) {
            __m256i sum = _mm256_setzero_si256();
#pragma GCC unroll 4
            for (unsigned k = 0; k < K; ++k) {
                const __m256i x = load_at<Halves>(block + g * load_step, k, step);
                sum = _mm256_add_epi64(
                    sum, _mm256_add_epi64(_mm256_mul_epi32(x, even_c[k]),
                                          _mm256_mul_epi32(_mm256_srli_epi64(x, 32), odd_c[k])));
            }
            sums[g] = sum;
        }
        store(f, narrowed32(frame_sums64<P>(sums), frame_sums64<P>(sums + loads / 2)));
    }
}

using dot_kernel = void (*)(const mix_dot &, const mix_out &, size_t);

template <unsigned P, unsigned Stride> dot_kernel dot_for(unsigned sample_bytes, unsigned chunks) {
    if (sample_bytes == 2)
        return chunks == 1   ? dot_s16<P, 1, Stride>
               : chunks == 2 ? dot_s16<P, 2, Stride>
               : chunks == 3 ? dot_s16<P, 3, Stride>
                             : dot_s16<P, 4, Stride>;
    if constexpr (P == 8)
        return nullptr; /* frames of one 32-bit sample take no mix */
    else
        return chunks == 1   ? dot_s32<P, 1, Stride>
               : chunks == 2 ? dot_s32<P, 2, Stride>
               : chunks == 3 ? dot_s32<P, 3, Stride>
                             : dot_s32<P, 4, Stride>;
}

template <unsigned Stride> dot_kernel dot_for(const mix_dot &dot) {
    if (dot.halves)
        return dot.sample_bytes == 2 ? dot_s16<2, 1, Stride, true> : dot_s32<2, 1, Stride, true>;
    switch (dot.frames_per_load) {
    case 8:
        return dot_for<8, Stride>(dot.sample_bytes, 1);
    case 4:
        return dot_for<4, Stride>(dot.sample_bytes, 1);
    case 2:
        return dot_for<2, Stride>(dot.sample_bytes, 1);
    default:
        return dot_for<1, Stride>(dot.sample_bytes, dot.chunks);
    }
}

} // namespace

void mix_dot_avx2(const mix_dot &dot, const mix_out &out, size_t frames) {
    if (const dot_kernel kernel = out.stride == 1 ? dot_for<1>(dot) : dot_for<2>(dot))
        kernel(dot, out, frames);
}

void mix_run_avx2(const mix_run &run, unsigned sample_bytes, const mix_out &out, size_t frames) {
    if (sample_bytes == 2)
        (out.stride == 1 ? gather_s16<1> : gather_s16<2>)(run, out, frames);
    else
        (out.stride == 1 ? gather_s32<1> : gather_s32<2>)(run, out, frames);
}

} // namespace mux

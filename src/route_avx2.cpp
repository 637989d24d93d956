// SPDX-License-Identifier: LGPL-2.1-or-later
/* The x86 kernels: the shuffle plan carried out with PSHUFB, the scaling on 16- and 32-byte
 * vectors. This file alone is built with -mavx2, and everything in it has internal linkage
 * (plain arrays, no library templates), so that no AVX2 copy of a shared inline function can
 * be what the rest of the module calls on a CPU without it. */
#include <immintrin.h>
#include <type_traits>

#include "route_plan.h"

namespace mux {

namespace {

size_t smaller(size_t a, size_t b) {
    return a < b ? a : b;
}

/* Eight S16 samples scaled exactly as scale_s16 does: floor(x*F/65536) is mulhi(x, F - 65536)
 * + x for F of 32768 and above, mulhi(x, F) below; for an integer half I of 0 or 1 a saturating
 * add finishes the job, beyond that the sum is formed in 32 bits and packed with saturation. */
struct s16_scaler {
    __m128i fraction, fraction_fix, integer, integer_is_one;
    bool wide, below_unity;
    void init(const shuffle_plan &shuffle, unsigned o) {
        fraction = load(shuffle.fraction[o]);
        fraction_fix = load(shuffle.fraction_fix[o]);
        integer = load(shuffle.integer[o]);
        integer_is_one = _mm_cmpeq_epi16(integer, _mm_set1_epi16(1));
        wide = shuffle.wide_integer[o];
        below_unity = _mm_testz_si128(integer, integer);
    }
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
    void init(const shuffle_plan &shuffle, unsigned o) {
        init(shuffle.multiplier[o], shuffle.multiplier[o + 1]);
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
    void init(const shuffle_plan &shuffle, unsigned o) {
        pair.init(shuffle.multiplier[o], shuffle.multiplier[o]);
    }
    __m128i operator()(__m128i x) const {
        return _mm256_castsi256_si128(pair(_mm256_castsi128_si256(x)));
    }
};

struct no_scaler {
    void init(const shuffle_plan &, unsigned) {}
    __m128i operator()(__m128i x) const { return x; }
};

/* Routes in tiles of 4 KiB of output, which stay in L1 between the gather and the scaling. */
constexpr size_t tile_bytes = 4096;

/* Any plan, column by column: each source chunk is shuffled into its output vector for the
 * whole tile, with the control in a register. */
void gather_tile(const uint8_t *src, uint8_t *dst, size_t blocks, const shuffle_plan &shuffle) {
    const size_t src_step = shuffle.src_block_bytes, dst_step = 16 * shuffle.out_vectors;
    for (unsigned k = 0; k < shuffle.n_pairs; ++k) {
        const __m128i control =
            _mm_load_si128(reinterpret_cast<const __m128i *>(shuffle.control[k]));
        const uint8_t *from = src + shuffle.chunk_bytes * shuffle.pair_chunk[k];
        uint8_t *to = dst + 16 * shuffle.pair_out[k];
        const bool first = k == 0 || shuffle.pair_out[k - 1] != shuffle.pair_out[k];
        for (size_t b = 0; b < blocks; ++b, from += src_step, to += dst_step) {
            auto *v = reinterpret_cast<__m128i *>(to);
            const __m128i part =
                _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(from)), control);
            _mm_storeu_si128(v, first ? part : _mm_or_si128(_mm_loadu_si128(v), part));
        }
    }
}

/* Small plans (N output vectors of D pairs each, N * D <= 8: a stereo pair out of 8 channels,
 * 32 channels reordered) block by block, with every control and offset in registers. */
template <unsigned N, unsigned D, typename Scaler>
void gather_fixed(const uint8_t *src, uint8_t *dst, size_t blocks, const shuffle_plan &shuffle) {
    __m128i control[N * D];
    unsigned chunk[N * D];
    Scaler scale[N];
    for (unsigned k = 0; k < N * D; ++k) {
        const unsigned pair = shuffle.uniform_pair[k];
        control[k] = _mm_load_si128(reinterpret_cast<const __m128i *>(shuffle.control[pair]));
        chunk[k] = shuffle.chunk_bytes * shuffle.pair_chunk[pair];
    }
    for (unsigned o = 0; o < N; ++o)
        scale[o].init(shuffle, o);
    for (size_t b = 0; b < blocks; ++b, src += shuffle.src_block_bytes, dst += 16 * N)
        for (unsigned o = 0; o < N; ++o) {
            __m128i acc = _mm_setzero_si128();
            for (unsigned q = 0; q < D; ++q) {
                const unsigned k = o * D + q;
                const __m128i in =
                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + chunk[k]));
                acc = _mm_or_si128(acc, _mm_shuffle_epi8(in, control[k]));
            }
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 16 * o), scale[o](acc));
        }
}

/* One output vector's column of a tile, scaled in place. */
template <typename Scaler>
void scale_column(uint8_t *dst, size_t blocks, const shuffle_plan &shuffle, unsigned o) {
    Scaler scale;
    scale.init(shuffle, o);
    uint8_t *at = dst + 16 * o;
    for (size_t b = 0; b < blocks; ++b, at += 16 * shuffle.out_vectors) {
        auto *v = reinterpret_cast<__m128i *>(at);
        _mm_storeu_si128(v, scale(_mm_loadu_si128(v)));
    }
}

/* The second pass over a tile, for plans whose scaling constants do not fit beside the
 * gather; S32 vectors go in pairs, as 32-byte vectors. */
template <typename Scaler>
void scale_tile(uint8_t *dst, size_t blocks, const shuffle_plan &shuffle) {
    if constexpr (std::is_same_v<Scaler, no_scaler>)
        return;
    unsigned o = 0;
    if constexpr (std::is_same_v<Scaler, s32_scaler>)
        for (; o + 1 < shuffle.out_vectors; o += 2) {
            s32_pair_scaler scale;
            scale.init(shuffle, o);
            uint8_t *at = dst + 16 * o;
            for (size_t b = 0; b < blocks; ++b, at += 16 * shuffle.out_vectors) {
                auto *v = reinterpret_cast<__m256i *>(at);
                _mm256_storeu_si256(v, scale(_mm256_loadu_si256(v)));
            }
        }
    for (; o < shuffle.out_vectors; ++o)
        scale_column<Scaler>(dst, blocks, shuffle, o);
}

using gather_kernel = void (*)(const uint8_t *, uint8_t *, size_t, const shuffle_plan &);
constexpr unsigned max_fixed = 8;
/* Up to two output vectors per block, the scaling constants fit in registers beside the plan
 * and the scaling is done before the store; beyond, it is a second pass over the tile. */
constexpr unsigned max_fused = 2;

/* The fixed kernels by [N][D], for N * D <= max_fixed. */
template <typename Scaler> struct fixed_table {
    gather_kernel kernel[max_fixed + 1][max_fixed + 1] = {};

    template <unsigned N, unsigned D> constexpr void fill_one() {
        using fused = std::conditional_t<N <= max_fused, Scaler, no_scaler>;
        if constexpr (N * D <= max_fixed)
            kernel[N][D] = gather_fixed<N, D, fused>;
    }
    template <unsigned N, unsigned D = 1> constexpr void fill_row() {
        fill_one<N, D>();
        if constexpr (D < max_fixed)
            fill_row<N, D + 1>();
    }
    template <unsigned N = 1> constexpr void fill() {
        fill_row<N>();
        if constexpr (N < max_fixed)
            fill<N + 1>();
    }
    constexpr fixed_table() { fill(); }
};

/* The fixed kernel for the plan, or nullptr when only the tiled one fits. */
template <typename Scaler> gather_kernel fixed_gather_for(const shuffle_plan &shuffle) {
    static constexpr fixed_table<Scaler> table;
    if (shuffle.depth == 0 || shuffle.depth > max_fixed || shuffle.out_vectors > max_fixed)
        return nullptr;
    return table.kernel[shuffle.out_vectors][shuffle.depth];
}

template <typename Scaler>
void run_shuffle(const uint8_t *from, uint8_t *to, size_t blocks, const shuffle_plan &shuffle) {
    const gather_kernel fixed = fixed_gather_for<Scaler>(shuffle);
    const bool fused = fixed != nullptr && shuffle.out_vectors <= max_fused;
    const gather_kernel gather = fixed != nullptr ? fixed : gather_tile;
    size_t tile = tile_bytes / (16 * shuffle.out_vectors);
    tile = tile == 0 ? 1 : tile;
    for (size_t b = 0; b < blocks; b += tile) {
        const size_t n = smaller(tile, blocks - b);
        uint8_t *tile_dst = to + b * 16 * shuffle.out_vectors;
        gather(from + b * shuffle.src_block_bytes, tile_dst, n, shuffle);
        if (!fused)
            scale_tile<Scaler>(tile_dst, n, shuffle);
    }
}

} // namespace

void route_blocks_avx2(const shuffle_plan &shuffle, scaling scale, const uint8_t *src, uint8_t *dst,
                       size_t blocks) {
    switch (scale) {
    case scaling::none:
        run_shuffle<no_scaler>(src, dst, blocks, shuffle);
        break;
    case scaling::s16:
        run_shuffle<s16_scaler>(src, dst, blocks, shuffle);
        break;
    case scaling::s32:
        run_shuffle<s32_scaler>(src, dst, blocks, shuffle);
        break;
    }
}

} // namespace mux

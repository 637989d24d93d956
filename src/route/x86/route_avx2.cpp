// SPDX-License-Identifier: LGPL-2.1-or-later
/* The x86 kernels: the shuffle plan carried out with PSHUFB, the scaling on 16- and 32-byte
 * vectors. This file alone is built with -mavx2, and everything in it has internal linkage
 * (plain arrays, no library templates), so that no AVX2 copy of a shared inline function can
 * be what the rest of the module calls on a CPU without it. */
#include <immintrin.h>
#include <type_traits>

#include "route_plan.h"
#include "scale_avx2.h"

namespace mux {

namespace {

size_t smaller(size_t a, size_t b) {
    return a < b ? a : b;
}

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

/* The N output vectors of one block of a small plan, gathered before they are scaled. */
template <unsigned N, unsigned D>
void gather_block(const uint8_t *src, const __m128i *control, const unsigned *chunk, __m128i *acc) {
    for (unsigned o = 0; o < N; ++o) {
        acc[o] = _mm_setzero_si128();
        for (unsigned q = 0; q < D; ++q) {
            const unsigned k = o * D + q;
            const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + chunk[k]));
            acc[o] = _mm_or_si128(acc[o], _mm_shuffle_epi8(in, control[k]));
        }
    }
}

/* S32 scaling of small plans 32 bytes at a time, as the pair scaler takes them: the two
 * vectors of a block, or two blocks of one vector. */
template <unsigned N, unsigned D>
void gather_fixed_s32(const uint8_t *src, uint8_t *dst, size_t blocks, const shuffle_plan &shuffle,
                      const __m128i *control, const unsigned *chunk) {
    __m128i acc[2 * N];
    const size_t step = shuffle.src_block_bytes;
    if constexpr (N % 2 == 0) {
        s32_pair_scaler scale[N / 2];
        for (unsigned o = 0; o < N; o += 2)
            scale[o / 2].init(shuffle, o);
        for (size_t b = 0; b < blocks; ++b, src += step, dst += 16 * N) {
            gather_block<N, D>(src, control, chunk, acc);
            for (unsigned o = 0; o < N; o += 2)
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + 16 * o),
                                    scale[o / 2](_mm256_set_m128i(acc[o + 1], acc[o])));
        }
    } else {
        static_assert(N == 1, "fused plans of an odd number of vectors hold one");
        s32_pair_scaler scale;
        scale.init(shuffle.scaling[0], shuffle.scaling[0]);
        size_t b = 0;
        for (; b + 2 <= blocks; b += 2, src += 2 * step, dst += 32) {
            gather_block<1, D>(src, control, chunk, acc);
            gather_block<1, D>(src + step, control, chunk, acc + 1);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst),
                                scale(_mm256_set_m128i(acc[1], acc[0])));
        }
        if (b < blocks) {
            gather_block<1, D>(src, control, chunk, acc);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst),
                             _mm256_castsi256_si128(scale(_mm256_castsi128_si256(acc[0]))));
        }
    }
}

/* The controls and chunk offsets of N output vectors of D pairs each, from vector `first` of
 * the block on, to be held in registers. */
template <unsigned N, unsigned D>
void load_pairs(const shuffle_plan &shuffle, unsigned first, __m128i *control, unsigned *chunk) {
    for (unsigned k = 0; k < N * D; ++k) {
        const unsigned pair = shuffle.uniform_pair[first * D + k];
        control[k] = _mm_load_si128(reinterpret_cast<const __m128i *>(shuffle.control[pair]));
        chunk[k] = shuffle.chunk_bytes * shuffle.pair_chunk[pair];
    }
}

/* Small plans (N output vectors of D pairs each, N * D <= 8: a stereo pair out of 8 channels,
 * 32 channels reordered) block by block, with every control and offset in registers. */
template <unsigned N, unsigned D, typename Scaler>
void gather_fixed(const uint8_t *src, uint8_t *dst, size_t blocks, const shuffle_plan &shuffle) {
    __m128i control[N * D];
    unsigned chunk[N * D];
    load_pairs<N, D>(shuffle, 0, control, chunk);
    if constexpr (std::is_same_v<Scaler, s32_scaler>) {
        gather_fixed_s32<N, D>(src, dst, blocks, shuffle, control, chunk);
    } else {
        Scaler scale[N];
        for (unsigned o = 0; o < N; ++o)
            scale[o].init(shuffle, o);
        /* Two blocks a turn where they fit in registers: the loop's own instructions are a
         * third of a small block's. */
        const size_t step = shuffle.src_block_bytes;
        __m128i acc[2 * N];
        size_t b = 0;
        for (; N <= 4 && b + 2 <= blocks; b += 2, src += 2 * step, dst += 32 * N) {
            gather_block<N, D>(src, control, chunk, acc);
            gather_block<N, D>(src + step, control, chunk, acc + N);
            for (unsigned o = 0; o < 2 * N; ++o)
                _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 16 * o), scale[o % N](acc[o]));
        }
        for (; b < blocks; ++b, src += step, dst += 16 * N) {
            gather_block<N, D>(src, control, chunk, acc);
            for (unsigned o = 0; o < N; ++o)
                _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 16 * o), scale[o](acc[o]));
        }
    }
}

/* A wide frame's block of more vectors than the fixed kernels hold goes through the same
 * gathers in columns of N vectors: vectors first .. first + N - 1 of each block, unscaled (the
 * second pass scales them). */
template <unsigned N, unsigned D>
void gather_columns(const uint8_t *src, uint8_t *dst, size_t blocks, const shuffle_plan &shuffle,
                    unsigned first) {
    __m128i control[N * D];
    unsigned chunk[N * D];
    load_pairs<N, D>(shuffle, first, control, chunk);
    /* A whole block's vectors: its output step a constant of the loop. */
    const size_t dst_step = 16 * shuffle.out_vectors;
    __m128i acc[N];
    for (size_t b = 0; b < blocks; ++b, src += shuffle.src_block_bytes, dst += dst_step) {
        gather_block<N, D>(src, control, chunk, acc);
        for (unsigned o = 0; o < N; ++o)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 16 * o), acc[o]);
    }
}

__m128i load_vector(const __m128i *v) {
    return _mm_loadu_si128(v);
}
__m256i load_vector(const __m256i *v) {
    return _mm256_loadu_si256(v);
}
void store_vector(__m128i *v, __m128i x) {
    _mm_storeu_si128(v, x);
}
void store_vector(__m256i *v, __m256i x) {
    _mm256_storeu_si256(v, x);
}

/* How the second pass scales one width: S16 a 16-byte vector at a time, S32 two output
 * vectors at a time as one 32-byte vector. */
template <typename Scaler> struct column_of {
    using scaler = Scaler;
    using vector = __m128i;
    static constexpr unsigned vectors = 1;
};
template <> struct column_of<s32_scaler> {
    using scaler = s32_pair_scaler;
    using vector = __m256i;
    static constexpr unsigned vectors = 2;
};

/* One column of a tile, scaled in place, two blocks a turn. The step is a value of its own:
 * read through the plan, it would be loaded again after every store, which may alias the
 * plan. */
template <typename Vector, typename Scaler>
void scale_column(uint8_t *at, size_t blocks, size_t step, const Scaler &scale) {
    size_t b = 0;
    for (; b + 2 <= blocks; b += 2, at += 2 * step) {
        auto *v = reinterpret_cast<Vector *>(at), *w = reinterpret_cast<Vector *>(at + step);
        const Vector x = load_vector(v), y = load_vector(w);
        store_vector(v, scale(x));
        store_vector(w, scale(y));
    }
    if (b < blocks) {
        auto *v = reinterpret_cast<Vector *>(at);
        store_vector(v, scale(load_vector(v)));
    }
}

/* The second pass over a tile, for plans whose scaling constants do not fit beside the
 * gather: the widest columns the width has, then single vectors for what is left. */
template <typename Scaler>
void scale_tile(uint8_t *dst, size_t blocks, const shuffle_plan &shuffle) {
    if constexpr (!std::is_same_v<Scaler, no_scaler>) {
        using column = column_of<Scaler>;
        const unsigned out_vectors = shuffle.out_vectors;
        const size_t step = 16 * out_vectors;
        unsigned o = 0;
        for (; o + column::vectors <= out_vectors; o += column::vectors) {
            typename column::scaler scale;
            scale.init(shuffle, o);
            scale_column<typename column::vector>(dst + 16 * o, blocks, step, scale);
        }
        for (; o < out_vectors; ++o) {
            Scaler scale;
            scale.init(shuffle, o);
            scale_column<__m128i>(dst + 16 * o, blocks, step, scale);
        }
    }
}

using gather_kernel = void (*)(const uint8_t *, uint8_t *, size_t, const shuffle_plan &);
constexpr unsigned max_fixed = 8;
/* Up to two output vectors per block, the scaling constants fit in registers beside the plan
 * and the scaling is done before the store; beyond, it is a second pass over the tile. */
constexpr unsigned max_fused = 2;

using column_kernel = void (*)(const uint8_t *, uint8_t *, size_t, const shuffle_plan &, unsigned);

/* The fixed kernels by [N][D], for N * D <= max_fixed, and their column forms. */
template <typename Scaler> struct fixed_table {
    gather_kernel kernel[max_fixed + 1][max_fixed + 1] = {};
    column_kernel columns[max_fixed + 1][max_fixed + 1] = {};

    template <unsigned N, unsigned D> constexpr void fill_one() {
        using fused = std::conditional_t<N <= max_fused, Scaler, no_scaler>;
        if constexpr (N * D <= max_fixed) {
            kernel[N][D] = gather_fixed<N, D, fused>;
            columns[N][D] = gather_columns<N, D>;
        }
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

/* A wide frame's block, of more vectors than the fixed kernels hold, whose vectors are fed by
 * few enough pairs each: gathered in columns of as many vectors as fit beside their pairs,
 * scaled in the second pass. */
bool fits_columns(const shuffle_plan &shuffle) {
    return shuffle.depth != 0 && shuffle.depth <= max_fixed && shuffle.out_vectors > max_fixed;
}

template <typename Scaler>
void gather_wide(const uint8_t *src, uint8_t *dst, size_t blocks, const shuffle_plan &shuffle) {
    static constexpr fixed_table<Scaler> table;
    const unsigned depth = shuffle.depth;
    const unsigned width = max_fixed / depth;
    for (unsigned first = 0; first < shuffle.out_vectors; first += width) {
        const unsigned n =
            shuffle.out_vectors - first < width ? shuffle.out_vectors - first : width;
        table.columns[n][depth](src, dst + 16 * first, blocks, shuffle, first);
    }
}

template <typename Scaler>
void run_shuffle(const uint8_t *from, uint8_t *to, size_t blocks, const shuffle_plan &shuffle) {
    const gather_kernel fixed = fixed_gather_for<Scaler>(shuffle);
    const bool fused = fixed != nullptr && shuffle.out_vectors <= max_fused;
    const gather_kernel gather = fixed != nullptr        ? fixed
                                 : fits_columns(shuffle) ? gather_wide<Scaler>
                                                         : gather_tile;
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
    src += shuffle.src_origin;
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

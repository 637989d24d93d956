// SPDX-License-Identifier: LGPL-2.1-or-later
/* The ARM kernels: the shuffle plan carried out with NEON's table lookups (TBL on aarch64, two
 * VTBL on 8-byte halves on 32-bit ARM), the scaling with widening multiplies and saturating
 * narrows. On 32-bit ARM this file alone is built with NEON enabled and is called only when
 * the CPU reports it; everything in it has internal linkage, so no NEON copy of a shared inline
 * function can be what the rest of the module calls. */
#include <arm_neon.h>
#include <type_traits>

#include "route_plan.h"
#include "scale_neon.h"

namespace mux {

namespace {

/* 16 source bytes through one control: a control byte of 16 or more (0x80) clears its lane. */
NEON_INLINE uint8x16_t shuffle16(uint8x16_t table, uint8x16_t control) {
#ifdef __aarch64__
    return vqtbl1q_u8(table, control);
#else
    const uint8x8x2_t halves = {{vget_low_u8(table), vget_high_u8(table)}};
    return vcombine_u8(vtbl2_u8(halves, vget_low_u8(control)),
                       vtbl2_u8(halves, vget_high_u8(control)));
#endif
}

/* Any plan, one output vector at a time over a tile of blocks: the pairs of each output
 * vector are contiguous in the plan, and its scaling stays in registers for the tile. This
 * takes the plans whose vectors gather from more than four chunks, and the blocks of more
 * vectors than the table kernels unroll (wide frames). */
constexpr size_t any_tile_bytes = 4096;
/* A vector fed by up to this many pairs has their controls and offsets in registers for its
 * column (a store may alias the plan, so read through it they would be loaded again every
 * block); more go through the plan. */
constexpr unsigned max_held_pairs = 8;

/* One output vector of every block of a tile, fed by D pairs held in registers. */
template <unsigned D, typename Scaler>
void gather_column(const uint8_t *from, uint8_t *to, size_t blocks, size_t src_step,
                   size_t dst_step, const shuffle_plan &shuffle, unsigned first_pair,
                   const Scaler &scaler) {
    const Scaler scale = scaler; /* a copy of its own: held in registers across the stores */
    uint8x16_t control[D];
    size_t offset[D];
    for (unsigned q = 0; q < D; ++q) {
        control[q] = vld1q_u8(shuffle.control[first_pair + q]);
        offset[q] = shuffle.chunk_bytes * shuffle.pair_chunk[first_pair + q];
    }
    for (size_t b = 0; b < blocks; ++b, from += src_step, to += dst_step) {
        uint8x16_t acc = shuffle16(vld1q_u8(from + offset[0]), control[0]);
        for (unsigned q = 1; q < D; ++q)
            acc = vorrq_u8(acc, shuffle16(vld1q_u8(from + offset[q]), control[q]));
        vst1q_u8(to, scale(acc));
    }
}

template <typename Scaler> struct column_kernels {
    using kernel = void (*)(const uint8_t *, uint8_t *, size_t, size_t, size_t,
                            const shuffle_plan &, unsigned, const Scaler &);
    kernel by_pairs[max_held_pairs + 1] = {};
    template <unsigned D = 1> constexpr void fill() {
        by_pairs[D] = gather_column<D, Scaler>;
        if constexpr (D < max_held_pairs)
            fill<D + 1>();
    }
    constexpr column_kernels() { fill(); }
};

/* C output vectors of one pair each (a wide frame copied or reordered in whole vectors),
 * block by block with every control in a register: a load, a lookup and a store a vector. */
constexpr unsigned single_run = 8;

template <typename Scaler>
void gather_single_run(const uint8_t *from, uint8_t *to, size_t blocks, size_t src_step,
                       size_t dst_step, const shuffle_plan &shuffle, unsigned first_vector,
                       unsigned first_pair) {
    uint8x16_t control[single_run];
    size_t offset[single_run];
    Scaler scale[single_run];
    for (unsigned q = 0; q < single_run; ++q) {
        control[q] = vld1q_u8(shuffle.control[first_pair + q]);
        offset[q] = shuffle.chunk_bytes * shuffle.pair_chunk[first_pair + q];
        scale[q].init(shuffle, first_vector + q);
    }
    for (size_t b = 0; b < blocks; ++b, from += src_step, to += dst_step)
        for (unsigned q = 0; q < single_run; ++q)
            vst1q_u8(to + 16 * q, scale[q](shuffle16(vld1q_u8(from + offset[q]), control[q])));
}

/* Whether vectors o .. o + single_run - 1 are fed by one pair each, pairs k, k + 1, ... */
bool single_pairs_from(const shuffle_plan &shuffle, unsigned o, unsigned k) {
    if (o + single_run > shuffle.out_vectors || k + single_run > shuffle.n_pairs)
        return false;
    for (unsigned q = 0; q < single_run; ++q) {
        const bool next_elsewhere =
            k + q + 1 == shuffle.n_pairs || shuffle.pair_out[k + q + 1] != o + q;
        if (shuffle.pair_out[k + q] != o + q || !next_elsewhere)
            return false;
    }
    return true;
}

/* 32-bit ARM has half the vector registers: eight scalers with their vectors spill, so there
 * only copies take the runs. */
template <typename Scaler> constexpr bool holds_single_run() {
#ifdef __aarch64__
    return true;
#else
    return std::is_same_v<Scaler, no_scaler>;
#endif
}

template <typename Scaler>
void gather_any(const uint8_t *src, uint8_t *dst, size_t blocks, const shuffle_plan &shuffle) {
    static constexpr column_kernels<Scaler> columns;
    const size_t dst_step = 16 * shuffle.out_vectors, src_step = shuffle.src_block_bytes;
    size_t tile = any_tile_bytes / dst_step;
    tile = tile == 0 ? 1 : tile;
    for (size_t b0 = 0; b0 < blocks; b0 += tile) {
        const size_t n = blocks - b0 < tile ? blocks - b0 : tile;
        for (unsigned o = 0, k = 0; o < shuffle.out_vectors; ++o) {
            const uint8_t *from = src + b0 * src_step;
            uint8_t *to = dst + b0 * dst_step + 16 * o;
            if (holds_single_run<Scaler>() && single_pairs_from(shuffle, o, k)) {
                gather_single_run<Scaler>(from, to, n, src_step, dst_step, shuffle, o, k);
                o += single_run - 1;
                k += single_run;
                continue;
            }
            const unsigned begin = k;
            while (k < shuffle.n_pairs && shuffle.pair_out[k] == o)
                ++k;
            Scaler scale;
            scale.init(shuffle, o);
            if (k - begin >= 1 && k - begin <= max_held_pairs) {
                columns.by_pairs[k - begin](from, to, n, src_step, dst_step, shuffle, begin, scale);
                continue;
            }
            for (size_t b = 0; b < n; ++b, from += src_step, to += dst_step) {
                uint8x16_t acc = vdupq_n_u8(0);
                for (unsigned p = begin; p < k; ++p)
                    acc = vorrq_u8(
                        acc, shuffle16(vld1q_u8(from + shuffle.chunk_bytes * shuffle.pair_chunk[p]),
                                       vld1q_u8(shuffle.control[p])));
                vst1q_u8(to, scale(acc));
            }
        }
    }
}

/* The table kernels unroll blocks of up to this many output vectors. */
constexpr unsigned max_out_vectors = 8;

/* W source chunks in the register tuple that the table lookups take. */
struct uint8x16x1 {
    uint8x16_t val[1];
};
template <unsigned W> struct chunks_of;
template <> struct chunks_of<1> { using type = uint8x16x1; };
template <> struct chunks_of<2> { using type = uint8x16x2_t; };
template <> struct chunks_of<3> { using type = uint8x16x3_t; };
template <> struct chunks_of<4> { using type = uint8x16x4_t; };
template <unsigned W> using chunks = typename chunks_of<W>::type;

/* W adjacent chunks, in one load where the instruction set has it. */
template <unsigned W> NEON_INLINE chunks<W> load_adjacent(const uint8_t *at) {
#ifdef __aarch64__
    if constexpr (W == 2)
        return vld1q_u8_x2(at);
    else if constexpr (W == 3)
        return vld1q_u8_x3(at);
    else if constexpr (W == 4)
        return vld1q_u8_x4(at);
#endif
    chunks<W> t;
    for (unsigned i = 0; i < W; ++i)
        t.val[i] = vld1q_u8(at + 16 * i);
    return t;
}

template <unsigned W> NEON_INLINE chunks<W> load_each(const uint8_t *src, const unsigned *offset) {
    chunks<W> t;
    for (unsigned i = 0; i < W; ++i)
        t.val[i] = vld1q_u8(src + offset[i]);
    return t;
}

/* A table of W source chunks looked up with one control: TBL reads up to four registers on
 * aarch64; 32-bit ARM's VTBL reads up to four 8-byte registers, so beyond two chunks VTBX
 * (which keeps the lanes whose index is out of range) adds the rest with the control moved
 * down by 32. */
template <unsigned W> struct table_lookup {
    uint8x16_t control;
#ifndef __aarch64__
    uint8x16_t control_high; /* control - 32, for chunks 2 and 3 */
#endif
    void init(const uint8_t *bytes) {
        control = vld1q_u8(bytes);
#ifndef __aarch64__
        control_high = vsubq_u8(control, vdupq_n_u8(32));
#endif
    }
    NEON_INLINE uint8x16_t operator()(const chunks<W> &t) const {
#ifdef __aarch64__
        if constexpr (W == 1)
            return vqtbl1q_u8(t.val[0], control);
        else if constexpr (W == 2)
            return vqtbl2q_u8(t, control);
        else if constexpr (W == 3)
            return vqtbl3q_u8(t, control);
        else
            return vqtbl4q_u8(t, control);
#else
        /* VTBL takes its table as adjacent 8-byte registers: a pair of chunks, as loaded into
         * adjacent 16-byte registers, is already that tuple, so it is taken as it lies (made
         * from the halves instead, GCC copies every half into place). */
        const uint8x16_t *v = t.val;
        const uint8x8_t control_low = vget_low_u8(control), control_upper = vget_high_u8(control);
        if constexpr (W == 1) {
            const uint8x8x2_t table = {{vget_low_u8(v[0]), vget_high_u8(v[0])}};
            return vcombine_u8(vtbl2_u8(table, control_low), vtbl2_u8(table, control_upper));
        } else {
            uint8x8x4_t first;
            __builtin_memcpy(&first, v, sizeof(first));
            uint8x8_t low = vtbl4_u8(first, control_low), upper = vtbl4_u8(first, control_upper);
            if constexpr (W == 3) {
                const uint8x8x2_t rest = {{vget_low_u8(v[2]), vget_high_u8(v[2])}};
                low = vtbx2_u8(low, rest, vget_low_u8(control_high));
                upper = vtbx2_u8(upper, rest, vget_high_u8(control_high));
            } else if constexpr (W == 4) {
                uint8x8x4_t rest;
                __builtin_memcpy(&rest, v + 2, sizeof(rest));
                low = vtbx4_u8(low, rest, vget_low_u8(control_high));
                upper = vtbx4_u8(upper, rest, vget_high_u8(control_high));
            }
            return vcombine_u8(low, upper);
        }
#endif
    }
};

/* N output vectors per block, each one lookup in a table of W chunks, every control and
 * offset in registers. */
template <unsigned N, unsigned W, bool Adjacent, typename Scaler>
void gather_tables(const uint8_t *src, uint8_t *dst, size_t blocks, const shuffle_plan &shuffle) {
    table_lookup<W> lookup[N];
    unsigned offset[N][W];
    Scaler scale[N];
    for (unsigned o = 0; o < N; ++o) {
        lookup[o].init(shuffle.table_control[o]);
        for (unsigned t = 0; t < W; ++t)
            offset[o][t] = shuffle.chunk_bytes * shuffle.table_chunk[o][t];
        scale[o].init(shuffle, o);
    }
    const size_t step = shuffle.src_block_bytes;
    for (const uint8_t *end = src + blocks * step; src != end; src += step, dst += 16 * N)
        for (unsigned o = 0; o < N; ++o) {
            const chunks<W> table =
                Adjacent ? load_adjacent<W>(src + offset[o][0]) : load_each<W>(src, offset[o]);
            vst1q_u8(dst + 16 * o, scale[o](lookup[o](table)));
        }
}

using gather_kernel = void (*)(const uint8_t *, uint8_t *, size_t, const shuffle_plan &);

/* Calls fill.operator()<N, W>() for every kernel shape: N output vectors (1..8) of lookups in
 * W chunks or words (1..4). */
template <unsigned N = 1, unsigned W = 1, typename Fill>
constexpr void for_each_shape(Fill &&fill) {
    fill.template operator()<N, W>();
    if constexpr (W < 4)
        for_each_shape<N, W + 1>(fill);
    else if constexpr (N < max_out_vectors)
        for_each_shape<N + 1, 1>(fill);
}

#ifndef __aarch64__
/* W 8-byte words from any address, as the adjacent registers VTBL takes (two 16-byte loads
 * land in adjacent registers and are the tuple as they lie). */
template <unsigned W> struct words_of;
template <> struct words_of<1> { using type = uint8x8_t; };
template <> struct words_of<2> { using type = uint8x8x2_t; };
template <> struct words_of<3> { using type = uint8x8x3_t; };
template <> struct words_of<4> { using type = uint8x8x4_t; };

template <unsigned W> NEON_INLINE uint8x8_t lookup_half(const uint8_t *at, uint8x8_t control) {
    typename words_of<W>::type table;
    if constexpr (W == 1) {
        return vtbl1_u8(vld1_u8(at), control);
    } else if constexpr (W == 2) {
        const uint8x16_t v = vld1q_u8(at);
        __builtin_memcpy(&table, &v, sizeof(table));
        return vtbl2_u8(table, control);
    } else if constexpr (W == 3) {
        const uint8x16_t v = vld1q_u8(at);
        table.val[0] = vget_low_u8(v), table.val[1] = vget_high_u8(v);
        table.val[2] = vld1_u8(at + 16);
        return vtbl3_u8(table, control);
    } else {
        const uint8x16x2_t v = {{vld1q_u8(at), vld1q_u8(at + 16)}};
        __builtin_memcpy(&table, &v, sizeof(table));
        return vtbl4_u8(table, control);
    }
}

/* N output vectors per block, each half one VTBL over the W words it reads. */
template <unsigned N, unsigned W, typename Scaler>
void gather_halves(const uint8_t *src, uint8_t *dst, size_t blocks, const shuffle_plan &shuffle) {
    uint8x8_t control[N][2];
    unsigned start[N][2];
    Scaler scale[N];
    for (unsigned o = 0; o < N; ++o) {
        for (unsigned h = 0; h < 2; ++h) {
            control[o][h] = vld1_u8(shuffle.half_control[o][h]);
            start[o][h] = shuffle.half_start[o][h];
        }
        scale[o].init(shuffle, o);
    }
    const size_t step = shuffle.src_block_bytes;
    for (const uint8_t *end = src + blocks * step; src != end; src += step, dst += 16 * N)
        for (unsigned o = 0; o < N; ++o) {
            const uint8x8_t low = lookup_half<W>(src + start[o][0], control[o][0]);
            const uint8x8_t high = lookup_half<W>(src + start[o][1], control[o][1]);
            vst1q_u8(dst + 16 * o, scale[o](vcombine_u8(low, high)));
        }
}

/* The half kernels by [N][W]. */
template <typename Scaler> struct half_kernels {
    gather_kernel kernel[max_out_vectors + 1][5] = {};
    constexpr half_kernels() {
        for_each_shape(
            [this]<unsigned N, unsigned W>() { kernel[N][W] = gather_halves<N, W, Scaler>; });
    }
};
#endif

/* The table kernels by [N][W][adjacent]. */
template <typename Scaler> struct table_kernels {
    gather_kernel kernel[max_out_vectors + 1][5][2] = {};
    constexpr table_kernels() {
        for_each_shape([this]<unsigned N, unsigned W>() {
            kernel[N][W][0] = gather_tables<N, W, false, Scaler>;
            kernel[N][W][1] = gather_tables<N, W, true, Scaler>;
        });
    }
};

template <typename Scaler>
void run(const uint8_t *src, uint8_t *dst, size_t blocks, const shuffle_plan &shuffle) {
#ifndef __aarch64__
    /* 32-bit ARM: VTBL writes 8 bytes, so each half may look up only the words it reads,
     * which takes fewer instructions than a lookup in whole chunks when a vector gathers from
     * several chunks (counted per vector: loads, then lookups). */
    static constexpr half_kernels<Scaler> halves;
    const unsigned whole = shuffle.table_width, half = shuffle.half_width;
    const unsigned whole_cost = whole == 0 ? ~0u : whole + (whole <= 2 ? 2 : 4);
    if (half != 0 && shuffle.out_vectors <= max_out_vectors &&
        2 * ((half + 1) / 2 + 1) < whole_cost) {
        halves.kernel[shuffle.out_vectors][shuffle.half_width](src, dst, blocks, shuffle);
        return;
    }
#endif
    static constexpr table_kernels<Scaler> tables;
    const gather_kernel kernel =
        shuffle.table_width != 0 && shuffle.out_vectors <= max_out_vectors
            ? tables.kernel[shuffle.out_vectors][shuffle.table_width][shuffle.table_consecutive]
            : gather_any<Scaler>;
    kernel(src, dst, blocks, shuffle);
}

} // namespace

void route_blocks_neon(const shuffle_plan &shuffle, scaling scale, const uint8_t *src, uint8_t *dst,
                       size_t blocks) {
    src += shuffle.src_origin;
    switch (scale) {
    case scaling::none:
        run<no_scaler>(src, dst, blocks, shuffle);
        break;
    case scaling::s16:
        run<s16_scaler>(src, dst, blocks, shuffle);
        break;
    case scaling::s32:
        run<s32_scaler>(src, dst, blocks, shuffle);
        break;
    }
}

} // namespace mux

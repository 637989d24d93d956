/* The ARM kernels: the shuffle plan carried out with NEON's table lookups (TBL on aarch64, two
 * VTBL on 8-byte halves on 32-bit ARM), the scaling with widening multiplies and saturating
 * narrows. On 32-bit ARM this file alone is built with NEON enabled and is called only when
 * the CPU reports it; everything in it has internal linkage, so no NEON copy of a shared inline
 * function can be what the rest of the module calls. */
#include <arm_neon.h>

#include "route_plan.h"

namespace mux {

namespace {

/* 16 source bytes through one control: a control byte of 16 or more (0x80) clears its lane. */
inline uint8x16_t shuffle16(uint8x16_t table, uint8x16_t control) {
#ifdef __aarch64__
    return vqtbl1q_u8(table, control);
#else
    const uint8x8x2_t halves = {{vget_low_u8(table), vget_high_u8(table)}};
    return vcombine_u8(vtbl2_u8(halves, vget_low_u8(control)),
                       vtbl2_u8(halves, vget_high_u8(control)));
#endif
}

/* floor(x * f / 65536) for signed 16-bit f: the high halves of the 32-bit products. */
inline int16x8_t mulhi_s16(int16x8_t x, int16x8_t f) {
    const int32x4_t lo = vmull_s16(vget_low_s16(x), vget_low_s16(f));
#ifdef __aarch64__
    const int32x4_t hi = vmull_high_s16(x, f);
    return vuzp2q_s16(vreinterpretq_s16_s32(lo), vreinterpretq_s16_s32(hi));
#else
    const int32x4_t hi = vmull_s16(vget_high_s16(x), vget_high_s16(f));
    return vcombine_s16(vshrn_n_s32(lo, 16), vshrn_n_s32(hi, 16));
#endif
}

/* Eight S16 samples scaled exactly as scale_s16 does. The fraction F is held as a signed
 * 16-bit value: for F of 32768 and above, x * F = x * (F - 65536) + 65536 * x, so the high
 * product needs x added back. An integer half I of 0 or 1 is finished with a saturating add;
 * beyond that the sum is formed in 32 bits and narrowed with saturation. */
struct s16_scaler {
    int16x8_t fraction, fraction_fix, integer, integer_is_one;
    bool wide, below_unity;
    void init(const shuffle_plan &shuffle, unsigned o) {
        fraction = vld1q_s16(shuffle.fraction[o]);
        fraction_fix = vld1q_s16(shuffle.fraction_fix[o]);
        integer = vld1q_s16(shuffle.integer[o]);
        integer_is_one = vreinterpretq_s16_u16(vceqq_s16(integer, vdupq_n_s16(1)));
        wide = shuffle.wide_integer[o];
        below_unity = true;
        for (unsigned j = 0; j < 8; ++j)
            below_unity &= shuffle.integer[o][j] == 0;
    }
    uint8x16_t operator()(uint8x16_t raw) const {
        const int16x8_t x = vreinterpretq_s16_u8(raw);
        const int16x8_t p = vaddq_s16(mulhi_s16(x, fraction), vandq_s16(x, fraction_fix));
        if (below_unity) /* every I is 0: nothing can saturate */
            return vreinterpretq_u8_s16(p);
        if (!wide) /* I is 0 or 1: x * I is x or 0 */
            return vreinterpretq_u8_s16(vqaddq_s16(vandq_s16(x, integer_is_one), p));
        const int32x4_t lo =
            vmlal_s16(vmovl_s16(vget_low_s16(p)), vget_low_s16(x), vget_low_s16(integer));
        const int32x4_t hi =
            vmlal_s16(vmovl_s16(vget_high_s16(p)), vget_high_s16(x), vget_high_s16(integer));
        return vreinterpretq_u8_s16(vcombine_s16(vqmovn_s32(lo), vqmovn_s32(hi)));
    }
};

/* Four S32 samples: the exact 64-bit products, shifted down by 16 (rounding towards minus
 * infinity, as the scalar shift does) and narrowed with saturation in one instruction. The
 * multipliers of the gain table (up to +90 dB) fit a signed 32-bit lane. */
struct s32_scaler {
    int32x4_t multiplier;
    void init(const shuffle_plan &shuffle, unsigned o) {
        int32_t m[4];
        for (unsigned j = 0; j < 4; ++j)
            m[j] = static_cast<int32_t>(shuffle.multiplier[o][j]);
        multiplier = vld1q_s32(m);
    }
    uint8x16_t operator()(uint8x16_t raw) const {
        const int32x4_t x = vreinterpretq_s32_u8(raw);
        const int64x2_t lo = vmull_s32(vget_low_s32(x), vget_low_s32(multiplier));
#ifdef __aarch64__
        const int64x2_t hi = vmull_high_s32(x, multiplier);
        return vreinterpretq_u8_s32(vqshrn_high_n_s64(vqshrn_n_s64(lo, 16), hi, 16));
#else
        const int64x2_t hi = vmull_s32(vget_high_s32(x), vget_high_s32(multiplier));
        return vreinterpretq_u8_s32(vcombine_s32(vqshrn_n_s64(lo, 16), vqshrn_n_s64(hi, 16)));
#endif
    }
};

struct no_scaler {
    void init(const shuffle_plan &, unsigned) {}
    uint8x16_t operator()(uint8x16_t x) const { return x; }
};

/* Any plan, block by block: the pairs of each output vector are contiguous in the plan. */
template <typename Scaler>
void gather_any(const uint8_t *src, uint8_t *dst, size_t blocks, const shuffle_plan &shuffle) {
    unsigned first_pair[max_out_vectors + 1] = {};
    for (unsigned k = 0; k < shuffle.n_pairs; ++k)
        first_pair[shuffle.pair_out[k] + 1] = k + 1;
    Scaler scale[max_out_vectors];
    for (unsigned o = 0; o < shuffle.out_vectors; ++o)
        scale[o].init(shuffle, o);
    for (size_t b = 0; b < blocks; ++b, src += shuffle.src_block_bytes)
        for (unsigned o = 0; o < shuffle.out_vectors; ++o, dst += 16) {
            uint8x16_t acc = vdupq_n_u8(0);
            for (unsigned k = first_pair[o]; k < first_pair[o + 1]; ++k)
                acc = vorrq_u8(acc, shuffle16(vld1q_u8(src + 16 * shuffle.pair_chunk[k]),
                                              vld1q_u8(shuffle.control[k])));
            vst1q_u8(dst, scale[o](acc));
        }
}

/* Small plans (N output vectors of D pairs each) with every control and offset in registers
 * and the loops unrolled completely. */
template <unsigned N, unsigned D, typename Scaler>
void gather_fixed(const uint8_t *src, uint8_t *dst, size_t blocks, const shuffle_plan &shuffle) {
    uint8x16_t control[N * D];
    unsigned chunk[N * D];
    Scaler scale[N];
    for (unsigned k = 0; k < N * D; ++k) {
        const unsigned pair = shuffle.uniform_pair[k];
        control[k] = vld1q_u8(shuffle.control[pair]);
        chunk[k] = 16u * shuffle.pair_chunk[pair];
    }
    for (unsigned o = 0; o < N; ++o)
        scale[o].init(shuffle, o);
    for (size_t b = 0; b < blocks; ++b, src += shuffle.src_block_bytes, dst += 16 * N)
        for (unsigned o = 0; o < N; ++o) {
            uint8x16_t acc = shuffle16(vld1q_u8(src + chunk[o * D]), control[o * D]);
            for (unsigned q = 1; q < D; ++q)
                acc =
                    vorrq_u8(acc, shuffle16(vld1q_u8(src + chunk[o * D + q]), control[o * D + q]));
            vst1q_u8(dst + 16 * o, scale[o](acc));
        }
}

using gather_kernel = void (*)(const uint8_t *, uint8_t *, size_t, const shuffle_plan &);
/* aarch64 has 32 vector registers, 32-bit ARM 16: the controls of up to this many pairs stay
 * in them beside the scaling constants. */
#ifdef __aarch64__
constexpr unsigned max_fixed = 16;
#else
constexpr unsigned max_fixed = 8;
#endif

/* The fixed kernels by [N][D], for N * D <= max_fixed. */
template <typename Scaler> struct fixed_table {
    gather_kernel kernel[max_out_vectors + 1][max_fixed + 1] = {};

    template <unsigned N, unsigned D = 1> constexpr void fill_row() {
        if constexpr (N * D <= max_fixed) {
            kernel[N][D] = gather_fixed<N, D, Scaler>;
            fill_row<N, D + 1>();
        }
    }
    template <unsigned N = 1> constexpr void fill() {
        fill_row<N>();
        if constexpr (N < max_out_vectors)
            fill<N + 1>();
    }
    constexpr fixed_table() { fill(); }
};

template <typename Scaler>
void run(const uint8_t *src, uint8_t *dst, size_t blocks, const shuffle_plan &shuffle) {
    static constexpr fixed_table<Scaler> table;
    gather_kernel kernel = gather_any<Scaler>;
    if (shuffle.depth != 0 && shuffle.depth <= max_fixed &&
        shuffle.depth * shuffle.out_vectors <= max_fixed)
        kernel = table.kernel[shuffle.out_vectors][shuffle.depth];
    kernel(src, dst, blocks, shuffle);
}

} // namespace

void route_blocks_neon(const shuffle_plan &shuffle, scaling scale, const uint8_t *src, uint8_t *dst,
                       size_t blocks) {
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

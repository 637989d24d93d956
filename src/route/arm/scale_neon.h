// SPDX-License-Identifier: LGPL-2.1-or-later
/* The ARM scalers: exact Q16.16 scaling of 16-byte vectors, as scale_s16 and scale_s32 do it,
 * with widening multiplies and saturating narrows. Included only by the NEON files, and
 * everything here has internal linkage, so that no NEON copy can be what the rest of the
 * module calls. */
#ifndef SCALE_NEON_H
#define SCALE_NEON_H

#include <arm_neon.h>

#include "route_plan.h"

/* The lookups and scalers are the loop bodies of the kernels: GCC's 32-bit ARM inliner would
 * otherwise leave some as calls, with the tables passed through the stack. */
#define NEON_INLINE inline __attribute__((always_inline))

namespace mux {

namespace {

/* floor(x * f / 65536) for signed 16-bit f: the high halves of the 32-bit products. */
NEON_INLINE int16x8_t mulhi_s16(int16x8_t x, int16x8_t f) {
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
    void init(const vector_scaling &s) {
        fraction = vld1q_s16(s.fraction);
        fraction_fix = vld1q_s16(s.fraction_fix);
        integer = vld1q_s16(s.integer);
        integer_is_one = vreinterpretq_s16_u16(vceqq_s16(integer, vdupq_n_s16(1)));
        wide = s.wide_integer;
        below_unity = true;
        for (unsigned j = 0; j < 8; ++j)
            below_unity &= s.integer[j] == 0;
    }
    void init(const shuffle_plan &shuffle, unsigned o) { init(shuffle.scaling[o]); }
    NEON_INLINE uint8x16_t operator()(uint8x16_t raw) const {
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
    void init(const vector_scaling &s) {
        int32_t m[4];
        for (unsigned j = 0; j < 4; ++j)
            m[j] = static_cast<int32_t>(s.multiplier[j]);
        multiplier = vld1q_s32(m);
    }
    void init(const shuffle_plan &shuffle, unsigned o) { init(shuffle.scaling[o]); }
    NEON_INLINE uint8x16_t operator()(uint8x16_t raw) const {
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
    void init(const vector_scaling &) {}
    void init(const shuffle_plan &, unsigned) {}
    NEON_INLINE uint8x16_t operator()(uint8x16_t x) const { return x; }
};

} // namespace

} // namespace mux

#endif

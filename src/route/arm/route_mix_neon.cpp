// SPDX-License-Identifier: LGPL-2.1-or-later
/* The ARM mix kernel: four frames of one mixed output at a time, each term's samples loaded
 * lane by lane and summed exactly in registers. This file alone is built with NEON's flags on
 * armhf, everything in it with internal linkage but the entry point. */
#include <arm_neon.h>

#include "route_mix.h"

namespace mux {

namespace {

/* x * c = x * high * 65536 + x * low, as the x86 kernel sums it: the highs' products whole,
 * each low product split at bit 16. */
template <unsigned Stride> void mix_s16(const mix_run &run, const mix_out &out, size_t frames) {
    int16_t *dst = reinterpret_cast<int16_t *>(out.frames);
    const ptrdiff_t step = run.step, block_step = 4 * step;
    const uint8_t *block = run.src;
    const int32x4_t low_bits = vdupq_n_s32(0xFFFF);
    for (size_t f = 0; f < frames; f += 4, block += block_step) {
        int32x4_t highs = vdupq_n_s32(0), lows = highs, carries = highs;
        for (unsigned t = 0; t < run.n_terms; ++t) {
            const uint8_t *p = block + run.offset[t];
            int16x4_t x16 = vdup_n_s16(0);
            x16 = vld1_lane_s16(reinterpret_cast<const int16_t *>(p), x16, 0);
            x16 = vld1_lane_s16(reinterpret_cast<const int16_t *>(p + step), x16, 1);
            x16 = vld1_lane_s16(reinterpret_cast<const int16_t *>(p + 2 * step), x16, 2);
            x16 = vld1_lane_s16(reinterpret_cast<const int16_t *>(p + 3 * step), x16, 3);
            const int32x4_t x = vmovl_s16(x16);
            highs = vmlaq_n_s32(highs, x, run.high[t]);
            const int32x4_t product = vmulq_n_s32(x, run.low[t]);
            lows = vsraq_n_s32(lows, product, 16);
            carries = vaddq_s32(carries, vandq_s32(product, low_bits));
        }
        const int32x4_t y =
            vaddq_s32(vaddq_s32(highs, lows),
                      vreinterpretq_s32_u32(vshrq_n_u32(vreinterpretq_u32_s32(carries), 16)));
        if constexpr (Stride == 1) {
            vst1_s16(dst + f, vqmovn_s32(y));
        } else {
            int16x4x2_t pair = vld2_s16(dst + 2 * f);
            pair.val[out.position] = vqmovn_s32(y);
            vst2_s16(dst + 2 * f, pair);
        }
    }
}

/* 64-bit products summed, then floor(sum / 65536) saturated to 32 bits in one narrowing
 * shift. */
template <unsigned Stride> void mix_s32(const mix_run &run, const mix_out &out, size_t frames) {
    int32_t *dst = reinterpret_cast<int32_t *>(out.frames);
    const ptrdiff_t step = run.step, block_step = 4 * step;
    const uint8_t *block = run.src;
    for (size_t f = 0; f < frames; f += 4, block += block_step) {
        int64x2_t low_half = vdupq_n_s64(0), high_half = low_half;
        for (unsigned t = 0; t < run.n_terms; ++t) {
            const uint8_t *p = block + run.offset[t];
            int32x4_t x = vdupq_n_s32(0);
            x = vld1q_lane_s32(reinterpret_cast<const int32_t *>(p), x, 0);
            x = vld1q_lane_s32(reinterpret_cast<const int32_t *>(p + step), x, 1);
            x = vld1q_lane_s32(reinterpret_cast<const int32_t *>(p + 2 * step), x, 2);
            x = vld1q_lane_s32(reinterpret_cast<const int32_t *>(p + 3 * step), x, 3);
            const int32x2_t c = vdup_n_s32(run.coefficient[t]);
            low_half = vmlal_s32(low_half, vget_low_s32(x), c);
            high_half = vmlal_s32(high_half, vget_high_s32(x), c);
        }
        const int32x4_t y = vcombine_s32(vqshrn_n_s64(low_half, 16), vqshrn_n_s64(high_half, 16));
        if constexpr (Stride == 1) {
            vst1q_s32(dst + f, y);
        } else {
            int32x4x2_t pair = vld2q_s32(dst + 2 * f);
            pair.val[out.position] = y;
            vst2q_s32(dst + 2 * f, pair);
        }
    }
}

} // namespace

void mix_run_neon(const mix_run &run, unsigned sample_bytes, const mix_out &out, size_t frames) {
    if (sample_bytes == 2)
        (out.stride == 1 ? mix_s16<1> : mix_s16<2>)(run, out, frames);
    else
        (out.stride == 1 ? mix_s32<1> : mix_s32<2>)(run, out, frames);
}

} // namespace mux

// SPDX-License-Identifier: LGPL-2.1-or-later
/* The ARM blends: widening multiply-accumulates of each sample with its weight halves and
 * rests (S16) or its weight (S32), narrowed with saturation. Frames of a multiple of a
 * vector's lanes a frame at a time with the frame's weights in every lane; frames of 1 or 2
 * lanes (4 for S16) a vector of frames at a time. On 32-bit ARM this file alone is built with
 * NEON enabled, and everything in it has internal linkage. */
#include <arm_neon.h>

#include "crossfade_blend.h"

#define NEON_INLINE inline __attribute__((always_inline))

namespace mux {

namespace {

/* Four S16 samples: floor((2 * (o*ho + n*hn) + (o*ro + n*rn)) / 65536), exactly, as
 * (first + (second >> 1)) >> 15 narrowed with saturation. */
NEON_INLINE int16x4_t blend4(int16x4_t o, int16x4_t n, int16x4_t ho, int16x4_t hn, int16x4_t ro,
                             int16x4_t rn) {
    const int32x4_t first = vmlal_s16(vmull_s16(o, ho), n, hn);
    const int32x4_t second = vmlal_s16(vmull_s16(o, ro), n, rn);
    return vqshrn_n_s32(vsraq_n_s32(first, second, 1), 15);
}

/* The packed (old | new << 16) weights of four samples, taken apart. */
NEON_INLINE void unpack(int32x4_t packed, int16x4_t &old_part, int16x4_t &new_part) {
    const int16x4x2_t parts = vuzp_s16(vget_low_s16(vreinterpretq_s16_s32(packed)),
                                       vget_high_s16(vreinterpretq_s16_s32(packed)));
    old_part = parts.val[0];
    new_part = parts.val[1];
}

/* Each of the four samples' packed weights, for frames of `Lanes` samples from frame w. */
template <unsigned Lanes> NEON_INLINE int32x4_t spread(const int32_t *w) {
    if constexpr (Lanes == 1)
        return vld1q_s32(w);
    else if constexpr (Lanes == 2)
        return vcombine_s32(vdup_n_s32(w[0]), vdup_n_s32(w[1]));
    else
        return vdupq_n_s32(w[0]);
}

template <unsigned Lanes>
size_t blend_s16_spread(const blend_weights &w, const uint8_t *old, uint8_t *dst, size_t frames) {
    constexpr unsigned per_vector = 4 / Lanes;
    const size_t done = frames / per_vector * per_vector;
    for (size_t f = 0; f < done; f += per_vector, old += 8, dst += 8) {
        int16x4_t ho, hn, ro, rn;
        unpack(spread<Lanes>(w.halves + f), ho, hn);
        unpack(spread<Lanes>(w.rests + f), ro, rn);
        const int16x4_t o = vld1_s16(reinterpret_cast<const int16_t *>(old));
        const int16x4_t n = vld1_s16(reinterpret_cast<const int16_t *>(dst));
        vst1_s16(reinterpret_cast<int16_t *>(dst), blend4(o, n, ho, hn, ro, rn));
    }
    return done;
}

size_t blend_s16_frames(unsigned lanes, const blend_weights &w, const uint8_t *old, uint8_t *dst,
                        size_t frames) {
    const size_t bytes = 2 * lanes;
    for (size_t f = 0; f < frames; ++f, old += bytes, dst += bytes) {
        int16x4_t ho, hn, ro, rn;
        unpack(vdupq_n_s32(w.halves[f]), ho, hn);
        unpack(vdupq_n_s32(w.rests[f]), ro, rn);
        for (size_t at = 0; at < bytes; at += 8) {
            const int16x4_t o = vld1_s16(reinterpret_cast<const int16_t *>(old + at));
            const int16x4_t n = vld1_s16(reinterpret_cast<const int16_t *>(dst + at));
            vst1_s16(reinterpret_cast<int16_t *>(dst + at), blend4(o, n, ho, hn, ro, rn));
        }
    }
    return frames;
}

/* Two S32 samples: the exact 64-bit sums shifted down by 16 and narrowed with saturation. */
NEON_INLINE int32x2_t blend2(int32x2_t o, int32x2_t n, int32x2_t wo, int32x2_t wn) {
    return vqshrn_n_s64(vmlal_s32(vmull_s32(o, wo), n, wn), 16);
}

size_t blend_s32(unsigned lanes, const blend_weights &w, const uint8_t *old, uint8_t *dst,
                 size_t frames) {
    const auto in = [](const uint8_t *p) { return reinterpret_cast<const int32_t *>(p); };
    const auto out = [](uint8_t *p) { return reinterpret_cast<int32_t *>(p); };
    if (lanes % 2 == 0) {
        const size_t bytes = 4 * lanes;
        for (size_t f = 0; f < frames; ++f, old += bytes, dst += bytes) {
            const int32x2_t wo = vdup_n_s32(w.old_weight[f]), wn = vdup_n_s32(w.new_weight[f]);
            for (size_t at = 0; at < bytes; at += 8)
                vst1_s32(out(dst + at),
                         blend2(vld1_s32(in(old + at)), vld1_s32(in(dst + at)), wo, wn));
        }
        return frames;
    }
    if (lanes != 1)
        return 0;
    const size_t done = frames / 2 * 2;
    for (size_t f = 0; f < done; f += 2, old += 8, dst += 8)
        vst1_s32(out(dst), blend2(vld1_s32(in(old)), vld1_s32(in(dst)), vld1_s32(w.old_weight + f),
                                  vld1_s32(w.new_weight + f)));
    return done;
}

} // namespace

size_t blend_neon(unsigned sample_bytes, bool, unsigned lanes, const blend_weights &weights,
                  const uint8_t *old, uint8_t *dst, size_t frames) {
    if (sample_bytes == 4)
        return blend_s32(lanes, weights, old, dst, frames);
    if (lanes % 4 == 0)
        return blend_s16_frames(lanes, weights, old, dst, frames);
    if (lanes == 1)
        return blend_s16_spread<1>(weights, old, dst, frames);
    if (lanes == 2)
        return blend_s16_spread<2>(weights, old, dst, frames);
    return 0;
}

} // namespace mux

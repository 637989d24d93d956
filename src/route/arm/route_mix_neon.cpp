// SPDX-License-Identifier: LGPL-2.1-or-later
/* The ARM mix kernels, four frames of one mixed output at a time, summed exactly in registers:
 * terms within one interleaved frame as a dot product over the frame's loads (arm64), any
 * other terms loaded lane by lane. This file alone is built with NEON's flags on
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

/* Where four results go: a row (`Stride` 1), or the first (2) or the second (3) channel of
 * four stereo frames, the other channel kept. */
template <unsigned Stride> struct store4 {
    uint8_t *at;
    explicit store4(const mix_out &out) : at(out.frames) {}
    void operator()(size_t f, int16x4_t y) const {
        int16_t *dst = reinterpret_cast<int16_t *>(at);
        if constexpr (Stride == 1) {
            vst1_s16(dst + f, y);
        } else {
            int16x4x2_t pair = vld2_s16(dst + 2 * f);
            pair.val[Stride - 2] = y;
            vst2_s16(dst + 2 * f, pair);
        }
    }
    void operator()(size_t f, int32x4_t y) const {
        int32_t *dst = reinterpret_cast<int32_t *>(at);
        if constexpr (Stride == 1) {
            vst1q_s32(dst + f, y);
        } else {
            int32x4x2_t pair = vld2q_s32(dst + 2 * f);
            pair.val[Stride - 2] = y;
            vst2q_s32(dst + 2 * f, pair);
        }
    }
};

/* The arm64 forms of widening and pairwise operations, built from halves on 32-bit ARM,
 * whose NEON has only the 64-bit ones. */
namespace arm {
#ifdef __aarch64__
inline int32x4_t mull_high_s16(int16x8_t a, int16x8_t b) {
    return vmull_high_s16(a, b);
}
inline int64x2_t mull_high_s32(int32x4_t a, int32x4_t b) {
    return vmull_high_s32(a, b);
}
inline int32x4_t paddq_s32(int32x4_t a, int32x4_t b) {
    return vpaddq_s32(a, b);
}
inline int64x2_t paddq_s64(int64x2_t a, int64x2_t b) {
    return vpaddq_s64(a, b);
}
inline int64x2_t mlal_high_s32(int64x2_t acc, int32x4_t a, int32x4_t b) {
    return vmlal_high_s32(acc, a, b);
}
inline int32x4_t mull_high_n_s16(int16x8_t a, int16_t b) {
    return vmull_high_n_s16(a, b);
}
inline int32x4_t mlal_high_n_s16(int32x4_t acc, int16x8_t a, int16_t b) {
    return vmlal_high_n_s16(acc, a, b);
}
inline int64x2_t mull_high_n_s32(int32x4_t a, int32_t b) {
    return vmull_high_n_s32(a, b);
}
inline int64x2_t mlal_high_n_s32(int64x2_t acc, int32x4_t a, int32_t b) {
    return vmlal_high_n_s32(acc, a, b);
}
#else
inline int32x4_t mull_high_s16(int16x8_t a, int16x8_t b) {
    return vmull_s16(vget_high_s16(a), vget_high_s16(b));
}
inline int64x2_t mull_high_s32(int32x4_t a, int32x4_t b) {
    return vmull_s32(vget_high_s32(a), vget_high_s32(b));
}
inline int32x4_t paddq_s32(int32x4_t a, int32x4_t b) {
    return vcombine_s32(vpadd_s32(vget_low_s32(a), vget_high_s32(a)),
                        vpadd_s32(vget_low_s32(b), vget_high_s32(b)));
}
/* One 128-bit add of the halves rearranged: g++ does 64-bit adds of single lanes
 * (int64x1_t) in core registers, through the stack. */
inline int64x2_t paddq_s64(int64x2_t a, int64x2_t b) {
    return vaddq_s64(vcombine_s64(vget_low_s64(a), vget_low_s64(b)),
                     vcombine_s64(vget_high_s64(a), vget_high_s64(b)));
}
inline int64x2_t mlal_high_s32(int64x2_t acc, int32x4_t a, int32x4_t b) {
    return vmlal_s32(acc, vget_high_s32(a), vget_high_s32(b));
}
inline int32x4_t mull_high_n_s16(int16x8_t a, int16_t b) {
    return vmull_n_s16(vget_high_s16(a), b);
}
inline int32x4_t mlal_high_n_s16(int32x4_t acc, int16x8_t a, int16_t b) {
    return vmlal_n_s16(acc, vget_high_s16(a), b);
}
inline int64x2_t mull_high_n_s32(int32x4_t a, int32_t b) {
    return vmull_n_s32(vget_high_s32(a), b);
}
inline int64x2_t mlal_high_n_s32(int64x2_t acc, int32x4_t a, int32_t b) {
    return vmlal_n_s32(acc, vget_high_s32(a), b);
}
#endif
} // namespace arm

/* The k-th 16-byte load of a frame group: from the window, or the windows of two frames in its
 * halves. */
template <bool Halves> inline uint8x16_t load_at(const uint8_t *group, unsigned k, ptrdiff_t step) {
    if constexpr (Halves) {
#ifdef __aarch64__
        const uint64x2_t first =
            vcombine_u64(vld1_u64(reinterpret_cast<const uint64_t *>(group)), vdup_n_u64(0));
        return vreinterpretq_u8_u64(
            vld1q_lane_u64(reinterpret_cast<const uint64_t *>(group + step), first, 1));
#else
        /* Byte loads: a 64-bit one may become a VFP load, which needs word alignment. */
        return vcombine_u8(vld1_u8(group), vld1_u8(group + step));
#endif
    } else {
        return vld1q_u8(group + 16 * k);
    }
}

/* The frames' sums of four frames from 4 / P vectors of P frames each. */
template <unsigned P> inline int32x4_t frame_sums(const int32x4_t *v) {
    if constexpr (P == 4)
        return v[0];
    else if constexpr (P == 2)
        return arm::paddq_s32(v[0], v[1]);
    else
        return arm::paddq_s32(arm::paddq_s32(v[0], v[1]), arm::paddq_s32(v[2], v[3]));
}

/* As the x86 dot product: each pair of positions gets x * high + x' * high' and the floor of
 * its low pair's share, the low pair's remainders summed apart. */
template <unsigned P, unsigned K, unsigned Stride, bool Halves>
void dot_s16(const mix_dot &dot, const mix_out &out, size_t frames) {
    const store4<Stride> store(out);
    constexpr unsigned loads = 4 / P;
    int16x8_t high_c[K], low_c[K];
    for (unsigned k = 0; k < K; ++k) {
        high_c[k] = vld1q_s16(dot.high[k]);
        low_c[k] = vld1q_s16(dot.low[k]);
    }
    const int32x4_t low_bits = vdupq_n_s32(0xFFFF);
    const ptrdiff_t step = dot.step, load_step = P * step;
    const uint8_t *block = dot.src;
    for (size_t f = 0; f < frames; f += 4, block += 4 * step) {
        int32x4_t wholes[loads], remainders[loads];
        for (unsigned g = 0; g < loads; ++g) {
            int32x4_t whole = vdupq_n_s32(0), remainder = whole;
            for (unsigned k = 0; k < K; ++k) {
                const int16x8_t x =
                    vreinterpretq_s16_u8(load_at<Halves>(block + g * load_step, k, step));
                const int32x4_t high =
                    arm::paddq_s32(vmull_s16(vget_low_s16(x), vget_low_s16(high_c[k])),
                                   arm::mull_high_s16(x, high_c[k]));
                const int32x4_t low =
                    arm::paddq_s32(vmull_s16(vget_low_s16(x), vget_low_s16(low_c[k])),
                                   arm::mull_high_s16(x, low_c[k]));
                whole = vaddq_s32(whole, vsraq_n_s32(high, low, 16));
                remainder = vaddq_s32(remainder, vandq_s32(low, low_bits));
            }
            wholes[g] = whole;
            remainders[g] = remainder;
        }
        const int32x4_t carry = vreinterpretq_s32_u32(
            vshrq_n_u32(vreinterpretq_u32_s32(frame_sums<P>(remainders)), 16));
        store(f, vqmovn_s32(vaddq_s32(frame_sums<P>(wholes), carry)));
    }
}

/* 64-bit products summed per frame, two frames to a pair of lanes, then floor(sum / 65536)
 * saturated in one narrowing shift. */
template <unsigned P, unsigned K, unsigned Stride, bool Halves>
void dot_s32(const mix_dot &dot, const mix_out &out, size_t frames) {
    const store4<Stride> store(out);
    int32x4_t c[K];
    for (unsigned k = 0; k < K; ++k)
        c[k] = vld1q_s32(dot.even[k]);
    const ptrdiff_t step = dot.step, load_step = P * step;
    const uint8_t *block = dot.src;
    for (size_t f = 0; f < frames; f += 4, block += 4 * step) {
        int64x2_t pairs[2];
        for (unsigned h = 0; h < 2; ++h) {
            const uint8_t *group = block + 2 * h * step;
            if constexpr (P == 2) {
                const int32x4_t x = vreinterpretq_s32_u8(load_at<Halves>(group, 0, step));
                pairs[h] = arm::paddq_s64(vmull_s32(vget_low_s32(x), vget_low_s32(c[0])),
                                          arm::mull_high_s32(x, c[0]));
            } else {
                int64x2_t sums[2] = {vdupq_n_s64(0), vdupq_n_s64(0)};
                for (unsigned j = 0; j < 2; ++j)
                    for (unsigned k = 0; k < K; ++k) {
                        const int32x4_t x =
                            vreinterpretq_s32_u8(load_at<false>(group + j * load_step, k, step));
                        sums[j] = arm::mlal_high_s32(
                            vmlal_s32(sums[j], vget_low_s32(x), vget_low_s32(c[k])), x, c[k]);
                    }
                pairs[h] = arm::paddq_s64(sums[0], sums[1]);
            }
        }
        store(f, vcombine_s32(vqshrn_n_s64(pairs[0], 16), vqshrn_n_s64(pairs[1], 16)));
    }
}

/* Frames of two samples (a stereo slave), eight at a time: VLD2 parts their samples, each then
 * multiplied by its position's coefficient, as the dot product sums them. */
template <unsigned Stride> void pairs_s16(const mix_dot &dot, const mix_out &out, size_t frames) {
    const store4<Stride> store(out);
    const int16_t h0 = dot.high[0][0], h1 = dot.high[0][1];
    const int16_t l0 = dot.low[0][0], l1 = dot.low[0][1];
    const int16_t *block = reinterpret_cast<const int16_t *>(dot.src);
    for (size_t f = 0; f < frames; f += 8, block += 16) {
        const int16x8x2_t x = vld2q_s16(block);
        const int32x4_t high_a =
            vmlal_n_s16(vmull_n_s16(vget_low_s16(x.val[0]), h0), vget_low_s16(x.val[1]), h1);
        const int32x4_t high_b =
            arm::mlal_high_n_s16(arm::mull_high_n_s16(x.val[0], h0), x.val[1], h1);
        const int32x4_t low_a =
            vmlal_n_s16(vmull_n_s16(vget_low_s16(x.val[0]), l0), vget_low_s16(x.val[1]), l1);
        const int32x4_t low_b =
            arm::mlal_high_n_s16(arm::mull_high_n_s16(x.val[0], l0), x.val[1], l1);
        /* One pair per frame: its low sum fits 32 bits, and its floor is the carry. */
        const int32x4_t y_a = vsraq_n_s32(high_a, low_a, 16);
        const int32x4_t y_b = vsraq_n_s32(high_b, low_b, 16);
        store(f, vqmovn_s32(y_a));
        store(f + 4, vqmovn_s32(y_b));
    }
}

template <unsigned Stride> void pairs_s32(const mix_dot &dot, const mix_out &out, size_t frames) {
    const store4<Stride> store(out);
    const int32_t c0 = dot.even[0][0], c1 = dot.even[0][1];
    const int32_t *block = reinterpret_cast<const int32_t *>(dot.src);
    for (size_t f = 0; f < frames; f += 4, block += 8) {
        const int32x4x2_t x = vld2q_s32(block);
        const int64x2_t a =
            vmlal_n_s32(vmull_n_s32(vget_low_s32(x.val[0]), c0), vget_low_s32(x.val[1]), c1);
        const int64x2_t b = arm::mlal_high_n_s32(arm::mull_high_n_s32(x.val[0], c0), x.val[1], c1);
        store(f, vcombine_s32(vqshrn_n_s64(a, 16), vqshrn_n_s64(b, 16)));
    }
}

using dot_kernel = void (*)(const mix_dot &, const mix_out &, size_t);

template <unsigned P, unsigned Stride, bool Halves>
dot_kernel dot_for(unsigned sample_bytes, unsigned chunks) {
    if (sample_bytes == 2)
        return chunks == 1   ? dot_s16<P, 1, Stride, Halves>
               : chunks == 2 ? dot_s16<P, 2, Stride, Halves>
               : chunks == 3 ? dot_s16<P, 3, Stride, Halves>
                             : dot_s16<P, 4, Stride, Halves>;
    if constexpr (P == 4)
        return nullptr; /* frames of one 32-bit sample take no mix */
    else
        return chunks == 1   ? dot_s32<P, 1, Stride, Halves>
               : chunks == 2 ? dot_s32<P, 2, Stride, Halves>
               : chunks == 3 ? dot_s32<P, 3, Stride, Halves>
                             : dot_s32<P, 4, Stride, Halves>;
}

template <unsigned Stride> dot_kernel dot_for(const mix_dot &dot) {
    if (!dot.halves && dot.step == static_cast<int32_t>(2 * dot.sample_bytes))
        return dot.sample_bytes == 2 ? pairs_s16<Stride> : pairs_s32<Stride>;
    if (dot.halves)
        return dot_for<2, Stride, true>(dot.sample_bytes, 1);
    switch (dot.frames_per_load) {
    case 4:
        return dot_for<4, Stride, false>(dot.sample_bytes, 1);
    case 2:
        return dot_for<2, Stride, false>(dot.sample_bytes, 1);
    default:
        return dot_for<1, Stride, false>(dot.sample_bytes, dot.chunks);
    }
}

} // namespace

void mix_dot_neon(const mix_dot &dot, const mix_out &out, size_t frames) {
    const dot_kernel kernel = out.stride == 1     ? dot_for<1>(dot)
                              : out.position == 0 ? dot_for<2>(dot)
                                                  : dot_for<3>(dot);
    if (kernel != nullptr)
        kernel(dot, out, frames);
}

void mix_run_neon(const mix_run &run, unsigned sample_bytes, const mix_out &out, size_t frames) {
    if (sample_bytes == 2)
        (out.stride == 1 ? mix_s16<1> : mix_s16<2>)(run, out, frames);
    else
        (out.stride == 1 ? mix_s32<1> : mix_s32<2>)(run, out, frames);
}

} // namespace mux

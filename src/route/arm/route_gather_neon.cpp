// SPDX-License-Identifier: LGPL-2.1-or-later
/* The ARM kernel for a few channels read out of a wide slave's frames (a stereo pair or eight
 * channels out of 64 or 128) into interleaved frames: NEON has no gathers, and the byte
 * shuffles would load a 16-byte chunk for nearly every sample, so each sample is loaded into
 * its lane of the output vector from its own address. The blocks and indices are those of the
 * x86 gathers' plan. On 32-bit ARM this file alone is built with NEON enabled and is called
 * only when the CPU reports it; everything in it has internal linkage. */
#include <arm_neon.h>
#include <utility>

#include "route_plan.h"
#include "scale_neon.h"

namespace mux {

namespace {

/* Sample I of a 16-byte vector from block + offset[I]. */
template <typename S, unsigned... I>
NEON_INLINE uint8x16_t load_lanes(const S *block, const int32_t *offset,
                                  std::integer_sequence<unsigned, I...>) {
    if constexpr (sizeof(S) == 2) {
        uint16x8_t v = vdupq_n_u16(0);
        ((v = vld1q_lane_u16(reinterpret_cast<const uint16_t *>(block + offset[I]), v, I)), ...);
        return vreinterpretq_u8_u16(v);
    } else {
        uint32x4_t v = vdupq_n_u32(0);
        ((v = vld1q_lane_u32(reinterpret_cast<const uint32_t *>(block + offset[I]), v, I)), ...);
        return vreinterpretq_u8_u32(v);
    }
}

constexpr unsigned max_vectors = 2 * max_frame_gathers;

template <typename S, typename Scaler, bool Masked>
size_t gather_blocks(const frame_gather_plan &g, ptrdiff_t stride, const S *src, uint8_t *dst,
                     size_t blocks) {
    constexpr unsigned per_vector = 16 / sizeof(S);
    using lanes = std::make_integer_sequence<unsigned, per_vector>;
    const unsigned vectors = 2 * g.outputs;
    /* The plan's S16 indices point at the word that holds a sample in its high half; a lane
     * load takes the sample itself. */
    int32_t offset[max_vectors * per_vector];
    uint8x16_t mask[max_vectors];
    Scaler scale[max_vectors];
    for (unsigned v = 0; v < vectors; ++v) {
        uint8_t keep[16];
        for (unsigned i = 0; i < per_vector; ++i) {
            const unsigned j = v * per_vector + i;
            offset[j] = g.index[j / 8][j % 8] + (g.shift[j / 8][j % 8] >> 4);
            for (unsigned b = 0; b < sizeof(S); ++b)
                keep[i * sizeof(S) + b] = g.mask[j / 8][j % 8] != 0 ? 0xFF : 0;
        }
        mask[v] = vld1q_u8(keep);
        scale[v].init(g.scaling[v / 2][v % 2]);
    }
    const ptrdiff_t block_step = static_cast<ptrdiff_t>(g.block_frames) * stride;
    for (size_t b = 0; b < blocks; ++b, src += block_step)
        for (unsigned v = 0; v < vectors; ++v, dst += 16) {
            uint8x16_t x = load_lanes(src, offset + v * per_vector, lanes{});
            if constexpr (Masked)
                x = vandq_u8(x, mask[v]);
            vst1q_u8(dst, scale[v](x));
        }
    return blocks * g.block_frames;
}

bool has_silent_lanes(const frame_gather_plan &g) {
    const unsigned samples = g.outputs * 32 / g.sample_bytes;
    for (unsigned j = 0; j < samples; ++j)
        if (g.mask[j / 8][j % 8] == 0)
            return true;
    return false;
}

template <typename S, typename Scaler>
size_t gather_frames_as(const frame_gather_plan &g, ptrdiff_t stride, const uint8_t *src,
                        uint8_t *dst, size_t frames) {
    const S *from = reinterpret_cast<const S *>(src);
    const size_t blocks = frames / g.block_frames;
    return has_silent_lanes(g) ? gather_blocks<S, Scaler, true>(g, stride, from, dst, blocks)
                               : gather_blocks<S, Scaler, false>(g, stride, from, dst, blocks);
}

} // namespace

size_t gather_frames_neon(const frame_gather_plan &gathers, scaling scale, ptrdiff_t stride,
                          const uint8_t *src, uint8_t *dst, size_t frames) {
    switch (scale) {
    case scaling::s16:
        return gather_frames_as<int16_t, s16_scaler>(gathers, stride, src, dst, frames);
    case scaling::s32:
        return gather_frames_as<int32_t, s32_scaler>(gathers, stride, src, dst, frames);
    default:
        return gathers.sample_bytes == 2
                   ? gather_frames_as<int16_t, no_scaler>(gathers, stride, src, dst, frames)
                   : gather_frames_as<int32_t, no_scaler>(gathers, stride, src, dst, frames);
    }
}

} // namespace mux

// SPDX-License-Identifier: LGPL-2.1-or-later
/* The x86 kernels for slave frames when the lanes read few of a frame's samples (a stereo
 * pair out of 8 channels into rows, a few channels out of a wide device's 64 or 128 into
 * interleaved frames): the samples are fetched eight at a time by VPGATHERDD, where a
 * transpose would move every sample of the frame and the byte shuffles would take one load per
 * sample. This file alone is built with -mavx2, everything in it with internal linkage. */
#include <immintrin.h>

#include "route_plan.h"
#include "scale_avx2.h"

namespace mux {

namespace {

/* Eight frames apart by `stride` samples, as gather indices. */
__m256i frame_index(unsigned stride) {
    return _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                              _mm256_set1_epi32(static_cast<int>(stride)));
}

template <typename Scaler>
void gather_s32(const int32_t *from, unsigned stride, uint8_t *row, size_t frames,
                const vector_scaling &scaling) {
    Scaler scale;
    scale.init(scaling, scaling);
    const __m256i index = frame_index(stride);
    for (size_t f = 0; f < frames; f += 8, from += 8 * stride, row += 32) {
        const __m256i v = _mm256_i32gather_epi32(reinterpret_cast<const int *>(from), index, 4);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(row), scale(v));
    }
}

/* S16 samples come as the low halves of 32-bit words (the high half is the next sample's,
 * which the caller keeps within the block). */
template <typename Scaler>
void gather_s16(const int16_t *from, unsigned stride, uint8_t *row, size_t frames,
                const vector_scaling &scaling) {
    Scaler scale;
    scale.init(scaling);
    const __m256i index = frame_index(stride), low = _mm256_set1_epi32(0xFFFF);
    for (size_t f = 0; f < frames; f += 16, from += 16 * stride, row += 32) {
        const int *at = reinterpret_cast<const int *>(from);
        const __m256i a = _mm256_and_si256(_mm256_i32gather_epi32(at, index, 2), low);
        const __m256i b = _mm256_and_si256(_mm256_i32gather_epi32(at + 4 * stride, index, 2), low);
        const __m256i v = _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(row), scale(_mm256_castsi256_si128(v)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(row + 16),
                         scale(_mm256_extracti128_si256(v, 1)));
    }
}

struct no_pair_scaler : no_scaler {
    void init(const vector_scaling &, const vector_scaling &) {}
    __m256i operator()(__m256i x) const { return x; }
};

template <typename S, typename Scaler>
size_t gather_lanes(const transpose_plan &transpose, const uint8_t *src, uint8_t *const *rows,
                    size_t frames) {
    constexpr size_t step = sizeof(S) == 2 ? 16 : 8;
    /* S16 reads two bytes past a sample: the last frame stays with the caller. */
    const size_t done = (sizeof(S) == 2 ? (frames > 0 ? frames - 1 : 0) : frames) / step * step;
    const unsigned stride = transpose.lanes;
    for (unsigned k = 0; k < transpose.n_groups; ++k)
        for (unsigned j = 0; j < transpose.group; ++j) {
            const int r = transpose.row_of[k][j];
            if (r < 0)
                continue;
            const S *from = reinterpret_cast<const S *>(src) + transpose.first_lane[k] + j;
            if constexpr (sizeof(S) == 2)
                gather_s16<Scaler>(from, stride, rows[r], done, transpose.row_scaling[r]);
            else
                gather_s32<Scaler>(from, stride, rows[r], done, transpose.row_scaling[r]);
        }
    return done;
}

__m256i load256(const int32_t *at) {
    return _mm256_load_si256(reinterpret_cast<const __m256i *>(at));
}

/* The indices, shifts and masks of a plan, in locals that the stores cannot alias. */
struct gather_registers {
    __m256i index[max_frame_gathers], shift[max_frame_gathers], mask[max_frame_gathers];
    explicit gather_registers(const frame_gather_plan &g, unsigned gathers) {
        for (unsigned k = 0; k < gathers; ++k) {
            index[k] = load256(g.index[k]);
            shift[k] = load256(g.shift[k]);
            mask[k] = load256(g.mask[k]);
        }
    }
};

/* One gather of 32-bit words, its samples brought to the low halves (S16, as H says where they
 * lie) and masked when M. */
template <typename S, frame_gather_plan::halves H, bool M>
__m256i gather_words(const int *at, const gather_registers &r, unsigned k) {
    using halves = frame_gather_plan::halves;
    __m256i v = _mm256_i32gather_epi32(at, r.index[k], sizeof(S));
    if constexpr (sizeof(S) == 2 && H == halves::high)
        v = _mm256_srli_epi32(v, 16);
    else if constexpr (sizeof(S) == 2 && H == halves::mixed)
        v = _mm256_srlv_epi32(v, r.shift[k]);
    return M ? _mm256_and_si256(v, r.mask[k]) : v;
}

/* One 32-byte output vector, output o of the block at `at`. */
template <typename S, frame_gather_plan::halves H, bool M>
__m256i gather_output(const int *at, const gather_registers &r, unsigned o) {
    if constexpr (sizeof(S) == 2) {
        const __m256i a = gather_words<S, H, M>(at, r, 2 * o);
        const __m256i c = gather_words<S, H, M>(at, r, 2 * o + 1);
        return _mm256_permute4x64_epi64(_mm256_packus_epi32(a, c), 0xD8);
    } else {
        return gather_words<S, H, M>(at, r, o);
    }
}

/* N output vectors per block (0: as many as the plan says), so that small blocks keep every
 * index and scaling in registers. */
template <typename S, typename Scaler, unsigned N, frame_gather_plan::halves H, bool M>
size_t gather_blocks(const frame_gather_plan &g, const S *src, ptrdiff_t stride, uint8_t *dst,
                     size_t blocks) {
    constexpr unsigned gathers_per_output = sizeof(S) == 2 ? 2 : 1;
    const unsigned outputs = N != 0 ? N : g.outputs;
    const gather_registers r(g, outputs * gathers_per_output);
    Scaler scale[max_frame_gathers];
    for (unsigned o = 0; o < outputs; ++o)
        scale[o].init(g.scaling[o][0], g.scaling[o][1]);
    const ptrdiff_t block_step = static_cast<ptrdiff_t>(g.block_frames) * stride;
    size_t b = 0;
    if constexpr (N == 1) /* two blocks a turn: the loop's own instructions are a third */
        for (; b + 2 <= blocks; b += 2, src += 2 * block_step, dst += 64) {
            const __m256i v = gather_output<S, H, M>(reinterpret_cast<const int *>(src), r, 0);
            const __m256i w =
                gather_output<S, H, M>(reinterpret_cast<const int *>(src + block_step), r, 0);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), scale[0](v));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + 32), scale[0](w));
        }
    for (; b < blocks; ++b, src += block_step)
        for (unsigned o = 0; o < outputs; ++o, dst += 32) {
            const __m256i v = gather_output<S, H, M>(reinterpret_cast<const int *>(src), r, o);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), scale[o](v));
        }
    return blocks * g.block_frames;
}

template <typename S, typename Scaler, frame_gather_plan::halves H, bool M>
size_t gather_shape(const frame_gather_plan &g, const S *from, ptrdiff_t stride, uint8_t *dst,
                    size_t blocks) {
    switch (g.outputs) {
    case 1:
        return gather_blocks<S, Scaler, 1, H, M>(g, from, stride, dst, blocks);
    case 2:
        return gather_blocks<S, Scaler, 2, H, M>(g, from, stride, dst, blocks);
    default:
        return gather_blocks<S, Scaler, 0, H, M>(g, from, stride, dst, blocks);
    }
}

/* Both halves of a 32-byte vector of S16 through their own scaling. */
struct s16_halves_scaler {
    s16_scaler low, high;
    void init(const vector_scaling &a, const vector_scaling &b) {
        low.init(a);
        high.init(b);
    }
    __m256i operator()(__m256i x) const {
        return _mm256_setr_m128i(low(_mm256_castsi256_si128(x)),
                                 high(_mm256_extracti128_si256(x, 1)));
    }
};

template <typename S, typename Scaler>
size_t gather_frames_as(const frame_gather_plan &g, ptrdiff_t stride, const uint8_t *src,
                        uint8_t *dst, size_t frames) {
    using halves = frame_gather_plan::halves;
    const S *from = reinterpret_cast<const S *>(src);
    const size_t blocks = frames / g.block_frames;
    if constexpr (sizeof(S) == 4)
        return g.masked ? gather_shape<S, Scaler, halves::low, true>(g, from, stride, dst, blocks)
                        : gather_shape<S, Scaler, halves::low, false>(g, from, stride, dst, blocks);
    if (g.s16_halves == halves::high)
        return g.masked
                   ? gather_shape<S, Scaler, halves::high, true>(g, from, stride, dst, blocks)
                   : gather_shape<S, Scaler, halves::high, false>(g, from, stride, dst, blocks);
    if (g.s16_halves == halves::mixed)
        return gather_shape<S, Scaler, halves::mixed, true>(g, from, stride, dst, blocks);
    return gather_shape<S, Scaler, halves::low, true>(g, from, stride, dst, blocks);
}

} // namespace

size_t gather_frames_avx2(const frame_gather_plan &gathers, scaling scale, ptrdiff_t stride,
                          const uint8_t *src, uint8_t *dst, size_t frames) {
    const bool s16 = gathers.sample_bytes == 2;
    if (scale == scaling::none)
        return s16 ? gather_frames_as<int16_t, no_pair_scaler>(gathers, stride, src, dst, frames)
                   : gather_frames_as<int32_t, no_pair_scaler>(gathers, stride, src, dst, frames);
    return s16 ? gather_frames_as<int16_t, s16_halves_scaler>(gathers, stride, src, dst, frames)
               : gather_frames_as<int32_t, s32_pair_scaler>(gathers, stride, src, dst, frames);
}

size_t gather_rows_avx2(const transpose_plan &transpose, scaling scale, unsigned sample_bytes,
                        const uint8_t *src, uint8_t *const *rows, size_t frames) {
    if (scale == scaling::s16)
        return gather_lanes<int16_t, s16_scaler>(transpose, src, rows, frames);
    if (scale == scaling::s32)
        return gather_lanes<int32_t, s32_pair_scaler>(transpose, src, rows, frames);
    if (sample_bytes == 2)
        return gather_lanes<int16_t, no_scaler>(transpose, src, rows, frames);
    return gather_lanes<int32_t, no_pair_scaler>(transpose, src, rows, frames);
}

} // namespace mux

// SPDX-License-Identifier: LGPL-2.1-or-later
/* The reference kernels: any layout channel by channel, and interleaved frames a group at a
 * time. Every vector kernel gives exactly what these give. */
#include "route_plan.h"

namespace mux {

// ALSA gives first and step in bits, so the sum is formed in bits and divided by 8 once. With
// first 16, step 64 and offset 3 the bit is 208, which is byte 26 past addr. A remainder below a
// byte is dropped, so a lane has to start on a byte.
char *frame_base(const snd_pcm_channel_area_t &area, snd_pcm_uframes_t offset) {
    /* 64-bit arithmetic: on 32-bit targets offset * step overflows for large buffers. */
    const uint64_t bit = area.first + static_cast<uint64_t>(offset) * area.step;
    return static_cast<char *>(area.addr) + static_cast<size_t>(bit / 8);
}

namespace {

/* Every sample is read and written as bytes: the application's buffer (RW access hands it to
 * the transfer) may lie at any address, and compilers make each copy one unaligned access. */
template <typename S> S load(const void *p) {
    S x;
    __builtin_memcpy(&x, p, sizeof(S));
    return x;
}

template <typename S> void store(void *p, S x) {
    __builtin_memcpy(p, &x, sizeof(S));
}

// Steps are in bytes, so one loop serves a lane inside interleaved frames and a lane with a buffer
// of its own.
template <typename S, bool Swap>
void scale_lane(char *dst, ptrdiff_t dst_step, const char *src, ptrdiff_t src_step,
                uint32_t multiplier, snd_pcm_uframes_t frames) {
    for (snd_pcm_uframes_t k = 0; k < frames; ++k, dst += dst_step, src += src_step)
        store<S>(dst, scaled<S, Swap>(load<S>(src), multiplier));
}

// A group is the smallest run of whole frames holding at least max_channels samples: if
// max_channels were 32, 6 lanes would give 37 / 6 = 6 frames and 36 samples. The count can reach
// max_channels + n - 1, which the arrays of group_plan must have room for, and n must not be 0.
template <typename S>
void make_group_plan(const route_plan &plan, const shared_layout &src, group_plan<S> &group) {
    const unsigned n = plan.n_lanes;
    group.frames = (max_channels + n - 1) / n;
    group.samples = group.frames * n;
    for (unsigned j = 0; j < group.samples; ++j) {
        const lane &l = plan.lanes[j % n];
        const bool silent = l.rule == lane::zero;
        // Indexes count samples: with 2 lanes, a stride of 8 and an offset of 5 for lane 1, sample
        // 3 lies in frame 1 and reads index 8 + 5 = 13. A silent lane reads the first sample of
        // its frame and the zero mask wipes it, so gather needs no branch.
        group.src_index[j] =
            static_cast<int32_t>((j / n) * src.stride) + (silent ? 0 : src.offset[l.src]);
        group.mask[j] = silent ? S(0) : S(~S(0));
        // When the plan scales, copied lanes are multiplied too, so their multiplier has to be the
        // one that leaves a sample unchanged.
        group.multiplier[j] = l.multiplier;
    }
}

template <typename S>
inline void gather(const S *__restrict src, S *__restrict dst, const group_plan<S> &group,
                   unsigned samples) {
    for (unsigned j = 0; j < samples; ++j)
        store<S>(dst + j, load<S>(src + group.src_index[j]) & group.mask[j]);
}

template <typename S, bool Swap>
inline void scale_run(S *__restrict samples, const uint32_t *__restrict multipliers, size_t n) {
    for (size_t j = 0; j < n; ++j)
        store<S>(samples + j, scaled<S, Swap>(load<S>(samples + j), multipliers[j]));
}

// Whole groups go first, then single frames: 11 frames in groups of 4 are two groups and 3 single
// frames. The output is packed at n_lanes samples per frame, while source frames may be wider. The
// two buffers must not overlap, as gather takes both as __restrict.
template <typename S, bool Scale, bool Swap>
void route_groups(const S *src, ptrdiff_t src_stride, S *dst, size_t frames,
                  const group_plan<S> &group, unsigned n_lanes) {
    const ptrdiff_t src_group_stride = src_stride * group.frames;
    for (; frames >= group.frames; frames -= group.frames) {
        gather(src, dst, group, group.samples);
        if constexpr (Scale)
            scale_run<S, Swap>(dst, group.multiplier, group.samples);
        src += src_group_stride;
        dst += group.samples;
    }
    for (; frames > 0; --frames) {
        // The first n_lanes entries of the group describe its first frame, so the same tables
        // serve a single frame; a full group here would run past the end of both buffers.
        gather(src, dst, group, n_lanes);
        if constexpr (Scale)
            scale_run<S, Swap>(dst, group.multiplier, n_lanes);
        src += src_stride;
        dst += n_lanes;
    }
}

} // namespace

/* Each channel through its own area, whatever its buffer, step and alignment. */
template <typename S>
void route_by_area(const route_plan &plan, const snd_pcm_channel_area_t *dst_areas,
                   snd_pcm_uframes_t dst_offset, const snd_pcm_channel_area_t *src_areas,
                   snd_pcm_uframes_t src_offset, snd_pcm_uframes_t frames) {
    for (unsigned d = 0; d < plan.n_lanes; ++d) {
        const lane &l = plan.lanes[d];
        if (l.rule == lane::keep)
            continue;
        char *dst = frame_base(dst_areas[d], dst_offset);
        const ptrdiff_t dst_step = dst_areas[d].step / 8;
        // Settled before src_areas is indexed, so a silent lane needs no valid src.
        if (l.rule == lane::zero) {
            for (snd_pcm_uframes_t k = 0; k < frames; ++k, dst += dst_step)
                store<S>(dst, 0);
            continue;
        }
        const char *src = frame_base(src_areas[l.src], src_offset);
        const ptrdiff_t src_step = src_areas[l.src].step / 8;
        // A copy moves bytes unchanged, so plan.swap matters only where arithmetic is done.
        if (l.rule == lane::copy) {
            for (snd_pcm_uframes_t k = 0; k < frames; ++k, dst += dst_step, src += src_step)
                store<S>(dst, load<S>(src));
        } else if (plan.swap) {
            scale_lane<S, true>(dst, dst_step, src, src_step, l.multiplier, frames);
        } else {
            scale_lane<S, false>(dst, dst_step, src, src_step, l.multiplier, frames);
        }
    }
}

template <typename S>
void route_interleaved(const route_plan &plan, const shared_layout &src_layout, const S *src,
                       S *dst, size_t frames) {
    group_plan<S> group;
    make_group_plan(plan, src_layout, group);
    const ptrdiff_t stride = src_layout.stride;
    // Masks of all ones or all zeros work in either byte order, so an unscaled plan ignores swap.
    if (!plan.scales)
        route_groups<S, false, false>(src, stride, dst, frames, group, plan.n_lanes);
    else if (plan.swap)
        route_groups<S, true, true>(src, stride, dst, frames, group, plan.n_lanes);
    else
        route_groups<S, true, false>(src, stride, dst, frames, group, plan.n_lanes);
}

template void route_by_area<int16_t>(const route_plan &, const snd_pcm_channel_area_t *,
                                     snd_pcm_uframes_t, const snd_pcm_channel_area_t *,
                                     snd_pcm_uframes_t, snd_pcm_uframes_t);
template void route_by_area<int32_t>(const route_plan &, const snd_pcm_channel_area_t *,
                                     snd_pcm_uframes_t, const snd_pcm_channel_area_t *,
                                     snd_pcm_uframes_t, snd_pcm_uframes_t);
template void route_interleaved<int16_t>(const route_plan &, const shared_layout &, const int16_t *,
                                         int16_t *, size_t);
template void route_interleaved<int32_t>(const route_plan &, const shared_layout &, const int32_t *,
                                         int32_t *, size_t);

// n counts samples, not frames, and multipliers holds one entry for each; the samples are scaled
// in place.
void scale_lanes_s16(int16_t *samples, const uint32_t *multipliers, size_t n, bool swap) {
    if (swap)
        scale_run<int16_t, true>(samples, multipliers, n);
    else
        scale_run<int16_t, false>(samples, multipliers, n);
}

void scale_lanes_s32(int32_t *samples, const uint32_t *multipliers, size_t n, bool swap) {
    if (swap)
        scale_run<int32_t, true>(samples, multipliers, n);
    else
        scale_run<int32_t, false>(samples, multipliers, n);
}

} // namespace mux

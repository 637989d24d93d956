// SPDX-License-Identifier: LGPL-2.1-or-later
/* The reference kernels: any layout channel by channel, and interleaved frames a group at a
 * time. Every vector kernel gives exactly what these give. */
#include "route_plan.h"
#include "sample_access.h"

#include <type_traits>

namespace mux {

// Routes blocks of frames lane by lane: an output sample is a source sample converted to the
// output width, then copied, scaled or replaced by silence as its lane says. Scattered channels
// are walked one at a time through their areas, while interleaved frames go through a group plan
// that tabulates source positions, masks and multipliers once and replays them group after group.
// The exported entry points look up the plan's conversion in a table of template instantiations
// and call the one that matches. The exported scaling functions share the group path's arithmetic,
// applied in place.
char *frame_base(const snd_pcm_channel_area_t &area, snd_pcm_uframes_t offset) {
    /* 64-bit arithmetic: on 32-bit targets offset * step overflows for large buffers. */
    const uint64_t bit = area.first + static_cast<uint64_t>(offset) * area.step;
    // The division drops any odd bits, so the position has to fall on a byte. With first 16, step
    // 64 and offset 3, bit 208 gives byte 26.
    return static_cast<char *>(area.addr) + static_cast<size_t>(bit / 8);
}

namespace {

template <typename S, sample_conversion C, bool Swap>
void scale_lane(char *dst, ptrdiff_t dst_step, const char *src, ptrdiff_t src_step,
                uint32_t multiplier, snd_pcm_uframes_t frames) {
    for (snd_pcm_uframes_t k = 0; k < frames; ++k, dst += dst_step, src += src_step)
        store<S>(dst, scaled<S, Swap>(widen<S, C>(src), multiplier));
}

/* Source positions count bytes from the first channel of the group's first frame. */
template <typename S>
void make_group_plan(const route_plan &plan, const shared_layout &src, size_t frames,
                     group_plan<S> &group) {
    const unsigned n = plan.n_lanes;
    const int32_t src_bytes = plan.conversion.src_bytes;
    // Rounds up to whole frames, so lane j % n keeps its place in every group. Were group_samples
    // 16, six lanes would take 3 frames and 18 samples, so the arrays need room for up to n - 1
    // samples beyond group_samples. The lane count is a divisor and must not be zero.
    group.frames = (group_samples + n - 1) / n;
    /* The few frames a vector kernel leaves: a plan of one frame is all they need. */
    if (frames < group.frames)
        group.frames = 1;
    group.samples = group.frames * n;
    for (unsigned j = 0; j < group.samples; ++j) {
        const lane &l = plan.lanes[j % n];
        const bool silent = l.rule == lane::zero;
        // With two lanes, a stride of 4 and 2-byte samples, j = 3 is lane 1 of frame 1; if it
        // reads offset 3, its index is 1 * 4 * 2 + 3 * 2 = 14. A silent lane points at the group's
        // first channel in that frame, so its load still lands inside the source.
        group.src_index[j] = static_cast<int32_t>((j / n) * src.stride) * src_bytes +
                             (silent ? 0 : src.offset[l.src] * src_bytes);
        // Silence is an AND with zero rather than a branch, which keeps the gather loop uniform
        // across lanes.
        group.mask[j] = silent ? S(0) : S(~S(0));
        group.multiplier[j] = l.multiplier;
    }
}

template <typename S, sample_conversion C>
inline void gather(const char *__restrict src, S *__restrict dst, const group_plan<S> &group,
                   unsigned samples) {
    for (unsigned j = 0; j < samples; ++j)
        store<S>(dst + j, static_cast<S>(widen<S, C>(src + group.src_index[j]) & group.mask[j]));
}

// Works in place on samples already gathered; the restrict qualifiers require that the multipliers
// do not overlap them.
template <typename S, bool Swap>
inline void scale_run(S *__restrict samples, const uint32_t *__restrict multipliers, size_t n) {
    for (size_t j = 0; j < n; ++j)
        store<S>(samples + j, scaled<S, Swap>(load<S>(samples + j), multipliers[j]));
}

template <typename S, sample_conversion C, bool Scale, bool Swap>
void route_groups(const char *src, ptrdiff_t src_frame_bytes, S *dst, size_t frames,
                  const group_plan<S> &group, unsigned n_lanes) {
    const ptrdiff_t src_group_bytes = src_frame_bytes * group.frames;
    for (; frames >= group.frames; frames -= group.frames) {
        gather<S, C>(src, dst, group, group.samples);
        // Copied lanes are scaled here too, so their multiplier must leave a sample unchanged for
        // the result to agree with the area path.
        if constexpr (Scale)
            scale_run<S, Swap>(dst, group.multiplier, group.samples);
        src += src_group_bytes;
        dst += group.samples;
    }
    // The first n_lanes entries of the plan describe frame 0 of a group, so they serve any single
    // leftover frame once src points at it.
    for (; frames > 0; --frames) {
        gather<S, C>(src, dst, group, n_lanes);
        if constexpr (Scale)
            scale_run<S, Swap>(dst, group.multiplier, n_lanes);
        src += src_frame_bytes;
        dst += n_lanes;
    }
}

/* Each channel through its own area, whatever its buffer, step and alignment. */
template <typename S, sample_conversion C>
void route_by_area(const route_plan &plan, const snd_pcm_channel_area_t *dst_areas,
                   snd_pcm_uframes_t dst_offset, const snd_pcm_channel_area_t *src_areas,
                   snd_pcm_uframes_t src_offset, snd_pcm_uframes_t frames) {
    for (unsigned d = 0; d < plan.n_lanes; ++d) {
        const lane &l = plan.lanes[d];
        char *dst = frame_base(dst_areas[d], dst_offset);
        const ptrdiff_t dst_step = dst_areas[d].step / 8;
        // Handled before any source area is touched, so a silent lane's src is never used as an
        // index.
        if (l.rule == lane::zero) {
            for (snd_pcm_uframes_t k = 0; k < frames; ++k, dst += dst_step)
                store<S>(dst, 0);
            continue;
        }
        const char *src = frame_base(src_areas[l.src], src_offset);
        const ptrdiff_t src_step = src_areas[l.src].step / 8;
        if (l.rule == lane::copy) {
            for (snd_pcm_uframes_t k = 0; k < frames; ++k, dst += dst_step, src += src_step)
                store<S>(dst, widen<S, C>(src));
        } else if (plan.swap) {
            scale_lane<S, C, true>(dst, dst_step, src, src_step, l.multiplier, frames);
        } else {
            scale_lane<S, C, false>(dst, dst_step, src, src_step, l.multiplier, frames);
        }
    }
}

template <typename S, sample_conversion C>
void route_interleaved(const route_plan &plan, const shared_layout &src_layout, const char *src,
                       char *dst, size_t frames) {
    group_plan<S> group;
    make_group_plan(plan, src_layout, frames, group);
    // The stride counts samples, and the source sample width turns it into bytes; output frames
    // are packed, n_lanes samples each.
    const ptrdiff_t frame_bytes = src_layout.stride * plan.conversion.src_bytes;
    S *out = reinterpret_cast<S *>(dst);
    if (!plan.scales)
        route_groups<S, C, false, false>(src, frame_bytes, out, frames, group, plan.n_lanes);
    else if (plan.swap)
        route_groups<S, C, true, true>(src, frame_bytes, out, frames, group, plan.n_lanes);
    else
        route_groups<S, C, true, false>(src, frame_bytes, out, frames, group, plan.n_lanes);
}

/* The reference kernels of every conversion, as PipeWire's format tables map a pair of
 * formats to one converter: found once per block by the plan's conversion. */
struct reference_kernel {
    sample_conversion conversion;
    // The template arguments do not appear in the parameter lists, so the pointer type of one
    // instantiation fits them all.
    decltype(&route_by_area<int16_t, widening(2, 2, 2)>) by_area;
    decltype(&route_interleaved<int16_t, widening(2, 2, 2)>) interleaved;
};

template <unsigned SrcBytes, unsigned ValueBytes, unsigned DstBytes>
constexpr reference_kernel kernel_of() {
    using S = std::conditional_t<DstBytes == 2, int16_t, int32_t>;
    constexpr sample_conversion c = widening(SrcBytes, ValueBytes, DstBytes);
    return {c, &route_by_area<S, c>, &route_interleaved<S, c>};
}

// Four source forms, each to 16-bit and then to 32-bit output. A conversion added here needs its
// own row, or the lookup will not find it.
constexpr reference_kernel reference_kernels[] = {
    kernel_of<2, 2, 2>(), kernel_of<3, 3, 2>(), kernel_of<4, 3, 2>(), kernel_of<4, 4, 2>(),
    kernel_of<2, 2, 4>(), kernel_of<3, 3, 4>(), kernel_of<4, 3, 4>(), kernel_of<4, 4, 4>()};

// Gives nullptr for a conversion without a row; the callers then return with the destination
// untouched.
const reference_kernel *reference_for(const sample_conversion &conversion) {
    for (const reference_kernel &k : reference_kernels)
        if (k.conversion == conversion)
            return &k;
    return nullptr;
}

} // namespace

void route_by_area(const route_plan &plan, const snd_pcm_channel_area_t *dst_areas,
                   snd_pcm_uframes_t dst_offset, const snd_pcm_channel_area_t *src_areas,
                   snd_pcm_uframes_t src_offset, snd_pcm_uframes_t frames) {
    if (const reference_kernel *k = reference_for(plan.conversion))
        k->by_area(plan, dst_areas, dst_offset, src_areas, src_offset, frames);
}

void route_interleaved(const route_plan &plan, const shared_layout &src_layout, const char *src,
                       char *dst, size_t frames) {
    if (const reference_kernel *k = reference_for(plan.conversion))
        k->interleaved(plan, src_layout, src, dst, frames);
}

// Takes one multiplier per sample, not per lane, so callers repeat the lane pattern over the run.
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

// SPDX-License-Identifier: LGPL-2.1-or-later
/* The mix record and the reference mix pass. Each output is the exact sum of its terms,
 * floor(sum of x * s * M / 65536), rounded once and then clamped: the products are kept whole
 * in 64 bits, or, where the plan's bound says the sum may not fit, summed in two parts. */
#include "route_mix.h"

#include <algorithm>
#include <limits>
#include <new>
#include <type_traits>

#include "plugin_utils.h"
#include "route_plan.h"
#include "sample_access.h"

namespace mux {

namespace {

/* The terms a connection puts into the record: a plain inverted one is a mix of one term. */
uint32_t terms_of(const struct connection *c) {
    return c->n_terms > 0 ? c->n_terms : c->invert ? 1 : 0;
}

template <typename T> void reserve(std::unique_ptr<T[]> &array, uint32_t &capacity, uint32_t n) {
    if (n <= capacity)
        return;
    array.reset(new (std::nothrow) T[n]);
    PLUGIN_CHECK(array != nullptr);
    capacity = n;
}

} // namespace

void reserve_mix_plan(mix_plan &mixes, binding_list bindings) {
    uint32_t most_terms = 0, most_lanes = 0;
    for (binding_list b = bindings; b != NULL && *b != NULL; ++b) {
        uint32_t terms = 0, lanes = 0;
        for (connection_list c = (*b)->connections; c != NULL && *c != NULL; ++c) {
            terms += terms_of(*c);
            lanes += terms_of(*c) > 0;
        }
        most_terms = std::max(most_terms, terms);
        most_lanes = std::max(most_lanes, lanes);
    }
    reserve(mixes.terms, mixes.term_capacity, most_terms);
    reserve(mixes.lanes, mixes.lane_capacity, most_lanes);
}

int add_mix_lane(mix_plan &mixes, const struct mix_term *terms, uint32_t n_terms,
                 unsigned slave_channels, const struct gain_table *gain_table, int32_t trim_tenthdB,
                 unsigned sample_bytes) {
    if (mixes.n_lanes >= mixes.lane_capacity || n_terms > mixes.term_capacity - mixes.n_terms)
        return -1;
    mix_lane &lane = mixes.lanes[mixes.n_lanes];
    lane.first_term = mixes.n_terms;
    lane.n_terms = 0;
    uint64_t multipliers = 0;
    for (uint32_t t = 0; t < n_terms; ++t) {
        const struct mix_term &term = terms[t];
        if (term.src_channel < 0 || static_cast<unsigned>(term.src_channel) >= slave_channels)
            continue;
        const uint32_t m = plugin_gain_tenthdB_to_multiplier(
            gain_table, trimmed_gain(term.gain_tenthdB, trim_tenthdB, gain_table));
        const int32_t sign = term.invert ? -1 : 1;
        mixes.terms[mixes.n_terms + lane.n_terms++] = {static_cast<uint32_t>(term.src_channel),
                                                       sign * static_cast<int32_t>(m >> 16),
                                                       sign * static_cast<int32_t>(m & 0xFFFF)};
        multipliers += m;
    }
    /* |x| <= 2^31 for 32-bit samples: the whole sum fits 64 bits while the multipliers sum to
     * less than 2^32. 16-bit samples always fit (64 terms of 2^15 * 2^32). */
    lane.split = sample_bytes == 4 && multipliers >= (uint64_t{1} << 32);
    mixes.n_terms += lane.n_terms;
    return static_cast<int>(mixes.n_lanes++);
}

bool same_mix(const mix_plan &a, unsigned lane_a, const mix_plan &b, unsigned lane_b) {
    const mix_lane &la = a.lanes[lane_a], &lb = b.lanes[lane_b];
    return la.n_terms == lb.n_terms &&
           std::equal(&a.terms[la.first_term], &a.terms[la.first_term] + la.n_terms,
                      &b.terms[lb.first_term]);
}

namespace {

/* Frames summed at a time: the sums of a chunk stay in registers or the first cache lines. */
constexpr size_t mix_chunk = 64;

template <typename S, sample_conversion C, bool Swap> inline int64_t value_at(const char *p) {
    const S raw = widen<S, C>(p);
    return Swap ? byte_swapped(raw) : raw;
}

template <typename S> inline S clamped(int64_t y) {
    return static_cast<S>(
        std::clamp<int64_t>(y, std::numeric_limits<S>::min(), std::numeric_limits<S>::max()));
}

/* One mixed output over any layout: each term's samples run through its own area. */
template <typename S, sample_conversion C, bool Swap, bool Split>
void mix_by_area(const mix_term_plan *terms, unsigned n_terms, char *dst, ptrdiff_t dst_step,
                 const snd_pcm_channel_area_t *src_areas, snd_pcm_uframes_t src_offset,
                 size_t frames) {
    int64_t high[mix_chunk], low[mix_chunk];
    for (size_t done = 0; done < frames; done += mix_chunk) {
        const size_t n = std::min(mix_chunk, frames - done);
        std::fill(high, high + n, 0);
        if constexpr (Split)
            std::fill(low, low + n, 0);
        for (unsigned t = 0; t < n_terms; ++t) {
            const snd_pcm_channel_area_t &area = src_areas[terms[t].src];
            const char *p = frame_base(area, src_offset + done);
            const ptrdiff_t step = area.step / 8;
            if constexpr (Split) {
                const int64_t h = terms[t].high, l = terms[t].low;
                for (size_t k = 0; k < n; ++k, p += step) {
                    const int64_t x = value_at<S, C, Swap>(p);
                    high[k] += x * h;
                    low[k] += x * l;
                }
            } else {
                const int64_t c = terms[t].coefficient();
                for (size_t k = 0; k < n; ++k, p += step)
                    high[k] += value_at<S, C, Swap>(p) * c;
            }
        }
        /* x * (high * 65536 + low) summed: floor(sum / 65536) is the high sum plus the floor
         * of the low one's share, exactly. */
        char *out = dst + static_cast<ptrdiff_t>(done) * dst_step;
        for (size_t k = 0; k < n; ++k, out += dst_step) {
            const int64_t y = Split ? high[k] + (low[k] >> 16) : high[k] >> 16;
            const S sample = clamped<S>(y);
            store<S>(out, Swap ? byte_swapped(sample) : sample);
        }
    }
}

using mix_kernel = decltype(&mix_by_area<int16_t, widening(2, 2, 2), false, false>);

struct mix_kernels {
    sample_conversion conversion;
    mix_kernel by_area[2][2]; /* [swap][split] */
};

template <unsigned SrcBytes, unsigned ValueBytes, unsigned DstBytes>
constexpr mix_kernels mix_kernels_of() {
    using S = std::conditional_t<DstBytes == 2, int16_t, int32_t>;
    constexpr sample_conversion c = widening(SrcBytes, ValueBytes, DstBytes);
    return {c,
            {{&mix_by_area<S, c, false, false>, &mix_by_area<S, c, false, true>},
             {&mix_by_area<S, c, true, false>, &mix_by_area<S, c, true, true>}}};
}

constexpr mix_kernels reference_mix_kernels[] = {
    mix_kernels_of<2, 2, 2>(), mix_kernels_of<3, 3, 2>(), mix_kernels_of<4, 3, 2>(),
    mix_kernels_of<4, 4, 2>(), mix_kernels_of<2, 2, 4>(), mix_kernels_of<3, 3, 4>(),
    mix_kernels_of<4, 3, 4>(), mix_kernels_of<4, 4, 4>()};

const mix_kernels *mix_kernels_for(const sample_conversion &conversion) {
    for (const mix_kernels &k : reference_mix_kernels)
        if (k.conversion == conversion)
            return &k;
    return nullptr;
}

} // namespace

namespace {

mix_vector_kernel active_mix_kernel() {
#ifdef MUX_HAVE_AVX2
    if (active_kernel_level() == kernel_level::avx2)
        return mix_run_avx2;
#endif
#ifdef MUX_HAVE_NEON
    if (active_kernel_level() == kernel_level::neon)
        return mix_run_neon;
#endif
    return nullptr;
}

/* A lane as the vector kernels take it: false when its terms lie one step apart in no common
 * step, or its coefficients are beyond the sums they keep exact (those go to the reference). */
bool make_mix_run(const mix_plan &mixes, const mix_lane &lane, unsigned sample_bytes,
                  const snd_pcm_channel_area_t *src_areas, snd_pcm_uframes_t src_offset,
                  mix_run &run) {
    if (lane.split || lane.n_terms == 0)
        return false;
    const mix_term_plan *terms = &mixes.terms[lane.first_term];
    const snd_pcm_channel_area_t &first = src_areas[terms[0].src];
    if (first.step % 8 != 0 || first.step / 8 > (1u << 24))
        return false;
    run.n_terms = lane.n_terms;
    run.step = static_cast<int32_t>(first.step / 8);
    run.src = reinterpret_cast<const uint8_t *>(frame_base(first, src_offset));
    int64_t highs = 0;
    for (unsigned t = 0; t < lane.n_terms; ++t) {
        const snd_pcm_channel_area_t &area = src_areas[terms[t].src];
        if (area.step != first.step || area.first % 8 != 0)
            return false;
        run.offset[t] = reinterpret_cast<const uint8_t *>(frame_base(area, src_offset)) - run.src;
        const int64_t c = terms[t].coefficient();
        if (sample_bytes == 2) {
            run.high[t] = static_cast<int32_t>(c >> 16);
            run.low[t] = static_cast<int32_t>(c & 0xFFFF);
            highs += run.high[t] < 0 ? -int64_t{run.high[t]} : run.high[t];
        } else if (c >= (int64_t{1} << 31) || c < -(int64_t{1} << 31)) {
            return false;
        } else {
            run.coefficient[t] = static_cast<int32_t>(c);
        }
    }
    return sample_bytes == 4 || highs <= 65000;
}

/* The dot kernel of the level in force and the bytes of its loads. */
struct dot_kernel_choice {
    mix_dot_kernel kernel;
    unsigned load_bytes;
};

dot_kernel_choice active_dot_kernel() {
#ifdef MUX_HAVE_AVX2
    if (active_kernel_level() == kernel_level::avx2)
        return {mix_dot_avx2, 32};
#endif
#ifdef MUX_HAVE_NEON
    if (active_kernel_level() == kernel_level::neon)
        return {mix_dot_neon, 16};
#endif
    return {nullptr, 0};
}

/* The coefficients of a dot product's positions as its kernels take them; false when they are
 * beyond what its sums keep exact. */
bool set_dot_coefficients(const int64_t *c, int64_t frame, mix_dot &dot) {
    const unsigned per_load = dot.load_bytes / dot.sample_bytes;
    int64_t highs = 0;
    for (unsigned i = 0; i < dot.chunks * per_load; ++i) {
        const unsigned k = i / per_load, j = i % per_load;
        if (dot.sample_bytes == 4) {
            if (c[i] >= (int64_t{1} << 31) || c[i] < -(int64_t{1} << 31))
                return false;
            dot.even[k][j] = static_cast<int32_t>(c[i]);
            dot.odd[k][j] = j % 2 == 0 ? static_cast<int32_t>(c[i + 1]) : 0;
            continue;
        }
        const int64_t low = ((c[i] + 32768) & 0xFFFF) - 32768, high = (c[i] - low) / 65536;
        if (low == -32768 || high < INT16_MIN || high > INT16_MAX)
            return false;
        dot.high[k][j] = static_cast<int16_t>(high);
        dot.low[k][j] = static_cast<int16_t>(low);
        if (i * 2 < static_cast<uint64_t>(frame))
            highs += high < 0 ? -high : high;
    }
    return highs <= 65000;
}

/* A run of terms within one frame of one buffer as a dot product over the frame; false when
 * they are not, or their coefficients are beyond what its sums keep exact. */
bool make_mix_dot(const mix_run &run, unsigned sample_bytes, unsigned load_bytes,
                  const snd_pcm_channel_area_t *src_areas, const mix_term_plan *terms,
                  mix_dot &dot) {
    const int64_t frame = run.step, load = load_bytes;
    int64_t lowest = run.offset[0], highest = run.offset[0];
    for (unsigned t = 0; t < run.n_terms; ++t) {
        if (src_areas[terms[t].src].addr != src_areas[terms[0].src].addr)
            return false;
        lowest = std::min(lowest, run.offset[t]);
        highest = std::max(highest, run.offset[t]);
    }
    const int64_t window = highest - lowest + sample_bytes;
    if (frame % sample_bytes != 0 || window > frame || frame < 2 * sample_bytes)
        return false;
    dot.step = run.step;
    dot.sample_bytes = sample_bytes;
    dot.load_bytes = load_bytes;
    dot.src = run.src + lowest;
    /* Several whole frames to a load; or, where a frame fills a load or more, the two windows of
     * two frames when they take half a load each. */
    const bool whole_frames = frame < load && load % frame == 0;
    dot.halves = !whole_frames && 2 * window <= load && frame >= load;
    dot.frames_per_load = whole_frames ? static_cast<unsigned>(load / frame) : dot.halves ? 2 : 1;
    dot.chunks = dot.frames_per_load > 1 ? 1 : static_cast<unsigned>((window + load - 1) / load);
    /* Loads of one frame reach up to a load's bytes past its window: only where frames are
     * longer. */
    if ((dot.frames_per_load == 1 && frame < load) || dot.chunks > max_dot_chunks)
        return false;
    /* A load's frames begin `frame` bytes apart, or half a load in the halves of one. */
    const int64_t load_frame = dot.halves ? load / 2 : frame;
    int64_t c[max_dot_chunks * 16 + 1] = {};
    for (unsigned t = 0; t < run.n_terms; ++t)
        for (unsigned j = 0; j < dot.frames_per_load; ++j)
            c[(j * load_frame + run.offset[t] - lowest) / sample_bytes] += terms[t].coefficient();
    return set_dot_coefficients(c, load_frame, dot);
}

/* The frames of a block the dot kernel writes: its loads end before the window of the frame
 * after the last group (of several frames to a load) or within the next frame but one (of one
 * frame to a load or to a half, when they reach past the frame). */
size_t dot_frames(const mix_dot &dot, size_t frames) {
    const size_t spare = dot.frames_per_load > 1 && !dot.halves ? 1 : 2;
    return frames > spare ? (frames - spare) / 8 * 8 : 0;
}

/* The frames of a block the vector kernel writes: whole groups of 8, and for S16 never the
 * last frame, whose loads would reach past it. */
size_t vector_frames(unsigned sample_bytes, size_t frames) {
    const size_t reach = sample_bytes == 2 && frames > 0 ? frames - 1 : frames;
    return reach / 8 * 8;
}

template <typename S> void store_strided(char *out, ptrdiff_t step, const uint8_t *from, size_t n) {
    for (size_t k = 0; k < n; ++k, out += step)
        store<S>(out, load<S>(from + k * sizeof(S)));
}

/* The vector kernels' frames of one lane, straight into a row or stereo frames, or through a
 * buffer into frames of more outputs; returns the frames done. */
template <typename Kernel>
size_t mix_vectors(Kernel kernel, size_t whole, const uint8_t *&src, int32_t src_step,
                   unsigned sample_bytes, const snd_pcm_channel_area_t &dst_area, char *dst) {
    const ptrdiff_t dst_step = dst_area.step / 8;
    const unsigned position = dst_area.first / 8 / sample_bytes % 2;
    if (dst_step == static_cast<ptrdiff_t>(sample_bytes)) {
        kernel(mix_out{reinterpret_cast<uint8_t *>(dst), 1, 0}, whole);
        return whole;
    }
    if (dst_step == static_cast<ptrdiff_t>(2 * sample_bytes) &&
        dst_area.first % (8 * sample_bytes) == 0) {
        kernel(mix_out{reinterpret_cast<uint8_t *>(dst - position * sample_bytes), 2, position},
               whole);
        return whole;
    }
    constexpr size_t buffer_frames = 256;
    alignas(32) uint8_t buffer[buffer_frames * 4];
    for (size_t done = 0; done < whole; done += buffer_frames) {
        const size_t n = std::min(buffer_frames, whole - done);
        kernel(mix_out{buffer, 1, 0}, n);
        src += static_cast<ptrdiff_t>(n) * src_step;
        char *out = dst + static_cast<ptrdiff_t>(done) * dst_step;
        if (sample_bytes == 2)
            store_strided<int16_t>(out, dst_step, buffer, n);
        else
            store_strided<int32_t>(out, dst_step, buffer, n);
    }
    return whole;
}

/* One lane through the best vector kernel that takes it; returns the frames done. */
size_t mix_lane_vectors(mix_vector_kernel gather, dot_kernel_choice dot_kernel,
                        const mix_plan &mixes, const mix_lane &lane, unsigned sample_bytes,
                        const snd_pcm_channel_area_t *src_areas, snd_pcm_uframes_t src_offset,
                        const snd_pcm_channel_area_t &dst_area, char *dst, size_t frames) {
    mix_run run;
    if (!make_mix_run(mixes, lane, sample_bytes, src_areas, src_offset, run))
        return 0;
    mix_dot dot;
    if (dot_kernel.kernel != nullptr && make_mix_dot(run, sample_bytes, dot_kernel.load_bytes,
                                                     src_areas, &mixes.terms[lane.first_term], dot))
        return mix_vectors([&](const mix_out &out, size_t n) { dot_kernel.kernel(dot, out, n); },
                           dot_frames(dot, frames), dot.src, dot.step, sample_bytes, dst_area, dst);
    return mix_vectors([&](const mix_out &out, size_t n) { gather(run, sample_bytes, out, n); },
                       vector_frames(sample_bytes, frames), run.src, run.step, sample_bytes,
                       dst_area, dst);
}

} // namespace

void route_mixes(const route_plan &plan, const snd_pcm_channel_area_t *dst_areas,
                 snd_pcm_uframes_t dst_offset, const snd_pcm_channel_area_t *src_areas,
                 snd_pcm_uframes_t src_offset, snd_pcm_uframes_t frames) {
    const mix_kernels *kernels = mix_kernels_for(plan.conversion);
    if (kernels == nullptr || plan.mixes == nullptr)
        return;
    const mix_plan &mixes = *plan.mixes;
    /* The vector kernels take samples as they are: no width conversion, no byte swap. */
    const mix_vector_kernel vector =
        plan.conversion.copies() && !mixes.swap ? active_mix_kernel() : nullptr;
    const dot_kernel_choice dot = active_dot_kernel();
    const unsigned sample_bytes = plan.conversion.dst_bytes;
    for (unsigned d = 0; d < plan.n_lanes; ++d) {
        if (plan.lanes[d].mix < 0)
            continue;
        const mix_lane &lane = mixes.lanes[plan.lanes[d].mix];
        char *dst = frame_base(dst_areas[d], dst_offset);
        const ptrdiff_t dst_step = dst_areas[d].step / 8;
        size_t done = 0;
        if (vector != nullptr && dst_areas[d].step % 8 == 0 && dst_areas[d].first % 8 == 0)
            done = mix_lane_vectors(vector, dot, mixes, lane, sample_bytes, src_areas, src_offset,
                                    dst_areas[d], dst, frames);
        if (done < frames)
            kernels->by_area[mixes.swap][lane.split](&mixes.terms[lane.first_term], lane.n_terms,
                                                     dst + static_cast<ptrdiff_t>(done) * dst_step,
                                                     dst_step, src_areas, src_offset + done,
                                                     frames - done);
    }
}

} // namespace mux

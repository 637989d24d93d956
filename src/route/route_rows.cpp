// SPDX-License-Identifier: LGPL-2.1-or-later
/* Blocks with a non-interleaved side (a sound server's planar buffers, a planar slave)
 * through the vector kernels: rows to rows as one run per lane; interleaved slave frames to
 * rows through the shuffle kernels into a tile of interleaved frames and a transpose; rows to
 * interleaved frames by a transpose alone. What they leave (tails, layouts of other kinds)
 * the reference kernels route. */
#include <cstring>

#include "route_plan.h"

namespace mux {

namespace {

/* Where a channel's samples are one contiguous run, its first sample in the block. */
uint8_t *row_of(const snd_pcm_channel_area_t &area, unsigned bits, snd_pcm_uframes_t offset) {
    if (area.step != bits || area.first % 8 != 0)
        return nullptr;
    return reinterpret_cast<uint8_t *>(frame_base(area, offset));
}

bool dst_rows(const route_plan &plan, const snd_pcm_channel_area_t *areas, unsigned bits,
              snd_pcm_uframes_t offset, uint8_t **rows) {
    for (unsigned d = 0; d < plan.n_lanes; ++d)
        if ((rows[d] = row_of(areas[d], bits, offset)) == nullptr)
            return false;
    return true;
}

/* The source row of every lane that reads one; nullptr for the others. */
bool src_rows(const route_plan &plan, const snd_pcm_channel_area_t *areas, unsigned bits,
              snd_pcm_uframes_t offset, const uint8_t **rows) {
    for (unsigned d = 0; d < plan.n_lanes; ++d) {
        const lane &l = plan.lanes[d];
        rows[d] = nullptr;
        if ((l.rule == lane::copy || l.rule == lane::scale) &&
            (rows[d] = row_of(areas[l.src], bits, offset)) == nullptr)
            return false;
    }
    return true;
}

bool plainly_interleaved(const route_plan &plan, const snd_pcm_channel_area_t *areas,
                         unsigned bits) {
    shared_layout layout;
    if (!get_shared_layout(areas, plan.n_lanes, bits, layout) ||
        layout.stride != static_cast<ptrdiff_t>(plan.n_lanes) || layout.first_channel != 0)
        return false;
    for (unsigned d = 0; d < plan.n_lanes; ++d)
        if (layout.offset[d] != static_cast<int32_t>(d))
            return false;
    return true;
}

scaling scaling_of(const route_plan &plan, unsigned sample_bytes) {
    return !plan.scales ? scaling::none : sample_bytes == 4 ? scaling::s32 : scaling::s16;
}

/* Every lane its own run: copies and silence as whole runs, scaling in vectors with the last
 * samples in the reference arithmetic. */
template <typename S>
size_t route_runs(const row_kernels &kernels, const route_plan &plan, uint8_t *const *dst,
                  const uint8_t *const *src, size_t frames) {
    for (unsigned d = 0; d < plan.n_lanes; ++d) {
        const lane &l = plan.lanes[d];
        if (l.rule == lane::zero) {
            memset(dst[d], 0, frames * sizeof(S));
        } else if (l.rule == lane::copy) {
            memcpy(dst[d], src[d], frames * sizeof(S));
        } else if (l.rule == lane::scale) {
            uint32_t m[8];
            for (uint32_t &x : m)
                x = l.multiplier;
            vector_scaling scaling;
            make_vector_scaling(m, sizeof(S), scaling);
            const size_t done = kernels.run(sizeof(S), scaling, src[d], dst[d], frames);
            for (size_t k = done; k < frames; ++k) {
                S x;
                memcpy(&x, src[d] + k * sizeof(S), sizeof(S));
                x = scaled<S, false>(x, l.multiplier);
                memcpy(dst[d] + k * sizeof(S), &x, sizeof(S));
            }
        }
    }
    return frames;
}

/* The whole tiles whose loads stay within the frames' own bytes: from the first slave channel
 * of the first frame to the end of the highest-addressed one of the last. */
size_t readable_tiles(const transpose_plan &transpose, const shared_layout &src,
                      unsigned sample_bytes, size_t frames) {
    const unsigned per_vector = 16 / sample_bytes, g = transpose.group;
    const size_t stride = static_cast<size_t>(src.stride);
    const size_t owned = (frames - 1) * stride + static_cast<size_t>(src.extent);
    unsigned last_first = 0;
    for (unsigned k = 0; k < transpose.n_groups; ++k)
        last_first = transpose.first_lane[k] > last_first ? transpose.first_lane[k] : last_first;
    /* Tile t's last load starts at frame t * per_vector + (g - 1) * (per_vector / g). */
    const size_t reach = ((g - 1) * (per_vector / g)) * stride + last_first + per_vector;
    if (owned < reach)
        return 0;
    const size_t tiles = (owned - reach) / (per_vector * stride) + 1;
    return tiles < frames / per_vector ? tiles : frames / per_vector;
}

/* Whether the lanes read fewer than half the samples that a transpose would move. */
bool sparse(const transpose_plan &transpose) {
    unsigned read = 0;
    for (unsigned k = 0; k < transpose.n_groups; ++k)
        for (unsigned j = 0; j < transpose.group; ++j)
            read += transpose.row_of[k][j] >= 0;
    return 2 * read < transpose.n_groups * transpose.group;
}

/* Interleaved slave frames to rows: straight through a transpose of the slave's frames when
 * every sample feeds one lane at most (by gathers where the lanes read few of them, where the
 * instruction set has them), through the shuffle kernels into a scratch tile of the
 * lanes' frames and its transpose otherwise. */
template <typename S>
size_t route_to_rows(const row_kernels &kernels, const route_plan &plan, unsigned slave_channels,
                     mux_route_cache *cache, const shared_layout &src_layout, const S *src,
                     uint8_t *const *dst, size_t frames) {
    constexpr unsigned per_vector = 16 / sizeof(S);
    const scaling scale = scaling_of(plan, sizeof(S));
    transpose_plan made;
    const transpose_plan *straight = nullptr;
    if (cache != nullptr)
        straight =
            cached_slave_transpose(*cache, plan, src_layout, slave_channels, sizeof(S), made);
    else if (make_slave_transpose_plan(plan, src_layout, sizeof(S), made))
        straight = &made;
    /* Without gathers, a transpose of samples nobody reads costs more than the shuffles. */
    if (straight != nullptr && (kernels.gather != nullptr || !sparse(*straight))) {
        const auto *from = reinterpret_cast<const uint8_t *>(src);
        size_t done;
        if (kernels.gather != nullptr && sparse(*straight)) {
            done = kernels.gather(*straight, scale, sizeof(S), from, dst, frames);
        } else {
            const size_t tiles = readable_tiles(*straight, src_layout, sizeof(S), frames);
            kernels.deinterleave(*straight, scale, sizeof(S), from, dst, tiles);
            done = tiles * per_vector;
        }
        for (unsigned d = 0; d < plan.n_lanes; ++d)
            if (plan.lanes[d].rule == lane::zero)
                memset(dst[d], 0, done * sizeof(S));
        return done;
    }
    if (cache == nullptr)
        return 0;
    transpose_plan &transpose = made;
    make_transpose_plan(plan, sizeof(S), transpose);
    const vector_kernel gather = active_vector_kernel();
    const shuffle_plan *shuffle =
        cached_shuffle(*cache, plan, src_layout, slave_channels, sizeof(S));
    const size_t tile = mux_route_cache::scratch_bytes / (plan.n_lanes * sizeof(S)) / 16 * 16;
    size_t done = 0;
    while (frames - done >= per_vector) {
        const size_t left = frames - done, chunk = left < tile ? left : tile;
        const S *from = src + done * src_layout.stride;
        size_t gathered = chunk;
        if (shuffle != nullptr) {
            size_t blocks = safe_blocks(*shuffle, left, src_layout, sizeof(S));
            blocks =
                blocks < chunk / shuffle->block_frames ? blocks : chunk / shuffle->block_frames;
            gathered = blocks * shuffle->block_frames;
            gather(*shuffle, scale, reinterpret_cast<const uint8_t *>(from), cache->scratch,
                   blocks);
        } else {
            route_interleaved(plan, src_layout, reinterpret_cast<const char *>(from),
                              reinterpret_cast<char *>(cache->scratch), chunk);
        }
        const size_t tiles = gathered / per_vector;
        if (tiles == 0)
            break;
        uint8_t *rows[max_channels];
        for (unsigned d = 0; d < plan.n_lanes; ++d)
            rows[d] = dst[d] + done * sizeof(S);
        kernels.deinterleave(transpose, scaling::none, sizeof(S), cache->scratch, rows, tiles);
        done += tiles * per_vector;
    }
    return done;
}

/* Rows to interleaved frames: the tiles whose stores stay within the block's frames. */
template <typename S>
size_t route_from_rows(const row_kernels &kernels, const route_plan &plan,
                       const uint8_t *const *src, uint8_t *dst, size_t frames) {
    constexpr unsigned per_vector = 16 / sizeof(S);
    transpose_plan transpose;
    make_transpose_plan(plan, sizeof(S), transpose);
    if (frames < transpose.spare_frames + per_vector)
        return 0;
    const size_t tiles = (frames - transpose.spare_frames) / per_vector;
    kernels.interleave(transpose, scaling_of(plan, sizeof(S)), sizeof(S), src, dst, tiles);
    return tiles * per_vector;
}

} // namespace

template <typename S>
size_t route_rows(const route_plan &plan, unsigned n_dst_channels, unsigned slave_channels,
                  mux_route_cache *cache, const snd_pcm_channel_area_t *dst_areas,
                  snd_pcm_uframes_t dst_offset, const snd_pcm_channel_area_t *src_areas,
                  snd_pcm_uframes_t src_offset, snd_pcm_uframes_t frames) {
    constexpr unsigned bits = 8 * sizeof(S);
    const row_kernels *kernels = active_row_kernels();
    if (kernels == nullptr || plan.swap || plan.n_lanes != n_dst_channels || plan.n_lanes == 0)
        return 0;
    uint8_t *dst[max_channels];
    const uint8_t *src[max_channels];
    const bool rows_out = dst_rows(plan, dst_areas, bits, dst_offset, dst);
    const bool rows_in = src_rows(plan, src_areas, bits, src_offset, src);
    if (rows_out && rows_in)
        return route_runs<S>(*kernels, plan, dst, src, frames);
    if (plan.n_lanes < 2)
        return 0;
    shared_layout src_layout;
    if (rows_out && get_slave_layout(cache, src_areas, slave_channels, bits, src_layout)) {
        const S *from = reinterpret_cast<const S *>(
            frame_base(src_areas[src_layout.first_channel], src_offset));
        return route_to_rows<S>(*kernels, plan, slave_channels, cache, src_layout, from, dst,
                                frames);
    }
    if (rows_in && plainly_interleaved(plan, dst_areas, bits))
        return route_from_rows<S>(*kernels, plan, src,
                                  reinterpret_cast<uint8_t *>(frame_base(dst_areas[0], dst_offset)),
                                  frames);
    return 0;
}

template size_t route_rows<int16_t>(const route_plan &, unsigned, unsigned, mux_route_cache *,
                                    const snd_pcm_channel_area_t *, snd_pcm_uframes_t,
                                    const snd_pcm_channel_area_t *, snd_pcm_uframes_t,
                                    snd_pcm_uframes_t);
template size_t route_rows<int32_t>(const route_plan &, unsigned, unsigned, mux_route_cache *,
                                    const snd_pcm_channel_area_t *, snd_pcm_uframes_t,
                                    const snd_pcm_channel_area_t *, snd_pcm_uframes_t,
                                    snd_pcm_uframes_t);

} // namespace mux

// SPDX-License-Identifier: LGPL-2.1-or-later
/* Chooses, once per process, the best kernel level the CPU has, and routes each block through
 * it: whole vector blocks first, the reference kernels for the rest and for every layout the
 * vector kernels do not take. */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "plugin_utils.h"
#include "route_mix.h"
#include "route_plan.h"

#if defined(__arm__) && defined(MUX_HAVE_NEON)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace mux {

namespace {

constexpr const char kernel_variable[] = "MUX_ALSA_PLUGIN_KERNEL";

// A level counts only when its kernels were built in and the CPU has it. On aarch64 NEON belongs
// to the base architecture, so nothing is asked at run time.
kernel_level best_supported_level() {
#if defined(MUX_HAVE_AVX2)
    // Fills the CPU data that __builtin_cpu_supports reads, in case this runs before the runtime's
    // own constructors have done so.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        return kernel_level::avx2;
#elif defined(MUX_HAVE_NEON) && defined(__aarch64__)
    return kernel_level::neon;
#elif defined(MUX_HAVE_NEON) && defined(__arm__)
    /* Debian's armhf baseline is VFPv3-D16: NEON is there on most boards, not on all. */
    if (getauxval(AT_HWCAP) & HWCAP_NEON)
        return kernel_level::neon;
#endif
    return kernel_level::scalar;
}

/* The level named in the environment, when the CPU has it; the best one otherwise. */
kernel_level choose_level() {
    const kernel_level best = best_supported_level();
    const char *forced = getenv(kernel_variable);
    if (forced == NULL)
        return best;
    // A name that matches no level, or one this CPU lacks, ends the loop without a match and falls
    // back to the best level: "neon" on an AVX2 machine gives avx2.
    for (kernel_level level : {kernel_level::scalar, kernel_level::avx2, kernel_level::neon})
        if (strcmp(forced, kernel_level_name(level)) == 0 && kernel_level_supported(level))
            return level;
    return best;
}

// The scalar level has no vector kernel. Its null makes route_vectors report 0 frames done, which
// leaves the whole block to the reference kernels.
vector_kernel kernel_for(kernel_level level) {
    switch (level) {
#ifdef MUX_HAVE_AVX2
    case kernel_level::avx2:
        return route_blocks_avx2;
#endif
#ifdef MUX_HAVE_NEON
    case kernel_level::neon:
        return route_blocks_neon;
#endif
    default:
        return nullptr;
    }
}

// Leaves the mixes out of the comparison: a mixed lane is plain silence to the vector kernels, so
// a change of its terms alone does not make a cached plan stale.
bool same_lanes(const route_plan &a, const route_plan &b) {
    return a.swap == b.swap && a.scales == b.scales && a.conversion == b.conversion &&
           same_plain_routing(a, b);
}

// The size is compared before the offsets because std::equal reads `channels` entries from both
// sides.
bool same_layout(const mux_route_cache::entry &e, const shared_layout &b, unsigned channels) {
    return e.src_stride == b.stride && e.src_first_channel == b.first_channel &&
           e.src_offset.size() == channels &&
           std::equal(e.src_offset.data(), e.src_offset.data() + channels, b.offset);
}

/* The entry's copy of a layout; the storage is the slave's channels', reserved at prepare. */
void keep_layout(mux_route_cache::entry &e, const shared_layout &src, unsigned channels) {
    e.src_stride = src.stride;
    e.src_first_channel = src.first_channel;
    e.src_extent = src.extent;
    // reserve also sets the size, which same_layout later compares with the channel count. It
    // allocates only when `channels` exceeds the capacity.
    e.src_offset.reserve(channels);
    std::copy(src.offset, src.offset + channels, e.src_offset.data());
}

// Null at the scalar level. route_vectors calls the result untested: cache_entry sets
// gathers_usable only when this was not null, and the level does not change within a process.
gather_frames_kernel active_frame_gather() {
#ifdef MUX_HAVE_AVX2
    if (active_kernel_level() == kernel_level::avx2)
        return gather_frames_avx2;
#endif
#ifdef MUX_HAVE_NEON
    if (active_kernel_level() == kernel_level::neon)
        return gather_frames_neon;
#endif
    return nullptr;
}

/* A wide slave's frame (more samples than the narrow design's 32) of which the lanes read a
 * quarter or less: a byte shuffle would load a chunk for nearly every sample. */
bool sparse_in_wide_frame(const route_plan &plan, const shared_layout &src) {
    // Silent lanes read nothing and are not counted; two lanes with the same source count twice.
    // With a stride of 64 samples, 16 reading lanes are sparse (4 * 16 = 64) and 17 are not (68).
    unsigned read = 0;
    for (unsigned d = 0; d < plan.n_lanes; ++d)
        read += plan.lanes[d].rule == lane::copy || plan.lanes[d].rule == lane::scale;
    return src.stride > static_cast<ptrdiff_t>(default_max_channels) &&
           4 * static_cast<ptrdiff_t>(read) <= src.stride;
}

/* Routes as many whole blocks as the vector kernels can take; returns the frames done. */
size_t route_vectors(const route_plan &plan, const shared_layout &src_layout, unsigned src_channels,
                     mux_route_cache *cache, const char *src, char *dst, size_t frames) {
    const vector_kernel kernel = active_vector_kernel();
    if (kernel == nullptr || plan.swap || cache == NULL)
        return 0;
    const unsigned sample_bytes = plan.conversion.dst_bytes;
    // The reference points into the cache, and a later lookup with another plan or layout may
    // refill that entry, so it is used within this call only.
    const mux_route_cache::entry &e =
        cached_entry(*cache, plan, src_layout, src_channels, sample_bytes);
    // The scaling width is the application's, since samples are converted before they are scaled:
    // an S16 slave feeding S32 scales as s32.
    const scaling scale = !plan.scales        ? scaling::none
                          : sample_bytes == 4 ? scaling::s32
                                              : scaling::s16;
    // When both plans could serve, the frame gather wins over the shuffle. It returns frames done
    // by itself, whereas the shuffle kernel below works in blocks.
    if (e.gathers_usable)
        return active_frame_gather()(e.gathers[0], scale, src_layout.stride,
                                     reinterpret_cast<const uint8_t *>(src),
                                     reinterpret_cast<uint8_t *>(dst), frames);
    const shuffle_plan *shuffle = e.usable ? &e.shuffle : nullptr;
    if (shuffle == nullptr)
        return 0;
    const size_t blocks = safe_blocks(*shuffle, frames, src_layout, plan.conversion.src_bytes);
    kernel(*shuffle, scale, reinterpret_cast<const uint8_t *>(src),
           reinterpret_cast<uint8_t *>(dst), blocks);
    // Blocks turned into the caller's unit: 10 blocks of 4 frames are 40 frames, and the remainder
    // goes to route_interleaved.
    return blocks * shuffle->block_frames;
}

/* The application's side must be plainly interleaved (the groups write a contiguous run), the
 * slave's may be any single-buffer layout. Everything else goes channel by channel. */
void route_samples(const route_plan &plan, unsigned n_dst_channels, unsigned slave_channels,
                   mux_route_cache *cache, const snd_pcm_channel_area_t *dst_areas,
                   snd_pcm_uframes_t dst_offset, const snd_pcm_channel_area_t *src_areas,
                   snd_pcm_uframes_t src_offset, snd_pcm_uframes_t frames) {
    const unsigned dst_bytes = plan.conversion.dst_bytes, src_bytes = plan.conversion.src_bytes;
    shared_layout src, dst;
    // The order of the tests matters: `dst` is read only after get_shared_layout has filled it,
    // and the slave's layout is looked up last, once the application's side has qualified.
    bool interleaved = plan.n_lanes == n_dst_channels &&
                       get_shared_layout(dst_areas, plan.n_lanes, 8 * dst_bytes, dst) &&
                       dst.stride == static_cast<ptrdiff_t>(plan.n_lanes) &&
                       dst.first_channel == 0 &&
                       get_slave_layout(cache, src_areas, slave_channels, 8 * src_bytes, src);
    // A matching stride is not enough, as each lane must sit at its own index: a stereo buffer
    // with offsets 1, 0 has stride 2 but is refused.
    for (unsigned d = 0; interleaved && d < plan.n_lanes; ++d)
        interleaved = dst.offset[d] == static_cast<int32_t>(d);
    if (!interleaved) {
        /* The row kernels move samples as they are: no width conversion. */
        size_t done = 0;
        if (plan.conversion.copies() && dst_bytes == 2)
            done = route_rows<int16_t>(plan, n_dst_channels, slave_channels, cache, dst_areas,
                                       dst_offset, src_areas, src_offset, frames);
        else if (plan.conversion.copies() && dst_bytes == 4)
            done = route_rows<int32_t>(plan, n_dst_channels, slave_channels, cache, dst_areas,
                                       dst_offset, src_areas, src_offset, frames);
        // Takes whatever the row kernels left, which is the whole block when the conversion
        // changes the samples. Both offsets move on by `done`, so no frame is written twice or
        // missed.
        if (done < frames)
            route_by_area(plan, dst_areas, dst_offset + done, src_areas, src_offset + done,
                          frames - done);
        return;
    }
    // The slave's base is the area of its first channel, which need not be channel 0; the
    // application's was checked above to be channel 0.
    const char *from = frame_base(src_areas[src.first_channel], src_offset);
    char *to = frame_base(dst_areas[0], dst_offset);
    const size_t done = route_vectors(plan, src, slave_channels, cache, from, to, frames);
    // Strides count samples, so each side is multiplied by its own sample width. After 8 frames, a
    // slave of stride 32 at 3 bytes has moved 768 bytes, and 2 lanes at 4 bytes have moved 64.
    if (done < frames)
        route_interleaved(plan, src, from + done * src.stride * src_bytes,
                          to + done * plan.n_lanes * dst_bytes, frames - done);
}

} // namespace

namespace {

// Finds the entry made for this plan, layout and width, or makes one. Two entries are kept so that
// two routings used in turn, block after block, both stay cached instead of remaking each other's
// plans.
mux_route_cache::entry &cache_entry(mux_route_cache &cache, const route_plan &plan,
                                    const shared_layout &src, unsigned src_channels,
                                    unsigned sample_bytes) {
    for (unsigned k = 0; k < 2; ++k) {
        mux_route_cache::entry &e = cache.entries[k];
        if (e.sample_bytes == sample_bytes && e.src_channels == src_channels &&
            same_lanes(e.plan, plan) && same_layout(e, src, src_channels)) {
            cache.latest = k;
            return e;
        }
    }
    // Flips between 0 and 1, so the entry replaced is the one not used last.
    cache.latest ^= 1;
    mux_route_cache::entry &e = cache.entries[cache.latest];
    // Copies the lanes into the storage the entry already has, and so allocates nothing when
    // reserve_route_cache made enough room.
    e.plan = plan;
    keep_layout(e, src, src_channels);
    e.src_channels = src_channels;
    e.sample_bytes = sample_bytes;
    e.usable = make_shuffle_plan(plan, src, sample_bytes, e.shuffle);
    // The capacity test comes first because `gathers[0]` exists only after a reserve for a wide
    // slave. The gather moves samples unconverted and unswapped, hence the tests on `swap` and
    // `copies()`.
    e.gathers_usable = e.gathers.capacity() > 0 && active_frame_gather() != nullptr && !plan.swap &&
                       plan.conversion.copies() && sparse_in_wide_frame(plan, src) &&
                       make_frame_gather_plan(plan, src, sample_bytes, e.gathers[0]);
    // Only marks the transpose plan as stale; cached_slave_transpose makes it when a row stream
    // first asks for it.
    e.rows_made = false;
    return e;
}

} // namespace

// Null means the lanes could not be put into a shuffle plan. The pointer goes into the cache, so a
// later lookup that refills the entry changes what it points to.
const shuffle_plan *cached_shuffle(mux_route_cache &cache, const route_plan &plan,
                                   const shared_layout &src, unsigned src_channels,
                                   unsigned sample_bytes) {
    const mux_route_cache::entry &e = cache_entry(cache, plan, src, src_channels, sample_bytes);
    return e.usable ? &e.shuffle : nullptr;
}

const mux_route_cache::entry &cached_entry(mux_route_cache &cache, const route_plan &plan,
                                           const shared_layout &src, unsigned src_channels,
                                           unsigned sample_bytes) {
    return cache_entry(cache, plan, src, src_channels, sample_bytes);
}

// For a wide slave, comparing the areas with the last ones seen replaces working out the layout
// for each block. Narrow slaves, a null cache and more channels than were reserved go straight to
// get_shared_layout.
bool get_slave_layout(mux_route_cache *cache, const snd_pcm_channel_area_t *areas, unsigned n,
                      unsigned bits, shared_layout &layout) {
    if (cache == nullptr || n <= default_max_channels || n > cache->wide_slave.areas.capacity())
        return get_shared_layout(areas, n, bits, layout);
    auto &wide = cache->wide_slave;
    // The size test comes first: after reserve_route_cache it is 0, which no wide `n` equals, so
    // the first block always works the layout out anew. The areas' addresses are compared too, so
    // a moved buffer does the same.
    const bool same = wide.areas.size() == n && wide.bits == bits &&
                      memcmp(wide.areas.data(), areas, n * sizeof(*areas)) == 0;
    if (!same) {
        wide.shared = get_shared_layout(areas, n, bits, layout);
        // `n` was checked against the capacity above, so this takes the full size without
        // allocating, and the copy below fits.
        wide.areas.resize_within(n);
        std::copy(areas, areas + n, wide.areas.data());
        wide.bits = bits;
        // A refusal is remembered as well: the areas are stored either way, and the same areas
        // then return false without another attempt.
        if (wide.shared) {
            wide.offset.resize_within(n);
            std::copy(layout.offset, layout.offset + n, wide.offset.data());
            wide.stride = layout.stride;
            wide.first_channel = layout.first_channel;
            wide.extent = layout.extent;
        }
        return wide.shared;
    }
    if (!wide.shared)
        return false;
    std::copy(wide.offset.data(), wide.offset.data() + n, layout.offset);
    layout.stride = wide.stride;
    layout.first_channel = wide.first_channel;
    layout.extent = wide.extent;
    return true;
}

// Returns the plan kept in the entry, or one made in the caller's `spare` when no row storage was
// reserved. In the second case it is made again on every call and lives only as long as `spare`.
const transpose_plan *cached_slave_transpose(mux_route_cache &cache, const route_plan &plan,
                                             const shared_layout &src, unsigned src_channels,
                                             unsigned sample_bytes, transpose_plan &spare) {
    mux_route_cache::entry &e = cache_entry(cache, plan, src, src_channels, sample_bytes);
    if (e.rows.capacity() == 0)
        return make_slave_transpose_plan(plan, src, sample_bytes, spare) ? &spare : nullptr;
    // rows_usable means something only once rows_made is set. Keeping the two apart lets a failed
    // attempt be remembered instead of repeated for each block.
    if (!e.rows_made) {
        e.rows_usable = make_slave_transpose_plan(plan, src, sample_bytes, e.rows[0]);
        e.rows_made = true;
    }
    return e.rows_usable ? &e.rows[0] : nullptr;
}

// The static is set on the first call and its initialisation is thread-safe; later calls only read
// it.
vector_kernel active_vector_kernel() {
    static const vector_kernel kernel = kernel_for(active_kernel_level());
    return kernel;
}

// Null at the scalar level. The last NEON member is null, so that kernel has to be tested for
// before it is called even when the table itself is there.
const row_kernels *active_row_kernels() {
#ifdef MUX_HAVE_AVX2
    static constexpr row_kernels avx2 = {scale_run_avx2, interleave_avx2, deinterleave_avx2,
                                         gather_rows_avx2};
    if (active_kernel_level() == kernel_level::avx2)
        return &avx2;
#endif
#ifdef MUX_HAVE_NEON
    static constexpr row_kernels neon = {scale_run_neon, interleave_neon, deinterleave_neon,
                                         nullptr};
    if (active_kernel_level() == kernel_level::neon)
        return &neon;
#endif
    return nullptr;
}

// These are also the spellings choose_level accepts from the environment, so changing one changes
// what the variable takes.
const char *kernel_level_name(kernel_level level) {
    switch (level) {
    case kernel_level::avx2:
        return "avx2";
    case kernel_level::neon:
        return "neon";
    default:
        return "scalar";
    }
}

// Asks best_supported_level, not active_kernel_level: choose_level calls this while the active
// level's static is still being initialised, and going back into it there would be undefined.
bool kernel_level_supported(kernel_level level) {
    const kernel_level best = best_supported_level();
    return level == kernel_level::scalar || level == best;
}

// The environment is read on the first call only; changing the variable later has no effect in the
// same process.
kernel_level active_kernel_level() {
    static const kernel_level level = choose_level();
    return level;
}

void route_block(const route_plan &plan, unsigned sample_bytes, unsigned n_dst_channels,
                 unsigned slave_channels, mux_route_cache *cache,
                 const snd_pcm_channel_area_t *dst_areas, snd_pcm_uframes_t dst_offset,
                 const snd_pcm_channel_area_t *src_areas, snd_pcm_uframes_t src_offset,
                 snd_pcm_uframes_t frames) {
    // A pair of formats without a conversion, or a width other than the plan's, leaves the
    // application's buffer untouched.
    if (plan.conversion.src_bytes == 0 || plan.conversion.dst_bytes != sample_bytes)
        return;
    const bool mixes = plan.mixes != nullptr && plan.mixes->n_lanes > 0;
    /* The plain kernels write a mixed output's silence, which the mix pass then replaces: with
     * every output mixed they have nothing else to write. */
    bool all_mixed = mixes && plan.n_lanes == n_dst_channels;
    // A single lane without a mix entry is enough to need the plain pass. So is a plan whose lane
    // count differs from the outputs', which starts the loop at false.
    for (unsigned d = 0; all_mixed && d < plan.n_lanes; ++d)
        all_mixed = plan.lanes[d].mix >= 0;
    if (!all_mixed)
        route_samples(plan, n_dst_channels, slave_channels, cache, dst_areas, dst_offset, src_areas,
                      src_offset, frames);
    if (mixes)
        route_mixes(plan, dst_areas, dst_offset, src_areas, src_offset, frames);
}

// Has to run before the transfer starts, since the lookups there count on storage already being
// large enough. It may run again with other parameters: contents are kept and storage never
// shrinks.
void reserve_route_cache(mux_route_cache &cache, unsigned lanes, unsigned sample_bytes,
                         unsigned slave_channels, bool rows) {
    for (mux_route_cache::entry &e : cache.entries) {
        if (rows)
            e.rows.reserve(1);
        e.plan.lanes.reserve(lanes);
        // reserve has just set the size to `lanes`; this puts back the count the entry's plan
        // really holds.
        e.plan.lanes.resize_within(e.plan.n_lanes);
        // The same for the offsets. Without it an entry made for 2 channels would, after a reserve
        // for 8, claim 8 offsets of which 6 were never taken from a layout.
        const unsigned held = e.src_offset.size();
        e.src_offset.reserve(slave_channels);
        e.src_offset.resize_within(held);
        if (sample_bytes == 2 || sample_bytes == 4)
            e.shuffle.reserve(shuffle_pairs(lanes, sample_bytes),
                              shuffle_vectors(lanes, sample_bytes));
    }
    // The same limit as in get_slave_layout. Narrow slaves keep a gather capacity of 0, which is
    // what stops cache_entry from making a gather plan for them.
    if (slave_channels > default_max_channels) {
        for (mux_route_cache::entry &e : cache.entries)
            e.gathers.reserve(1);
        cache.wide_slave.areas.reserve(slave_channels);
        cache.wide_slave.offset.reserve(slave_channels);
    }
    /* New parameters: the areas are looked at again. */
    cache.wide_slave.areas.resize_within(0);
}

// With nothrow a failed allocation comes back as null for the check to see instead of as an
// exception. The caller owns the cache and gives it back through free_route_cache.
mux_route_cache *new_route_cache() {
    auto *cache = new (std::nothrow) mux_route_cache{};
    PLUGIN_CHECK(cache != NULL);
    return cache;
}

// A null cache is allowed, as delete does nothing with it.
void free_route_cache(mux_route_cache *cache) {
    delete cache;
}

} // namespace mux

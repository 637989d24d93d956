// SPDX-License-Identifier: LGPL-2.1-or-later
/* Inside the routing layer: the layouts, the scalar group plan and the byte-shuffle plan that
 * every vector kernel carries out. Plain records, so that the files built with an instruction
 * set's own flags share nothing with the rest but data. */
#ifndef ROUTE_PLAN_H
#define ROUTE_PLAN_H

#include <cstddef>
#include <cstdint>

#include "route.h"

namespace mux {

/* The layout of one side when all its channels share one buffer and one step; false when not.
 * Offsets count samples from the channel that comes first in the frame, which need not be
 * channel 0 (a multi or share slave may reorder them). */
struct shared_layout {
    ptrdiff_t stride; /* samples from one frame to the next */
    unsigned first_channel;
    int32_t offset[max_channels];
    int32_t extent; /* samples from the first channel to the end of the last one */
};

bool get_shared_layout(const snd_pcm_channel_area_t *areas, unsigned n, unsigned bits,
                       shared_layout &layout);

/* Interleaved frames are routed a group at a time: a group holds enough frames for 32 or more
 * output samples, so the gather and the scaling run over one long contiguous run instead of a
 * loop per channel, whatever the channel count. */
constexpr unsigned group_samples = 32;
constexpr unsigned max_group = max_channels > 2 * group_samples ? max_channels : 2 * group_samples;

template <typename S> struct group_plan {
    unsigned frames;              /* frames per group */
    unsigned samples;             /* output samples per group */
    int32_t src_index[max_group]; /* bytes from the group's first frame */
    S mask[max_group];            /* 0 for silence */
    uint32_t multiplier[max_group];
};

/* The scaling of one 16-byte vector, lane by lane. S16: the Q16.16 multiplier as its fraction
 * F and integer half I, with a mask of the lanes where F >= 32768 (a signed 16-bit high
 * multiply then needs x added back), and whether any I exceeds 1. S32: the whole multiplier,
 * and the range of samples whose scaled value fits 32 bits (those beyond saturate), so that
 * the clamp is a 32-bit comparison of the input instead of one of the 64-bit products. */
struct vector_scaling {
    alignas(16) int16_t fraction[8];
    alignas(16) int16_t fraction_fix[8];
    alignas(16) int16_t integer[8];
    bool wide_integer;
    int64_t multiplier[4];
    alignas(16) int32_t s32_highest[4];
    alignas(16) int32_t s32_lowest[4];
};

/* From the multipliers of the vector's 16 / sample_bytes lanes. */
void make_vector_scaling(const uint32_t *multipliers, unsigned sample_bytes,
                         vector_scaling &scaling);

/* A block of frames whose output is a whole number of 16-byte vectors is built by byte
 * shuffles: each output vector is the OR of shuffles of the 16-byte source chunks that feed
 * it, a control byte with the top bit set clearing its lane (which gives silence for free:
 * PSHUFB and NEON's TBL both read it so). The plan's arrays follow the output frame's size:
 * a frame of n lanes of b bytes makes blocks of n * b / gcd(n * b, 16) vectors. */
struct alignas(16) control_bytes {
    uint8_t byte[16];
};
struct alignas(8) half_control_bytes {
    uint8_t byte[2][8];
};

struct shuffle_plan {
    /* Bytes from one source chunk to the next: 16, or 12 over packed 24-bit samples, so that
     * every chunk starts on a sample and four consecutive ones fill one output vector of
     * S32 from one load. */
    unsigned chunk_bytes = 0;
    /* Bytes from the block's first to where its first chunk starts: the kernels read the
     * block from there. */
    unsigned src_origin = 0;
    unsigned block_frames = 0;
    unsigned src_block_bytes = 0;
    unsigned out_vectors = 0;
    unsigned src_read_bytes = 0; /* bytes a block's loads reach from its first chunk */
    unsigned n_pairs = 0;
    uint16_t *pair_out = nullptr;
    uint16_t *pair_chunk = nullptr;
    uint8_t (*control)[16] = nullptr;
    /* The same pairs with every output vector fed by exactly `depth` of them (padded with
     * pairs that clear every lane), for the kernels whose loops unroll completely; 0 when
     * they would not fit the pairs' storage. */
    unsigned depth = 0;
    uint16_t *uniform_pair = nullptr;
    /* The pairs of each output vector folded into one lookup in a table of `table_width`
     * source chunks (0 when some vector needs more than four), for instruction sets whose
     * table lookups read up to 64 bytes (NEON's TBL). `table_consecutive`: every vector's
     * chunks are adjacent and within the block's reads, so a table loads as one run. */
    unsigned table_width = 0;
    bool table_consecutive = 0;
    uint16_t (*table_chunk)[4] = nullptr;
    uint8_t (*table_control)[16] = nullptr;
    /* The same for lookups that write 8 bytes from up to 32 (32-bit ARM's VTBL): each half of
     * an output vector reads a window of `half_width` 8-byte words (0: some half needs more)
     * starting `half_start` bytes into the block. */
    unsigned half_width = 0;
    uint32_t (*half_start)[2] = nullptr;
    uint8_t (*half_control)[2][8] = nullptr;
    /* The scaling of each output vector. */
    vector_scaling *scaling = nullptr;

    shuffle_plan() = default;
    shuffle_plan(const shuffle_plan &) = delete;
    shuffle_plan &operator=(const shuffle_plan &) = delete;
    /* Storage for blocks of up to `vectors` output vectors of `pairs` pairs; allocates only
     * when there is less. */
    void reserve(unsigned pairs, unsigned vectors);
    unsigned pair_capacity() const { return pair_out_storage.size(); }
    unsigned vector_capacity() const { return scaling_storage.size(); }

  private:
    struct chunk_quad {
        uint16_t chunk[4];
    };
    struct start_pair {
        uint32_t start[2];
    };
    sized_array<uint16_t> pair_out_storage, pair_chunk_storage, uniform_storage;
    sized_array<control_bytes> control_storage, table_control_storage;
    sized_array<chunk_quad> table_chunk_storage;
    sized_array<start_pair> half_start_storage;
    sized_array<half_control_bytes> half_control_storage;
    sized_array<vector_scaling> scaling_storage;
};

/* The vectors of one block of output frames of `lanes` lanes of `sample_bytes`, and the most
 * pairs such a block can need (one per output sample, and a blank). */
unsigned shuffle_vectors(unsigned lanes, unsigned sample_bytes);
unsigned shuffle_pairs(unsigned lanes, unsigned sample_bytes);

bool make_shuffle_plan(const route_plan &plan, const shared_layout &src, unsigned sample_bytes,
                       shuffle_plan &shuffle);

/* The number of whole blocks whose loads stay within the bytes of the frames they route;
 * `sample_bytes` is the slave's. */
size_t safe_blocks(const shuffle_plan &shuffle, size_t frames, const shared_layout &src,
                   unsigned sample_bytes);

/* What the vector kernels do with the gathered samples. */
enum class scaling { none, s16, s32 };

/* One vector kernel: routes `blocks` whole blocks of the plan from `src` (the first channel of
 * the first frame) to `dst` (an interleaved run of output frames). */
using vector_kernel = void (*)(const shuffle_plan &shuffle, scaling scale, const uint8_t *src,
                               uint8_t *dst, size_t blocks);

#ifdef MUX_HAVE_AVX2
void route_blocks_avx2(const shuffle_plan &shuffle, scaling scale, const uint8_t *src, uint8_t *dst,
                       size_t blocks);
#endif
#ifdef MUX_HAVE_NEON
void route_blocks_neon(const shuffle_plan &shuffle, scaling scale, const uint8_t *src, uint8_t *dst,
                       size_t blocks);
#endif

/* Non-interleaved sides. A side whose channels each lie in one contiguous run (a buffer per
 * channel, or the channels one after another) is carried as rows, one per lane. Between rows
 * and interleaved frames of `lanes` samples, the vector kernels transpose tiles of one
 * vector's width of frames, `group` samples of the frame at a time: all of them when there
 * are 2 or 4 and fewer than a vector holds, a vector's width otherwise. With fewer samples
 * than that, the stores of an interleaving tile reach `spare_frames` frames past it
 * (rewritten in order by the next ones); with more, the last group overlaps the one before. */
/* The groups over a frame of up to twice the widest slave's samples (a share or multi slave's
 * frame holds other clients' too), a vector's width of at least 4 samples each and one that
 * overlaps. */
constexpr unsigned max_transpose_slots = 2 * max_channels;
constexpr unsigned max_groups = max_transpose_slots / 4 + 1;

struct transpose_plan {
    unsigned lanes;
    unsigned group;
    unsigned n_groups;
    unsigned spare_frames;
    unsigned first_lane[max_groups];
    /* Interleaving: the scaling of an interleaved vector of each group. */
    vector_scaling scaling[max_groups];
    /* Deinterleaving: the row that sample j of group k goes to (-1: none), scaled by that
     * row's own multiplier; `whole`: every sample of the group goes to a row. */
    int16_t row_of[max_groups][8];
    bool whole[max_groups];
    vector_scaling row_scaling[max_channels];
};

/* Between the lanes of the plan interleaved and their rows. */
void make_transpose_plan(const route_plan &plan, unsigned sample_bytes, transpose_plan &transpose);

/* From the slave's interleaved frames straight to the rows of the lanes that read them, when
 * no sample feeds two lanes and every channel lies within one frame that is not too wide;
 * false otherwise. */
bool make_slave_transpose_plan(const route_plan &plan, const shared_layout &src,
                               unsigned sample_bytes, transpose_plan &transpose);

/* Interleaved frames of `transpose.lanes` lanes into the rows (`rows[j]`: lane j's at the
 * first frame), `tiles` tiles of 16 / sample_bytes frames. */
using deinterleave_kernel = void (*)(const transpose_plan &transpose, scaling scale,
                                     unsigned sample_bytes, const uint8_t *src,
                                     uint8_t *const *rows, size_t tiles);
/* Rows (nullptr: silence) into interleaved frames, each interleaved vector scaled. */
using interleave_kernel = void (*)(const transpose_plan &transpose, scaling scale,
                                   unsigned sample_bytes, const uint8_t *const *rows, uint8_t *dst,
                                   size_t tiles);
/* One contiguous run of samples scaled by the one multiplier of `lane` (a vector of it);
 * returns the samples done, a whole number of vectors. */
using run_kernel = size_t (*)(unsigned sample_bytes, const vector_scaling &lane, const uint8_t *src,
                              uint8_t *dst, size_t samples);

/* The rows of a slave transpose plan's lanes fetched sample by sample, for lanes that read
 * few of a frame's samples (nullptr where the instruction set has no gathers); returns the
 * frames done. */
using gather_rows_kernel = size_t (*)(const transpose_plan &transpose, scaling scale,
                                      unsigned sample_bytes, const uint8_t *src,
                                      uint8_t *const *rows, size_t frames);

/* Interleaved output frames straight from the slave's, sample by sample, for lanes that read
 * few of a wide frame's samples (samples of one width, no conversion): blocks of
 * lcm(n, 32 / sample_bytes) samples of n lanes, each 32-byte output vector from one gather of
 * 32-bit words (S32) or two of words whose S16 halves are packed, with indices in samples
 * from the block's first frame and a mask that clears silent lanes. An S16 word is read so
 * that it stays within the frame: the sample and the one before it (the sample in the high
 * half, `shift` 16), except for the frame's first sample, read with the one after it. */
constexpr unsigned max_frame_gathers = 16;

struct frame_gather_plan {
    enum class halves { low, high, mixed }; /* where the S16 samples lie in the words */
    unsigned sample_bytes;
    unsigned block_frames;
    unsigned outputs; /* 32-byte vectors per block */
    halves s16_halves;
    bool masked; /* some lane is silent, or the words hold other samples beside */
    alignas(32) int32_t index[max_frame_gathers][8];
    alignas(32) int32_t shift[max_frame_gathers][8];
    alignas(32) int32_t mask[max_frame_gathers][8];
    vector_scaling scaling[max_frame_gathers][2]; /* of each output's two halves */
};

/* false when the lanes' blocks need more gathers than the plan holds. */
bool make_frame_gather_plan(const route_plan &plan, const shared_layout &src, unsigned sample_bytes,
                            frame_gather_plan &gathers);

/* Returns the frames done. */
using gather_frames_kernel = size_t (*)(const frame_gather_plan &gathers, scaling scale,
                                        ptrdiff_t stride, const uint8_t *src, uint8_t *dst,
                                        size_t frames);
#ifdef MUX_HAVE_AVX2
size_t gather_frames_avx2(const frame_gather_plan &gathers, scaling scale, ptrdiff_t stride,
                          const uint8_t *src, uint8_t *dst, size_t frames);
#endif
#ifdef MUX_HAVE_NEON
size_t gather_frames_neon(const frame_gather_plan &gathers, scaling scale, ptrdiff_t stride,
                          const uint8_t *src, uint8_t *dst, size_t frames);
#endif

struct row_kernels {
    run_kernel run;
    interleave_kernel interleave;
    deinterleave_kernel deinterleave;
    gather_rows_kernel gather;
};

#ifdef MUX_HAVE_AVX2
size_t scale_run_avx2(unsigned sample_bytes, const vector_scaling &lane, const uint8_t *src,
                      uint8_t *dst, size_t samples);
void interleave_avx2(const transpose_plan &transpose, scaling scale, unsigned sample_bytes,
                     const uint8_t *const *rows, uint8_t *dst, size_t tiles);
void deinterleave_avx2(const transpose_plan &transpose, scaling scale, unsigned sample_bytes,
                       const uint8_t *src, uint8_t *const *rows, size_t tiles);
size_t gather_rows_avx2(const transpose_plan &transpose, scaling scale, unsigned sample_bytes,
                        const uint8_t *src, uint8_t *const *rows, size_t frames);
#endif
#ifdef MUX_HAVE_NEON
size_t scale_run_neon(unsigned sample_bytes, const vector_scaling &lane, const uint8_t *src,
                      uint8_t *dst, size_t samples);
void interleave_neon(const transpose_plan &transpose, scaling scale, unsigned sample_bytes,
                     const uint8_t *const *rows, uint8_t *dst, size_t tiles);
void deinterleave_neon(const transpose_plan &transpose, scaling scale, unsigned sample_bytes,
                       const uint8_t *src, uint8_t *const *rows, size_t tiles);
#endif

/* The first sample of `offset` frames into an area. */
char *frame_base(const snd_pcm_channel_area_t &area, snd_pcm_uframes_t offset);

/* The reference kernels, for every conversion the plan may hold: any layout channel by
 * channel, and a run of interleaved output frames from a single-buffer slave (`src` is the first
 * channel of its first frame). */
void route_by_area(const route_plan &plan, const snd_pcm_channel_area_t *dst_areas,
                   snd_pcm_uframes_t dst_offset, const snd_pcm_channel_area_t *src_areas,
                   snd_pcm_uframes_t src_offset, snd_pcm_uframes_t frames);

void route_interleaved(const route_plan &plan, const shared_layout &src_layout, const char *src,
                       char *dst, size_t frames);

} // namespace mux

/* The shuffle plan depends only on the lanes and the slave's layout, which change when the
 * binding in force or the hardware parameters do: it is kept and made again only then. The
 * two latest are kept, so that switching back and forth (a fade's two bindings) makes none.
 * The transpose of the slave's frames straight to rows depends on the same, and is made the
 * first time a read into rows asks for it. The scratch holds a tile of interleaved frames on
 * their way to rows. */
struct mux_route_cache {
    struct entry {
        mux::route_plan plan;
        /* The slave layout the shuffle was made for: a shared_layout's fields, its offsets
         * as many as the slave's channels. */
        ptrdiff_t src_stride;
        unsigned src_first_channel;
        int32_t src_extent;
        mux::sized_array<int32_t> src_offset;
        unsigned src_channels;
        unsigned sample_bytes;
        bool usable;
        mux::shuffle_plan shuffle;
        /* For a wide slave only (the storage is made at prepare): the gathers that take the
         * place of the shuffles when the lanes read few of the frame's samples. */
        mux::sized_array<mux::frame_gather_plan> gathers;
        bool gathers_usable;
        /* The transpose of the slave's frames straight to rows, made the first time a read
         * into rows asks for it. The storage is made at prepare, for streams read into rows
         * only (a plan is some 50 KiB). */
        bool rows_made, rows_usable;
        mux::sized_array<mux::transpose_plan> rows;
    } entries[2];
    unsigned latest;
    /* A wide slave's layout (more channels than 32), which every block would otherwise find
     * again over all its channels: the areas it was found from and what they gave. The
     * storage is made at prepare, for wide slaves only. */
    struct {
        mux::sized_array<snd_pcm_channel_area_t> areas;
        mux::sized_array<int32_t> offset;
        unsigned bits;
        bool shared;
        ptrdiff_t stride;
        unsigned first_channel;
        int32_t extent;
    } wide_slave;
    static constexpr size_t scratch_bytes = 16384;
    alignas(64) uint8_t scratch[scratch_bytes + 64]; /* loads of a tile may reach past it */
};

namespace mux {

/* get_shared_layout of the slave's areas, taken from the cache when they are those of the
 * blocks before. */
bool get_slave_layout(mux_route_cache *cache, const snd_pcm_channel_area_t *areas, unsigned n,
                      unsigned bits, shared_layout &layout);

/* The cache's entry for these lanes and this layout, made when it is new. */
const mux_route_cache::entry &cached_entry(mux_route_cache &cache, const route_plan &plan,
                                           const shared_layout &src, unsigned src_channels,
                                           unsigned sample_bytes);

/* The cached shuffle plan for these lanes and this layout, or nullptr when none fits. */
const shuffle_plan *cached_shuffle(mux_route_cache &cache, const route_plan &plan,
                                   const shared_layout &src, unsigned src_channels,
                                   unsigned sample_bytes);

/* The cached plan of make_slave_transpose_plan for these lanes and this layout, or nullptr
 * when it cannot be made; made in `spare` where the cache holds no storage for it. */
const transpose_plan *cached_slave_transpose(mux_route_cache &cache, const route_plan &plan,
                                             const shared_layout &src, unsigned src_channels,
                                             unsigned sample_bytes, transpose_plan &spare);

/* The vector kernels of the level in force, nullptr at the scalar level. */
vector_kernel active_vector_kernel();
const row_kernels *active_row_kernels();

/* The frames of a block with a non-interleaved side that the vector kernels route (a prefix of
 * them); 0 when the layouts are not ones they take. */
template <typename S>
size_t route_rows(const route_plan &plan, unsigned n_dst_channels, unsigned slave_channels,
                  mux_route_cache *cache, const snd_pcm_channel_area_t *dst_areas,
                  snd_pcm_uframes_t dst_offset, const snd_pcm_channel_area_t *src_areas,
                  snd_pcm_uframes_t src_offset, snd_pcm_uframes_t frames);

} // namespace mux

#endif

// SPDX-License-Identifier: LGPL-2.1-or-later
/* The portable half of the routing layer: the lane plan made from a binding, the layouts of the
 * two sides and the byte-shuffle plan that the vector kernels carry out. */
#include "route_plan.h"

#include "route_mix.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace mux {

namespace {

/* The slave formats the routing converts: bytes per sample and how many of them, from the
 * lowest, hold the value. */
struct slave_sample {
    snd_pcm_format_t format;
    unsigned bytes;
    unsigned value_bytes;
};
constexpr slave_sample slave_samples[] = {{SND_PCM_FORMAT_S16_LE, 2, 2},
                                          {SND_PCM_FORMAT_S24_3LE, 3, 3},
                                          {SND_PCM_FORMAT_S24_LE, 4, 3},
                                          {SND_PCM_FORMAT_S32_LE, 4, 4}};

const slave_sample *slave_sample_of(snd_pcm_format_t format) {
    for (const slave_sample &s : slave_samples)
        if (s.format == format)
            return &s;
    return nullptr;
}

unsigned application_bytes(snd_pcm_format_t format) {
    return format == SND_PCM_FORMAT_S16_LE ? 2 : format == SND_PCM_FORMAT_S32_LE ? 4 : 0;
}

/* A mix, or an inverted connection (a mix of one term). One term that is not inverted is a
 * plain lane, and a mix of no channel the slave has is silence. */
lane mixed_lane(const struct connection &connection, mix_plan *mixes, unsigned slave_channels,
                const struct gain_table *gain_table, int32_t trim, unsigned sample_bytes) {
    const struct mix_term plain = {connection.src_channel, connection.gain_tenthdB,
                                   connection.invert};
    const struct mix_term *terms = connection.n_terms > 0 ? connection.terms : &plain;
    const uint32_t n = connection.n_terms > 0 ? connection.n_terms : 1;
    const struct mix_term *only = nullptr;
    unsigned present = 0;
    for (uint32_t t = 0; t < n; ++t)
        if (terms[t].src_channel >= 0 &&
            static_cast<unsigned>(terms[t].src_channel) < slave_channels) {
            only = &terms[t];
            ++present;
        }
    if (present == 0)
        return {lane::zero, 0, unity};
    if (present == 1 && !only->invert) {
        const int32_t gain = trimmed_gain(only->gain_tenthdB, trim, gain_table);
        const unsigned src = static_cast<unsigned>(only->src_channel);
        if (gain == 0)
            return {lane::copy, src, unity};
        return {lane::scale, src, plugin_gain_tenthdB_to_multiplier(gain_table, gain)};
    }
    lane l = {lane::zero, 0, unity};
    if (mixes != nullptr)
        l.mix = add_mix_lane(*mixes, terms, n, slave_channels, gain_table, trim, sample_bytes);
    return l;
}

} // namespace

int32_t trimmed_gain(int32_t gain_tenthdB, int32_t trim_tenthdB, const struct gain_table *table) {
    const int64_t sum = int64_t{gain_tenthdB} + trim_tenthdB;
    return static_cast<int32_t>(
        std::clamp<int64_t>(sum, int64_t{table->min_dB} * 10, int64_t{table->max_dB} * 10));
}

bool slave_format_converted(snd_pcm_format_t slave_format) {
    return slave_sample_of(slave_format) != nullptr;
}

sample_conversion conversion_between(snd_pcm_format_t slave_format, snd_pcm_format_t format) {
    const unsigned dst_bytes = application_bytes(format);
    if (dst_bytes == 0)
        return {};
    /* One format on both sides (or one width in another byte order, which only the tests
     * reach) is a plain copy. */
    if (slave_format == format ||
        (snd_pcm_format_physical_width(slave_format) == static_cast<int>(8 * dst_bytes) &&
         snd_pcm_format_width(slave_format) == static_cast<int>(8 * dst_bytes)))
        return widening(dst_bytes, dst_bytes, dst_bytes);
    const slave_sample *s = slave_sample_of(slave_format);
    return s == nullptr ? sample_conversion{} : widening(s->bytes, s->value_bytes, dst_bytes);
}

bool same_plain_routing(const route_plan &a, const route_plan &b) {
    if (a.n_lanes != b.n_lanes)
        return false;
    for (unsigned d = 0; d < a.n_lanes; ++d)
        if (a.lanes[d].rule != b.lanes[d].rule || a.lanes[d].src != b.lanes[d].src ||
            a.lanes[d].multiplier != b.lanes[d].multiplier)
            return false;
    return true;
}

bool same_routing(const route_plan &a, const route_plan &b) {
    if (!same_plain_routing(a, b))
        return false;
    for (unsigned d = 0; d < a.n_lanes; ++d) {
        const int32_t ma = a.lanes[d].mix, mb = b.lanes[d].mix;
        if ((ma < 0) != (mb < 0))
            return false;
        if (ma >= 0 &&
            !same_mix(*a.mixes, static_cast<unsigned>(ma), *b.mixes, static_cast<unsigned>(mb)))
            return false;
    }
    return true;
}

void make_route_plan(route_plan &plan, connection_list connections,
                     const struct gain_table *gain_table, unsigned n_dst_channels,
                     unsigned slave_channels, snd_pcm_format_t slave_format,
                     snd_pcm_format_t format, const int32_t *trims, mix_plan *mixes) {
    plan.conversion = conversion_between(slave_format, format);
    /* Scaling works on the application's samples: a copy keeps the slave's byte order, a
     * conversion writes the application's. */
    const bool foreign_order =
        snd_pcm_format_cpu_endian(plan.conversion.copies() ? slave_format : format) == 0;
    plan.n_lanes = std::min(n_dst_channels, max_channels);
    plan.lanes.reserve(plan.n_lanes);
    std::fill(plan.lanes.data(), plan.lanes.data() + plan.n_lanes, lane{});
    plan.scales = plan.swap = false;
    plan.mixes = mixes;
    if (mixes != nullptr) {
        mixes->n_terms = mixes->n_lanes = 0;
        mixes->swap = foreign_order;
    }
    for (connection_list c = connections; *c != NULL; ++c) {
        const struct connection *connection = *c;
        if (connection->dst_channel < 0 ||
            static_cast<unsigned>(connection->dst_channel) >= plan.n_lanes)
            continue;
        lane &l = plan.lanes[static_cast<unsigned>(connection->dst_channel)];
        const int32_t trim = trims == nullptr ? 0 : trims[connection->dst_channel];
        if (connection->n_terms > 0 || connection->invert) {
            l = mixed_lane(*connection, mixes, slave_channels, gain_table, trim,
                           plan.conversion.dst_bytes);
            if (l.rule == lane::scale)
                plan.swap = foreign_order;
            continue;
        }
        const int32_t gain = trims == nullptr
                                 ? connection->gain_tenthdB
                                 : trimmed_gain(connection->gain_tenthdB, trim, gain_table);
        if (connection->src_channel < 0 ||
            static_cast<unsigned>(connection->src_channel) >= slave_channels) {
            l = {lane::zero, 0, unity};
        } else if (gain == 0) {
            l = {lane::copy, static_cast<unsigned>(connection->src_channel), unity};
        } else {
            l = {lane::scale, static_cast<unsigned>(connection->src_channel),
                 plugin_gain_tenthdB_to_multiplier(gain_table, gain)};
            plan.swap = foreign_order;
        }
    }
    for (unsigned d = 0; d < plan.n_lanes; ++d) {
        plan.scales |= plan.lanes[d].rule == lane::scale;
    }
}

route_plan make_route_plan(connection_list connections, const struct gain_table *gain_table,
                           unsigned n_dst_channels, unsigned slave_channels,
                           snd_pcm_format_t slave_format, snd_pcm_format_t format,
                           const int32_t *trims, mix_plan *mixes) {
    route_plan plan;
    make_route_plan(plan, connections, gain_table, n_dst_channels, slave_channels, slave_format,
                    format, trims, mixes);
    return plan;
}

namespace {

/* The samples x for which floor(x * m / 65536) fits 32 bits: -2^47 <= x * m < 2^47. The
 * quotient comes from a double and is corrected by exact products: plans are made for every
 * block of a row layout, and a 64-bit integer division is a library call on 32-bit ARM. */
void fitting_range_s32(uint32_t m, int32_t &lowest, int32_t &highest) {
    constexpr int64_t limit = INT64_C(1) << 47;
    if (m <= unity) {
        lowest = INT32_MIN;
        highest = INT32_MAX;
        return;
    }
    const int64_t multiplier = m;
    int64_t q = static_cast<int64_t>(static_cast<double>(limit) / static_cast<double>(m));
    while (q * multiplier >= limit)
        --q;
    while ((q + 1) * multiplier < limit)
        ++q;
    highest = static_cast<int32_t>(q); /* the largest x with x * m < 2^47 */
    lowest = static_cast<int32_t>(-(q + ((q + 1) * multiplier == limit ? 1 : 0)));
}

void set_lane_scaling(uint32_t m, unsigned sample_bytes, unsigned j, vector_scaling &scaling) {
    if (sample_bytes == 4) {
        scaling.multiplier[j] = m;
        fitting_range_s32(m, scaling.s32_lowest[j], scaling.s32_highest[j]);
        return;
    }
    const uint32_t f = m & 0xFFFF, i = m >> 16;
    scaling.fraction[j] = static_cast<int16_t>(f);
    scaling.fraction_fix[j] = f >= 0x8000 ? -1 : 0;
    scaling.integer[j] = static_cast<int16_t>(i);
    scaling.wide_integer |= i > 1;
}

} // namespace

void make_vector_scaling(const uint32_t *multipliers, unsigned sample_bytes,
                         vector_scaling &scaling) {
    scaling.wide_integer = false;
    for (unsigned j = 0; j < 16 / sample_bytes; ++j)
        set_lane_scaling(multipliers[j], sample_bytes, j, scaling);
}

namespace {

/* One pass over the areas: this runs at every block, over every channel of a wide slave, so
 * the sample width is a constant of the loop (16 and 32 bits divide by shifts). */
template <unsigned Bits>
bool find_shared_layout(const snd_pcm_channel_area_t *areas, unsigned n, unsigned bits,
                        shared_layout &layout) {
    const unsigned width = Bits != 0 ? Bits : bits;
    const void *addr = areas[0].addr;
    const unsigned step = areas[0].step;
    if (step % width != 0)
        return false;
    unsigned lowest = 0, low = areas[0].first, high = areas[0].first;
    for (unsigned c = 0; c < n; ++c) {
        const unsigned first = areas[c].first;
        if (areas[c].addr != addr || areas[c].step != step || first % width != 0)
            return false;
        if (first < low)
            lowest = c, low = first;
        high = first > high ? first : high;
        layout.offset[c] = static_cast<int32_t>(first / width);
    }
    const int32_t base = static_cast<int32_t>(low / width);
    for (unsigned c = 0; c < n; ++c)
        layout.offset[c] -= base;
    layout.first_channel = lowest;
    layout.extent = static_cast<int32_t>(high / width) - base + 1;
    layout.stride = step / width;
    return true;
}

} // namespace

bool get_shared_layout(const snd_pcm_channel_area_t *areas, unsigned n, unsigned bits,
                       shared_layout &layout) {
    if (n == 0 || n > max_channels)
        return false;
    return bits == 16   ? find_shared_layout<16>(areas, n, bits, layout)
           : bits == 32 ? find_shared_layout<32>(areas, n, bits, layout)
                        : find_shared_layout<0>(areas, n, bits, layout);
}

void shuffle_plan::reserve(unsigned pairs, unsigned vectors) {
    if (pairs > pair_capacity()) {
        pair_out_storage.reserve(pairs);
        pair_chunk_storage.reserve(pairs);
        uniform_storage.reserve(pairs);
        control_storage.reserve(pairs);
    }
    if (vectors > vector_capacity()) {
        table_chunk_storage.reserve(vectors);
        table_control_storage.reserve(vectors);
        half_start_storage.reserve(vectors);
        half_control_storage.reserve(vectors);
        scaling_storage.reserve(vectors);
    }
    pair_out = pair_out_storage.data();
    pair_chunk = pair_chunk_storage.data();
    uniform_pair = uniform_storage.data();
    control = reinterpret_cast<uint8_t(*)[16]>(control_storage.data());
    table_chunk = reinterpret_cast<uint16_t(*)[4]>(table_chunk_storage.data());
    table_control = reinterpret_cast<uint8_t(*)[16]>(table_control_storage.data());
    half_start = reinterpret_cast<uint32_t(*)[2]>(half_start_storage.data());
    half_control = reinterpret_cast<uint8_t(*)[2][8]>(half_control_storage.data());
    scaling = scaling_storage.data();
}

unsigned shuffle_vectors(unsigned lanes, unsigned sample_bytes) {
    const unsigned frame = lanes * sample_bytes;
    return frame == 0 ? 1 : frame / std::gcd(frame, 16u);
}

unsigned shuffle_pairs(unsigned lanes, unsigned sample_bytes) {
    return shuffle_vectors(lanes, sample_bytes) * (16 / sample_bytes) + 1;
}

namespace {

/* The pairs of output vector o are [begin, end): they are contiguous, in order of vectors, and
 * every vector has at least one. Calls visit(o, begin, end) for each vector. */
template <typename Visit> void for_each_vector(const shuffle_plan &shuffle, Visit &&visit) {
    for (unsigned o = 0, k = 0; o < shuffle.out_vectors; ++o) {
        const unsigned begin = k;
        while (k < shuffle.n_pairs && shuffle.pair_out[k] == o)
            ++k;
        visit(o, begin, k);
    }
}

void make_uniform(shuffle_plan &shuffle) {
    shuffle.depth = 0;
    for_each_vector(shuffle, [&](unsigned, unsigned begin, unsigned end) {
        shuffle.depth = std::max(shuffle.depth, end - begin);
    });
    if (shuffle.depth * shuffle.out_vectors > shuffle.pair_capacity() ||
        shuffle.n_pairs >= shuffle.pair_capacity()) {
        shuffle.depth = 0;
        return;
    }
    /* The padding pair: chunk 0 through a control that clears every lane. */
    const unsigned blank = shuffle.n_pairs;
    memset(shuffle.control[blank], 0x80, 16);
    shuffle.pair_chunk[blank] = 0;
    for_each_vector(shuffle, [&](unsigned o, unsigned begin, unsigned end) {
        for (unsigned q = 0; q < shuffle.depth; ++q)
            shuffle.uniform_pair[o * shuffle.depth + q] =
                static_cast<uint16_t>(begin + q < end ? begin + q : blank);
    });
}

/* Folds each output vector's pairs into one control over a table of its chunks: a lane fed by
 * the pair whose chunk is table entry t reads byte 16 * t + i. */
void make_tables(shuffle_plan &shuffle) {
    unsigned width = 0;
    for_each_vector(shuffle, [&](unsigned, unsigned begin, unsigned end) {
        width = std::max(width, end - begin);
    });
    shuffle.table_width = width <= 4 ? width : 0;
    if (shuffle.table_width == 0)
        return;
    /* Adjacent when every vector's chunks fit a run of `width` that the block reads anyway. */
    bool adjacent = true;
    for_each_vector(shuffle, [&](unsigned, unsigned begin, unsigned end) {
        const unsigned low = shuffle.pair_chunk[begin];
        adjacent &= shuffle.chunk_bytes == 16 && shuffle.pair_chunk[end - 1] < low + width &&
                    16 * (low + width) <= shuffle.src_read_bytes;
    });
    shuffle.table_consecutive = adjacent;
    for_each_vector(shuffle, [&](unsigned o, unsigned begin, unsigned end) {
        const unsigned low = shuffle.pair_chunk[begin];
        memset(shuffle.table_control[o], 0x80, 16);
        for (unsigned t = 0; t < width; ++t) {
            const unsigned k = begin + t;
            shuffle.table_chunk[o][t] = static_cast<uint16_t>(adjacent  ? low + t
                                                              : k < end ? shuffle.pair_chunk[k]
                                                                        : low);
        }
        for (unsigned k = begin; k < end; ++k) {
            const unsigned t = adjacent ? shuffle.pair_chunk[k] - low : k - begin;
            for (unsigned i = 0; i < 16; ++i)
                if (shuffle.control[k][i] < 16)
                    shuffle.table_control[o][i] =
                        static_cast<uint8_t>(16 * t + shuffle.control[k][i]);
        }
    });
}

/* The lowest and highest source byte that each 8-byte half of output vector o reads (low
 * `none` for a half that reads nothing). */
constexpr unsigned none = ~0u;
void half_reach(const shuffle_plan &shuffle, unsigned begin, unsigned end, unsigned low[2],
                unsigned high[2]) {
    low[0] = low[1] = none;
    high[0] = high[1] = 0;
    for (unsigned k = begin; k < end; ++k)
        for (unsigned i = 0; i < 16; ++i)
            if (shuffle.control[k][i] < 16) {
                const unsigned h = i / 8;
                const unsigned byte =
                    shuffle.chunk_bytes * shuffle.pair_chunk[k] + shuffle.control[k][i];
                low[h] = std::min(low[h], byte);
                high[h] = std::max(high[h], byte);
            }
}

/* For each 8-byte half of each output vector, the source bytes it reads, as a window of 8-byte
 * words of one width for all halves, kept within the bytes the block reads anyway. */
void make_half_tables(shuffle_plan &shuffle) {
    unsigned width = 1;
    for_each_vector(shuffle, [&](unsigned, unsigned begin, unsigned end) {
        unsigned low[2], high[2];
        half_reach(shuffle, begin, end, low, high);
        for (unsigned h = 0; h < 2; ++h)
            if (low[h] != none)
                width = std::max(width, (high[h] - low[h]) / 8 + 1);
    });
    shuffle.half_width = width <= 4 && 8 * width <= shuffle.src_read_bytes ? width : 0;
    if (shuffle.half_width == 0)
        return;
    for_each_vector(shuffle, [&](unsigned o, unsigned begin, unsigned end) {
        unsigned low[2], high[2];
        half_reach(shuffle, begin, end, low, high);
        for (unsigned h = 0; h < 2; ++h) {
            shuffle.half_start[o][h] =
                low[h] == none ? 0 : std::min(low[h], shuffle.src_read_bytes - 8 * width);
            memset(shuffle.half_control[o][h], 0x80, 8);
        }
        for (unsigned k = begin; k < end; ++k)
            for (unsigned i = 0; i < 16; ++i)
                if (shuffle.control[k][i] < 16) {
                    const unsigned h = i / 8;
                    const unsigned byte =
                        shuffle.chunk_bytes * shuffle.pair_chunk[k] + shuffle.control[k][i];
                    shuffle.half_control[o][h][i % 8] =
                        static_cast<uint8_t>(byte - shuffle.half_start[o][h]);
                }
    });
}

/* NEON's lookups read the adjacent chunks of the block's own grid with one load (up to four
 * of them): there a shifted grid, with fewer chunks that are no longer adjacent, costs more. */
#ifdef MUX_HAVE_NEON
constexpr bool shift_chunks = false;
#else
constexpr bool shift_chunks = true;
#endif

/* The byte of a block (from its first) that output byte i of lane d of frame k is, -1 for
 * none: silence, or the zeros below a widened value. */
int byte_read(const route_plan &plan, const shared_layout &src, unsigned k, unsigned d,
              unsigned i) {
    const lane &l = plan.lanes[d];
    const sample_conversion &conversion = plan.conversion;
    if (l.rule == lane::zero || conversion.byte_of[i] < 0)
        return -1;
    const unsigned src_frame = static_cast<unsigned>(src.stride) * conversion.src_bytes;
    return static_cast<int>(k * src_frame + src.offset[l.src] * conversion.src_bytes +
                            static_cast<unsigned>(conversion.byte_of[i]));
}

unsigned first_byte_read(const route_plan &plan, const shared_layout &src, unsigned sample_bytes) {
    int first = -1;
    for (unsigned d = 0; d < plan.n_lanes; ++d)
        for (unsigned i = 0; i < sample_bytes; ++i) {
            const int in = byte_read(plan, src, 0, d, i);
            if (in >= 0 && (first < 0 || in < first))
                first = in;
        }
    return first < 0 ? 0 : static_cast<unsigned>(first);
}

void set_scaling(const route_plan &plan, unsigned sample_bytes, shuffle_plan &shuffle) {
    const unsigned lanes_per_vector = 16 / sample_bytes;
    for (unsigned o = 0; o < shuffle.out_vectors; ++o) {
        uint32_t m[8];
        for (unsigned j = 0; j < lanes_per_vector; ++j)
            m[j] = plan.lanes[(o * lanes_per_vector + j) % plan.n_lanes].multiplier;
        make_vector_scaling(m, sample_bytes, shuffle.scaling[o]);
    }
}

/* Sorts the pairs [begin, end) of one output vector by chunk, their controls with them. */
void sort_pairs(shuffle_plan &shuffle, unsigned begin, unsigned end) {
    for (unsigned k = begin + 1; k < end; ++k)
        for (unsigned j = k; j > begin && shuffle.pair_chunk[j - 1] > shuffle.pair_chunk[j]; --j) {
            std::swap(shuffle.pair_chunk[j - 1], shuffle.pair_chunk[j]);
            uint8_t held[16];
            memcpy(held, shuffle.control[j - 1], 16);
            memcpy(shuffle.control[j - 1], shuffle.control[j], 16);
            memcpy(shuffle.control[j], held, 16);
        }
}

/* The pair of output vector `out` and source chunk `chunk`, appended when it is new; pairs of
 * the vector begin at `begin`. */
unsigned pair_for(shuffle_plan &shuffle, unsigned begin, unsigned out, unsigned chunk) {
    for (unsigned k = begin; k < shuffle.n_pairs; ++k)
        if (shuffle.pair_chunk[k] == chunk)
            return k;
    const unsigned k = shuffle.n_pairs++;
    shuffle.pair_out[k] = static_cast<uint16_t>(out);
    shuffle.pair_chunk[k] = static_cast<uint16_t>(chunk);
    memset(shuffle.control[k], 0x80, 16);
    return k;
}

/* Ends output vector o: a vector of silent lanes only still needs a pair (chunk 0 with every
 * lane cleared), and its pairs go in order of chunks. */
void close_vector(shuffle_plan &shuffle, unsigned o, unsigned begin) {
    if (shuffle.n_pairs == begin)
        pair_for(shuffle, begin, o, 0);
    sort_pairs(shuffle, begin, shuffle.n_pairs);
}

/* The block's pairs, output vector by output vector, with source chunks counted from byte
 * `origin` of the block; src_read_bytes is counted from there too. */
void assign_pairs(const route_plan &plan, const shared_layout &src, unsigned sample_bytes,
                  unsigned origin, shuffle_plan &shuffle) {
    const unsigned step = shuffle.chunk_bytes;
    const unsigned dst_frame = plan.n_lanes * sample_bytes;
    shuffle.src_origin = origin;
    shuffle.n_pairs = 0;
    shuffle.src_read_bytes = 0;
    unsigned vector = 0, begin = 0;
    for (unsigned k = 0; k < shuffle.block_frames; ++k)
        for (unsigned d = 0; d < plan.n_lanes; ++d)
            for (unsigned i = 0; i < sample_bytes; ++i) {
                const int read = byte_read(plan, src, k, d, i);
                if (read < 0)
                    continue;
                const unsigned out = k * dst_frame + d * sample_bytes + i;
                const unsigned in = static_cast<unsigned>(read) - origin;
                for (; vector < out / 16; ++vector, begin = shuffle.n_pairs)
                    close_vector(shuffle, vector, begin);
                const unsigned pair = pair_for(shuffle, begin, vector, in / step);
                shuffle.control[pair][out % 16] = static_cast<uint8_t>(in % step);
                shuffle.src_read_bytes = std::max(shuffle.src_read_bytes, step * (in / step) + 16);
            }
    for (; vector < shuffle.out_vectors; ++vector, begin = shuffle.n_pairs)
        close_vector(shuffle, vector, begin);
    shuffle.src_read_bytes = std::max(shuffle.src_read_bytes, 16u);
}

} // namespace

bool make_shuffle_plan(const route_plan &plan, const shared_layout &src, unsigned sample_bytes,
                       shuffle_plan &shuffle) {
    const sample_conversion &conversion = plan.conversion;
    if (conversion.dst_bytes != sample_bytes)
        return false;
    const unsigned step = shuffle.chunk_bytes = conversion.src_bytes == 3 ? 12 : 16;
    const unsigned dst_frame = plan.n_lanes * sample_bytes;
    const unsigned src_frame = static_cast<unsigned>(src.stride) * conversion.src_bytes;
    if (dst_frame == 0 || src.stride <= 0)
        return false;
    shuffle.block_frames = 16 / std::gcd(dst_frame, 16u);
    shuffle.out_vectors = shuffle.block_frames * dst_frame / 16;
    shuffle.src_block_bytes = shuffle.block_frames * src_frame;
    /* Chunk numbers and source reaches are kept in 16 bits. */
    if (shuffle.src_block_bytes / step >= 65536 || shuffle.out_vectors >= 65536)
        return false;
    shuffle.reserve(shuffle_pairs(plan.n_lanes, sample_bytes), shuffle.out_vectors);
    /* The chunks start at the block's first byte, or, where each pair is a load of its own,
     * at the first byte it reads when that takes fewer of them (a stereo pair out of a wide
     * frame: both samples in one load). */
    assign_pairs(plan, src, sample_bytes, 0, shuffle);
    const unsigned first_read = first_byte_read(plan, src, sample_bytes);
    if (shift_chunks && first_read != 0) {
        const unsigned unshifted = shuffle.n_pairs;
        assign_pairs(plan, src, sample_bytes, first_read, shuffle);
        if (shuffle.n_pairs >= unshifted)
            assign_pairs(plan, src, sample_bytes, 0, shuffle);
    }
    make_uniform(shuffle);
    make_tables(shuffle);
    make_half_tables(shuffle);
    set_scaling(plan, sample_bytes, shuffle);
    return true;
}

bool make_frame_gather_plan(const route_plan &plan, const shared_layout &src, unsigned sample_bytes,
                            frame_gather_plan &g) {
    const unsigned per_output = 32 / sample_bytes;
    const unsigned n = plan.n_lanes;
    if (n == 0 || std::lcm(n, per_output) / 8 > max_frame_gathers)
        return false;
    const unsigned samples = std::lcm(n, per_output);
    g.sample_bytes = sample_bytes;
    g.block_frames = samples / n;
    g.outputs = samples / per_output;
    const bool s16 = sample_bytes == 2;
    bool low = false, high = false, silent_lanes = false;
    for (unsigned j = 0; j < samples; ++j) {
        const lane &l = plan.lanes[j % n];
        const bool silent = l.rule == lane::zero;
        const int32_t offset = silent ? 0 : src.offset[l.src];
        const bool from_high = s16 && offset > 0;
        g.index[j / 8][j % 8] = static_cast<int32_t>((j / n) * src.stride) + offset - from_high;
        g.shift[j / 8][j % 8] = from_high ? 16 : 0;
        g.mask[j / 8][j % 8] = silent ? 0 : s16 ? 0xFFFF : -1;
        silent_lanes |= silent;
        (from_high ? high : low) |= !silent;
    }
    using halves = frame_gather_plan::halves;
    g.s16_halves = high && low ? halves::mixed : high ? halves::high : halves::low;
    /* Words read from the high half come shifted down with zeros above. */
    g.masked = silent_lanes || (s16 && g.s16_halves != halves::high);
    for (unsigned o = 0; o < g.outputs; ++o)
        for (unsigned h = 0; h < 2; ++h) {
            uint32_t m[8];
            for (unsigned i = 0; i < per_output / 2; ++i)
                m[i] = plan.lanes[(o * per_output + h * per_output / 2 + i) % n].multiplier;
            make_vector_scaling(m, sample_bytes, g.scaling[o][h]);
        }
    return true;
}

namespace {

/* Groups of `group` samples over the first `extent` of a frame of `lanes`. */
void make_groups(unsigned lanes, unsigned extent, unsigned sample_bytes,
                 transpose_plan &transpose) {
    const unsigned per_vector = 16 / sample_bytes;
    transpose.lanes = lanes;
    transpose.group =
        (lanes == 2 || lanes == 4) && lanes < per_vector && extent == lanes ? lanes : per_vector;
    const unsigned g = transpose.group;
    transpose.n_groups = 0;
    transpose.spare_frames = extent < g ? (g - extent + lanes - 1) / lanes : 0;
    if (extent < g) {
        transpose.first_lane[transpose.n_groups++] = 0;
        return;
    }
    for (unsigned c = 0; c + g <= extent; c += g)
        transpose.first_lane[transpose.n_groups++] = c;
    if (extent % g != 0)
        transpose.first_lane[transpose.n_groups++] = extent - g;
}

/* One multiplier for every lane of a vector (a row's own): lane 0's scaling, copied. */
void broadcast_scaling(uint32_t multiplier, unsigned sample_bytes, vector_scaling &scaling) {
    scaling.wide_integer = false;
    set_lane_scaling(multiplier, sample_bytes, 0, scaling);
    for (unsigned j = 1; j < 16 / sample_bytes; ++j) {
        if (sample_bytes == 4) {
            scaling.multiplier[j] = scaling.multiplier[0];
            scaling.s32_lowest[j] = scaling.s32_lowest[0];
            scaling.s32_highest[j] = scaling.s32_highest[0];
            continue;
        }
        scaling.fraction[j] = scaling.fraction[0];
        scaling.fraction_fix[j] = scaling.fraction_fix[0];
        scaling.integer[j] = scaling.integer[0];
    }
}

} // namespace

void make_transpose_plan(const route_plan &plan, unsigned sample_bytes, transpose_plan &transpose) {
    const unsigned n = plan.n_lanes, per_vector = 16 / sample_bytes;
    make_groups(n, n, sample_bytes, transpose);
    const unsigned g = transpose.group;
    for (unsigned k = 0; k < transpose.n_groups; ++k) {
        uint32_t m[8];
        transpose.whole[k] = true;
        for (unsigned j = 0; j < per_vector; ++j) {
            const unsigned d = transpose.first_lane[k] + j % g;
            m[j] = d < n ? plan.lanes[d].multiplier : unity;
            if (j < g) {
                transpose.row_of[k][j] = static_cast<int16_t>(d < n ? d : -1);
                transpose.whole[k] &= d < n;
            }
        }
        make_vector_scaling(m, sample_bytes, transpose.scaling[k]);
    }
}

bool make_slave_transpose_plan(const route_plan &plan, const shared_layout &src,
                               unsigned sample_bytes, transpose_plan &transpose) {
    /* The transposes move whole frames of `stride` samples: a channel that lies past the end
     * of the first one's frame (areas that start frames apart) is not in the tile they load,
     * and its slot would fall outside the table below. */
    if (src.stride <= 0 || src.stride > static_cast<ptrdiff_t>(max_transpose_slots) ||
        src.extent > src.stride)
        return false;
    /* Only the frame's own slots: a wide slave's block would otherwise clear them all. */
    const unsigned slots = static_cast<unsigned>(src.stride);
    int lane_at[max_transpose_slots];
    std::fill(lane_at, lane_at + slots, -1);
    for (unsigned d = 0; d < plan.n_lanes; ++d) {
        const lane &l = plan.lanes[d];
        broadcast_scaling(l.multiplier, sample_bytes, transpose.row_scaling[d]);
        if (l.rule != lane::copy && l.rule != lane::scale)
            continue;
        const int32_t slot = src.offset[l.src];
        if (lane_at[slot] >= 0)
            return false;
        lane_at[slot] = static_cast<int>(d);
    }
    make_groups(static_cast<unsigned>(src.stride), static_cast<unsigned>(src.extent), sample_bytes,
                transpose);
    /* Each slot to its lane from the first group that holds it; groups that feed no row are
     * dropped. */
    bool taken[max_transpose_slots];
    std::fill(taken, taken + slots, false);
    unsigned kept = 0;
    for (unsigned k = 0; k < transpose.n_groups; ++k) {
        const unsigned first = transpose.first_lane[k];
        bool feeds = false, whole = true;
        for (unsigned j = 0; j < transpose.group; ++j) {
            const unsigned slot = first + j;
            const bool fed = slot < slots && lane_at[slot] >= 0 && !taken[slot];
            transpose.row_of[kept][j] = static_cast<int16_t>(fed ? lane_at[slot] : -1);
            if (fed)
                taken[slot] = true;
            feeds |= fed;
            whole &= fed;
        }
        transpose.first_lane[kept] = first;
        transpose.whole[kept] = whole;
        kept += feeds;
    }
    transpose.n_groups = kept;
    return true;
}

/* The frames' own bytes run from the first channel of the first frame to the end of the
 * highest-addressed channel of the last; every 16-byte load of a block must end within them. */
size_t safe_blocks(const shuffle_plan &shuffle, size_t frames, const shared_layout &src,
                   unsigned sample_bytes) {
    const size_t blocks = frames / shuffle.block_frames;
    if (blocks == 0)
        return 0;
    const size_t frame_bytes = static_cast<size_t>(src.stride) * sample_bytes;
    const size_t owned =
        (frames - 1) * frame_bytes + static_cast<size_t>(src.extent) * sample_bytes;
    const size_t reach = shuffle.src_origin + shuffle.src_read_bytes;
    if (owned < reach)
        return 0;
    const size_t limit = (owned - reach) / shuffle.src_block_bytes + 1;
    return std::min(blocks, limit);
}

} // namespace mux

// SPDX-License-Identifier: LGPL-2.1-or-later
/* The sample routing layer: what the transfer callback calls to write one block. The lane plan
 * is made from the binding in force; the kernels that carry it out are chosen once per process
 * from what the CPU has (route_dispatch.cpp), the scalar ones being the reference. */
#ifndef ROUTE_H
#define ROUTE_H

#include <alsa/asoundlib.h>
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

#include "plugin_bindings.h"
#include "plugin_gain.h"
#include "plugin_utils.h"

struct mux_route_cache;

namespace mux {

/* The most channels either side may have (the max_channels key's range); the storage of an
 * instance follows its real channel counts, not this. */
constexpr unsigned max_channels = 256;
/* The width of the original design, and the max_channels key's default. */
constexpr unsigned default_max_channels = 32;
constexpr uint32_t unity = 65536;

/* A run of T whose size is chosen when a stream is set up. Assigning one of no more elements
 * copies into the storage already there, so that the transfer, which only assigns, never
 * allocates once the storage has been reserved (at open and at prepare). */
template <typename T> class sized_array {
  public:
    sized_array() = default;
    explicit sized_array(unsigned n) { reserve(n); }
    sized_array(const sized_array &other) { *this = other; }
    sized_array &operator=(const sized_array &other) {
        if (this != &other) {
            reserve(other.size_);
            size_ = other.size_;
            std::copy(other.data_, other.data_ + other.size_, data_);
        }
        return *this;
    }
    sized_array(sized_array &&other) noexcept { swap(other); }
    sized_array &operator=(sized_array &&other) noexcept {
        swap(other);
        return *this;
    }
    ~sized_array() { delete[] data_; }
    void swap(sized_array &other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }
    /* Storage for n elements (value-initialised), keeping what is there; the size becomes n. */
    void reserve(unsigned n) {
        if (n > capacity_) {
            T *grown = new (std::nothrow) T[n]();
            PLUGIN_CHECK(grown != nullptr);
            std::copy(data_, data_ + size_, grown);
            delete[] data_;
            data_ = grown;
            capacity_ = n;
        }
        size_ = n;
    }
    /* A size within the storage there: never allocates. */
    void resize_within(unsigned n) { size_ = n < capacity_ ? n : capacity_; }
    unsigned size() const { return size_; }
    unsigned capacity() const { return capacity_; }
    T *data() { return data_; }
    const T *data() const { return data_; }
    T &operator[](unsigned i) { return data_[i]; }
    const T &operator[](unsigned i) const { return data_[i]; }

  private:
    T *data_ = nullptr;
    unsigned size_ = 0;
    unsigned capacity_ = 0;
};

/* floor(x * m / 65536) clamped to 16 bits. The integer half of the Q16.16 multiplier times x
 * fits 31 bits, and so does the fraction product; the sign of the sum is that of x. */
constexpr int16_t scale_s16(int16_t x, uint32_t m) {
    const int32_t i = static_cast<int32_t>(m >> 16);
    const int32_t f = static_cast<int32_t>(m & 0xFFFF);
    const int32_t y = x * i + ((x * f) >> 16);
    return static_cast<int16_t>(y > INT16_MAX ? INT16_MAX : y < INT16_MIN ? INT16_MIN : y);
}

/* floor(x * m / 65536) clamped to 32 bits; the exact product fits 63 bits. */
constexpr int32_t scale_s32(int32_t x, uint32_t m) {
    const int64_t y = (static_cast<int64_t>(x) * m) >> 16;
    return static_cast<int32_t>(y > INT32_MAX ? INT32_MAX : y < INT32_MIN ? INT32_MIN : y);
}

template <typename S> constexpr S byte_swapped(S x) {
    if constexpr (sizeof(S) == 2)
        return static_cast<S>(__builtin_bswap16(static_cast<uint16_t>(x)));
    else
        return static_cast<S>(__builtin_bswap32(static_cast<uint32_t>(x)));
}

/* The one place where a sample is scaled: every scalar kernel, swapped or not, goes through
 * here, and the vector kernels are tested against it. */
template <typename S, bool Swap> constexpr S scaled(S raw, uint32_t m) {
    const S x = Swap ? byte_swapped(raw) : raw;
    S y;
    if constexpr (sizeof(S) == 2)
        y = scale_s16(x, m);
    else
        y = scale_s32(x, m);
    return Swap ? byte_swapped(y) : y;
}

/* Scales n samples in place, lane j by multipliers[j]: the portable loop of the interleaved
 * path, exposed so that its byte-swapped form, which no accepted format reaches through ALSA,
 * can be tested directly. */
void scale_lanes_s16(int16_t *samples, const uint32_t *multipliers, size_t n, bool swap);
void scale_lanes_s32(int32_t *samples, const uint32_t *multipliers, size_t n, bool swap);

/* How one slave sample becomes a sample of the application's width, as ALSA's linear conversion
 * brings it: the value's top bytes moved to the top, zeros below (S24 -> S32 is x * 2^8, S32 ->
 * S16 is floor(x / 2^16)). Every format either side converts is little-endian in memory, so the
 * conversion is a byte selection whatever the CPU's byte order, and the scaling then runs at the
 * application's width. src_bytes 0: a pair of formats the routing does not write. */
struct sample_conversion {
    uint8_t src_bytes = 0;                /* bytes per slave sample: 2, 3 or 4 */
    uint8_t dst_bytes = 0;                /* bytes per application sample: 2 or 4 */
    int8_t byte_of[4] = {-1, -1, -1, -1}; /* the slave byte of each application byte, -1 zero */
    constexpr bool operator==(const sample_conversion &) const = default;
    constexpr bool copies() const {
        for (unsigned i = 0; i < dst_bytes; ++i)
            if (byte_of[i] != static_cast<int8_t>(i))
                return false;
        return src_bytes == dst_bytes;
    }
};

/* A slave sample of `src_bytes` bytes whose value fills its low `value_bytes`, brought to
 * `dst_bytes`. */
constexpr sample_conversion widening(unsigned src_bytes, unsigned value_bytes, unsigned dst_bytes) {
    sample_conversion c;
    c.src_bytes = static_cast<uint8_t>(src_bytes);
    c.dst_bytes = static_cast<uint8_t>(dst_bytes);
    for (unsigned i = 0; i < dst_bytes; ++i) {
        const int from =
            static_cast<int>(value_bytes) - static_cast<int>(dst_bytes) + static_cast<int>(i);
        c.byte_of[i] = static_cast<int8_t>(from >= 0 ? from : -1);
    }
    return c;
}

/* The conversion from the slave's format to the application's: S16_LE, S24_LE, S24_3LE and
 * S32_LE on the slave side, S16_LE and S32_LE on the application's; two formats of one width
 * copy. */
sample_conversion conversion_between(snd_pcm_format_t slave_format, snd_pcm_format_t format);

/* Whether the routing takes this slave format (to either application format). */
bool slave_format_converted(snd_pcm_format_t slave_format);

/* What one output channel receives in this block, after the last connection to it won. A
 * mixed output is silence to the plain kernels, and `mix` names its entry in the plan's mix
 * record, which the mix pass writes afterwards. */
struct lane {
    enum { zero, copy, scale } rule = zero;
    unsigned src = 0;
    uint32_t multiplier = unity;
    int32_t mix = -1;
};

struct mix_plan;

struct route_plan {
    unsigned n_lanes = 0;
    sized_array<lane> lanes; /* n_lanes of them, or more storage */
    bool scales = false;
    bool swap = false;
    sample_conversion conversion;
    const mix_plan *mixes = nullptr; /* the storage the mixed lanes' entries are in */
};

/* A connection's gain plus its output's trim, clamped to the table's range: the gain routed. */
int32_t trimmed_gain(int32_t gain_tenthdB, int32_t trim_tenthdB, const struct gain_table *table);

/* `trims`, when given, holds one trim in tenths of a dB per output channel: each connection's
 * gain plus its output's trim, clamped to the table's range, is the gain routed. Mixes (and
 * inverted connections) go into `mixes`, which the plan then refers to; without it, or when it
 * has too little room, they route silence. */
route_plan make_route_plan(connection_list connections, const struct gain_table *gain_table,
                           unsigned n_dst_channels, unsigned slave_channels,
                           snd_pcm_format_t slave_format, snd_pcm_format_t format,
                           const int32_t *trims = nullptr, mix_plan *mixes = nullptr);
/* The same into a plan whose lanes have been reserved, which then allocates nothing. */
void make_route_plan(route_plan &plan, connection_list connections,
                     const struct gain_table *gain_table, unsigned n_dst_channels,
                     unsigned slave_channels, snd_pcm_format_t slave_format,
                     snd_pcm_format_t format, const int32_t *trims = nullptr,
                     mix_plan *mixes = nullptr);

/* Whether two plans give every output channel the same rule, source and multiplier, and
 * every mixed one the same terms. */
bool same_routing(const route_plan &a, const route_plan &b);

/* The same for the plain lanes alone (what the vector kernels' plans depend on). */
bool same_plain_routing(const route_plan &a, const route_plan &b);

/* Writes `frames` frames of the application's areas from the slave's, converting each slave
 * sample as the plan's conversion says; nothing when it converts no pair of formats.
 * `sample_bytes` is the application's. */
void route_block(const route_plan &plan, unsigned sample_bytes, unsigned n_dst_channels,
                 unsigned slave_channels, struct mux_route_cache *cache,
                 const snd_pcm_channel_area_t *dst_areas, snd_pcm_uframes_t dst_offset,
                 const snd_pcm_channel_area_t *src_areas, snd_pcm_uframes_t src_offset,
                 snd_pcm_uframes_t frames);

/* The vector kernels' plan is kept per instance and made again only when the lanes or the
 * slave's layout change. */
struct mux_route_cache *new_route_cache();
void free_route_cache(struct mux_route_cache *cache);
/* Storage for streams of `lanes` output channels of `sample_bytes` over a slave of
 * `slave_channels`: after this, routing them allocates nothing. `rows`: the stream is read
 * into rows (non-interleaved), whose transpose plans are then kept too. */
void reserve_route_cache(struct mux_route_cache &cache, unsigned lanes, unsigned sample_bytes,
                         unsigned slave_channels, bool rows = false);

/* Kernel levels, best last. MUX_ALSA_PLUGIN_KERNEL=scalar|avx2|neon in the environment forces
 * one (when the CPU has it), so that every kernel can be run on one machine. */
enum class kernel_level { scalar, avx2, neon };
kernel_level active_kernel_level();
const char *kernel_level_name(kernel_level level);
bool kernel_level_supported(kernel_level level);

} // namespace mux

#endif

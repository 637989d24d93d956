#include "pcm_mux.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <array>
#include <numeric>
#include <new>
#include <type_traits>
#include <utility>
#include <syslog.h>
#include <immintrin.h>

namespace {

constexpr const char plugin_name[] = "Tovren ALSA mux plugin";
constexpr unsigned max_channels = 32;
constexpr uint32_t unity = 65536;

/* ---- Configuration ------------------------------------------------------------------------ */

int pcm_mux_alsa_plugin_parse_integer(snd_config_t *node, const char *key, int lower, int upper,
                                      int *value) {
    long parsed;
    int err = snd_config_get_integer(node, &parsed);
    if (err < 0) {
        syslog(LOG_ERR, "Unable to parse %s: %s", key, snd_strerror(err));
        return err;
    }
    if (parsed < lower || parsed > upper) {
        syslog(LOG_ERR, "%s %ld outside %d..%d range", key, parsed, lower, upper);
        return -EINVAL;
    }
    *value = static_cast<int>(parsed);
    return 0;
}

struct config_list_deleter {
    void operator()(snd_config_t **configs) const { plugin_control_free_config_list(configs); }
};
using config_list_ptr = std::unique_ptr<snd_config_t *, config_list_deleter>;

struct plugin_config {
    snd_config_t *slave = NULL;
    snd_config_t *bindings = NULL;
    int min_dB = 0;
    int max_dB = 1;
};

int collect_controls(snd_config_t *controls, const char *name, config_list_ptr &configs) {
    if (snd_config_get_type(controls) != SND_CONFIG_TYPE_COMPOUND) {
        syslog(LOG_ERR, "The controls of %s must be a compound of control definitions", name);
        return -EINVAL;
    }
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, controls) {
        configs.reset(plugin_control_add_config(configs.release(), snd_config_iterator_entry(i)));
    }
    return 0;
}

int read_plugin_config(snd_config_t *conf, const char *name, plugin_config &config,
                       config_list_ptr &configs) {
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t *n = snd_config_iterator_entry(i);
        const char *id;
        if (snd_config_get_id(n, &id) < 0)
            continue;
        int err = 0;
        if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0)
            continue;
        if (strcmp(id, "slave") == 0) {
            config.slave = n;
        } else if (strcmp(id, "bindings") == 0) {
            config.bindings = n;
        } else if (strcmp(id, "hint") == 0) {
            continue;
        } else if (strcmp(id, "min_dB") == 0) {
            err = pcm_mux_alsa_plugin_parse_integer(n, "min_dB", -90, 0, &config.min_dB);
        } else if (strcmp(id, "max_dB") == 0) {
            err = pcm_mux_alsa_plugin_parse_integer(n, "max_dB", 0, 90, &config.max_dB);
        } else if (strcmp(id, "controls") == 0) {
            err = collect_controls(n, name, configs);
        } else {
            syslog(LOG_ERR, "Unknown field %s", id);
            return -EINVAL;
        }
        if (err < 0)
            return err;
    }
    if (config.slave == NULL) {
        syslog(LOG_ERR, "No slave defined for %s", plugin_name);
        return -EINVAL;
    }
    return 0;
}

struct mux_route_cache *new_route_cache();
void free_route_cache(struct mux_route_cache *cache);

/* Everything after snd_pcm_extplug_create: the PCM then owns the instance, and closing it
 * releases the slave, the record and the extplug object through the close callback. */
int configure_instance(snd_pcm_extplug_t *ext, const char *name, const plugin_config &config) {
    auto *private_data = static_cast<struct mux_private_data *>(ext->private_data);
    private_data->gain_table = plugin_gain_new_gain_table(config.min_dB, config.max_dB);
    if (private_data->gain_table == NULL) {
        syslog(LOG_ERR, "Can't create gain table (min dB %d, max dB %d)", config.min_dB,
               config.max_dB);
        return -EFAULT;
    }
    syslog(LOG_DEBUG, "Created gain_table");

    if (!plugin_bindings_load(config.bindings, private_data->gain_table, &private_data->bindings)) {
        syslog(LOG_ERR, "Couldn't load bindings");
        return -EINVAL;
    }
    uint32_t n_dst_channels, n_src_channels;
    if (!plugin_bindings_get_n_and_verify_channels(private_data->bindings, &n_dst_channels,
                                                   &n_src_channels)) {
        syslog(LOG_ERR, "Configuration error");
        return -EINVAL;
    }
    if (plugin_utils_n_elements(private_data->bindings) == 0) {
        syslog(LOG_ERR, "The bindings of %s define no binding: at least one is needed", name);
        return -EINVAL;
    }
    syslog(LOG_DEBUG, "%s %s: #dst channels: %d, #src_channels %d", plugin_name, name,
           n_dst_channels, n_src_channels);

    int err = snd_pcm_extplug_set_slave_param_minmax(ext, SND_PCM_EXTPLUG_HW_CHANNELS,
                                                     n_src_channels, max_channels);
    if (err < 0) {
        syslog(LOG_ERR, "Unable to set HW channels (%d) for slave: %s", n_src_channels,
               snd_strerror(err));
        return err;
    }
    err = snd_pcm_extplug_set_param_list(ext, SND_PCM_EXTPLUG_HW_CHANNELS, 1, &n_dst_channels);
    if (err < 0) {
        syslog(LOG_ERR, "Unable to set HW channels for (%d) master: %s", n_dst_channels,
               snd_strerror(err));
        return err;
    }
    return 0;
}

/* ---- Stream initialisation ---------------------------------------------------------------- */

int check_format_and_rate(snd_pcm_format_t format, unsigned int rate) {
    if (format != SND_PCM_FORMAT_S16_LE && format != SND_PCM_FORMAT_S32_LE) {
        syslog(LOG_ERR, "Unsupported format %s. Supported formats are %s and %s",
               snd_pcm_format_name(format), snd_pcm_format_name(SND_PCM_FORMAT_S32_LE),
               snd_pcm_format_name(SND_PCM_FORMAT_S16_LE));
        return -EINVAL;
    }
    switch (rate) {
    case 48000:
    case 44100:
    case 32000:
    case 16000:
    case 8000:
        return 0;
    default:
        syslog(LOG_ERR,
               "Unsupported sample rate %d Hz. Supported sample rates are 48 kHz,      44.1 kHz, "
               "32 kHz, 16 kHz and 8 kHz",
               rate);
        return -EINVAL;
    }
}

int enable_monotonic_tstamps(snd_pcm_extplug_t *ext, struct mux_private_data *private_data) {
    int err = snd_pcm_sw_params_malloc(&private_data->sw_params);
    if (err < 0) {
        private_data->sw_params = NULL;
        syslog(LOG_ERR, "Unable to allocate pcm software parameters: %s", snd_strerror(err));
        return err;
    }
    snd_pcm_sw_params_t *sw_params = private_data->sw_params;
    if ((err = snd_pcm_sw_params_current(ext->pcm, sw_params)) < 0) {
        syslog(LOG_ERR, "Unable to get current software parameters: %s", snd_strerror(err));
        return err;
    }
    if ((err = snd_pcm_sw_params_set_tstamp_mode(ext->pcm, sw_params, SND_PCM_TSTAMP_ENABLE)) < 0) {
        syslog(LOG_ERR, "Unable to set time tstamp mode of pcm: %s", snd_strerror(err));
        return err;
    }
    if ((err = snd_pcm_sw_params_set_tstamp_type(ext->pcm, sw_params,
                                                 SND_PCM_TSTAMP_TYPE_MONOTONIC)) < 0) {
        syslog(LOG_ERR, "Unable to set time tstamp type of pcm: %s", snd_strerror(err));
        return err;
    }
    if ((err = snd_pcm_sw_params(ext->pcm, sw_params)) < 0) {
        syslog(LOG_ERR, "Unable to set software parameters: %s", snd_strerror(err));
        return err;
    }
    return 0;
}

/* ---- Sample routing ----------------------------------------------------------------------- */

/* What one output channel receives in this block, after the last connection to it won. */
struct lane {
    enum { keep, zero, copy, scale } rule = keep;
    unsigned src = 0;
    uint32_t multiplier = unity;
};

struct route_plan {
    unsigned n_lanes = 0;
    lane lanes[max_channels];
    bool scales = false;
    bool swap = false;
    bool keeps = false;
};

route_plan make_plan(const snd_pcm_extplug_t *ext, const struct mux_private_data *private_data,
                     connection_list connections) {
    route_plan plan;
    plan.n_lanes = ext->channels < max_channels ? ext->channels : max_channels;
    for (connection_list c = connections; *c != NULL; ++c) {
        const struct connection *connection = *c;
        if (connection->dst_channel < 0 ||
            static_cast<unsigned>(connection->dst_channel) >= plan.n_lanes)
            continue;
        lane &l = plan.lanes[connection->dst_channel];
        if (connection->src_channel < 0 ||
            static_cast<unsigned>(connection->src_channel) >= ext->slave_channels) {
            l = {lane::zero, 0, unity};
        } else if (connection->gain_tenthdB == 0) {
            l = {lane::copy, static_cast<unsigned>(connection->src_channel), unity};
        } else {
            l = {lane::scale, static_cast<unsigned>(connection->src_channel),
                 plugin_gain_tenthdB_to_multiplier(private_data->gain_table,
                                                   connection->gain_tenthdB)};
            plan.swap = snd_pcm_format_cpu_endian(ext->slave_format) == 0;
        }
    }
    for (unsigned d = 0; d < plan.n_lanes; ++d) {
        plan.scales |= plan.lanes[d].rule == lane::scale;
        plan.keeps |= plan.lanes[d].rule == lane::keep;
    }
    return plan;
}

char *frame_base(const snd_pcm_channel_area_t &area, snd_pcm_uframes_t offset) {
    return static_cast<char *>(area.addr) + (area.first + offset * area.step) / 8;
}

/* Any layout: each channel through its own area. */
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
        if (l.rule == lane::zero) {
            for (snd_pcm_uframes_t k = 0; k < frames; ++k, dst += dst_step)
                *reinterpret_cast<S *>(dst) = 0;
            continue;
        }
        const char *src = frame_base(src_areas[l.src], src_offset);
        const ptrdiff_t src_step = src_areas[l.src].step / 8;
        if (l.rule == lane::copy) {
            for (snd_pcm_uframes_t k = 0; k < frames; ++k, dst += dst_step, src += src_step)
                *reinterpret_cast<S *>(dst) = *reinterpret_cast<const S *>(src);
        } else if (plan.swap) {
            for (snd_pcm_uframes_t k = 0; k < frames; ++k, dst += dst_step, src += src_step)
                *reinterpret_cast<S *>(dst) =
                    mux::scaled<S, true>(*reinterpret_cast<const S *>(src), l.multiplier);
        } else {
            for (snd_pcm_uframes_t k = 0; k < frames; ++k, dst += dst_step, src += src_step)
                *reinterpret_cast<S *>(dst) =
                    mux::scaled<S, false>(*reinterpret_cast<const S *>(src), l.multiplier);
        }
    }
}

/* Interleaved frames are routed a group at a time: a group holds enough frames for 32 or more
 * output samples, so the gather and the scaling run over one long contiguous run instead of a
 * loop per channel, whatever the channel count. */
constexpr unsigned max_group = 2 * max_channels;

template <typename S> struct group_plan {
    unsigned frames;  /* frames per group */
    unsigned samples; /* output samples per group */
    int32_t src_index[max_group];
    S mask[max_group]; /* 0 for silence */
    uint32_t multiplier[max_group];
};

/* The layout of one side when all its channels share one buffer and one step; false when not. */
struct shared_layout {
    ptrdiff_t stride; /* samples from one frame to the next */
    int32_t offset[max_channels];
};

bool get_shared_layout(const snd_pcm_channel_area_t *areas, unsigned n, unsigned bits,
                       shared_layout &layout) {
    if (n > max_channels || areas[0].step % bits != 0 || areas[0].first % bits != 0)
        return false;
    for (unsigned c = 0; c < n; ++c) {
        if (areas[c].addr != areas[0].addr || areas[c].step != areas[0].step ||
            areas[c].first % bits != 0)
            return false;
        layout.offset[c] = static_cast<int32_t>(areas[c].first / bits) -
                           static_cast<int32_t>(areas[0].first / bits);
    }
    layout.stride = areas[0].step / bits;
    return true;
}

template <typename S>
void make_group_plan(const route_plan &plan, const shared_layout &src, group_plan<S> &group) {
    const unsigned n = plan.n_lanes;
    group.frames = (max_channels + n - 1) / n;
    group.samples = group.frames * n;
    for (unsigned j = 0; j < group.samples; ++j) {
        const lane &l = plan.lanes[j % n];
        const bool silent = l.rule == lane::zero;
        group.src_index[j] =
            static_cast<int32_t>((j / n) * src.stride) + (silent ? 0 : src.offset[l.src]);
        group.mask[j] = silent ? S(0) : S(~S(0));
        group.multiplier[j] = l.multiplier;
    }
}

template <typename S>
inline void gather(const S *__restrict src, S *__restrict dst, const group_plan<S> &group,
                   unsigned samples) {
    for (unsigned j = 0; j < samples; ++j)
        dst[j] = src[group.src_index[j]] & group.mask[j];
}

template <typename S, bool Swap>
inline void scale_run(S *__restrict samples, const uint32_t *__restrict multipliers, size_t n) {
    for (size_t j = 0; j < n; ++j)
        samples[j] = mux::scaled<S, Swap>(samples[j], multipliers[j]);
}

template <typename S, bool Scale, bool Swap>
inline void route_groups(const S *src, ptrdiff_t src_stride, S *dst, size_t frames,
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
        gather(src, dst, group, n_lanes);
        if constexpr (Scale)
            scale_run<S, Swap>(dst, group.multiplier, n_lanes);
        src += src_stride;
        dst += n_lanes;
    }
}

template <typename S>
void route_interleaved(const S *src, ptrdiff_t src_stride, S *dst, size_t frames,
                       const group_plan<S> &group, unsigned n_lanes, bool scale, bool swap) {
    if (!scale)
        route_groups<S, false, false>(src, src_stride, dst, frames, group, n_lanes);
    else if (swap)
        route_groups<S, true, true>(src, src_stride, dst, frames, group, n_lanes);
    else
        route_groups<S, true, false>(src, src_stride, dst, frames, group, n_lanes);
}

/* Byte-shuffle routing for x86. A block of frames whose output is a whole number of 16-byte
 * vectors is built with PSHUFB: each output vector is the OR of shuffles of the 16-byte source
 * chunks that feed it (a zero control byte clears the lane, which gives silence for free). The
 * plan is made from the lanes and kept until they change; the scaling then runs on the vectors
 * before they are stored. Layouts that need too many vectors fall back to the scalar groups. */
constexpr unsigned max_out_vectors = 8;
constexpr unsigned max_chunks = 16;
constexpr unsigned max_pairs = 64;

struct shuffle_plan {
    unsigned block_frames;
    unsigned src_block_bytes;
    unsigned out_vectors;
    unsigned src_read_bytes; /* bytes a block's loads reach from its start */
    unsigned n_pairs;
    uint8_t pair_out[max_pairs];
    uint8_t pair_chunk[max_pairs];
    alignas(16) uint8_t control[max_pairs][16];
    /* The same pairs with every output vector fed by exactly `depth` of them (padded with
     * pairs that clear every lane), for the kernels whose loops unroll completely. */
    unsigned depth;
    uint8_t uniform_pair[max_pairs];
    /* S16 scaling, per output vector: floor(x*F/65536) is mulhi(x, F - 65536) + x for F of
     * 32768 and above, mulhi(x, F) below; the integer half I is 0 or 1 for every gain up to
     * +6 dB, where a saturating add finishes the job. */
    alignas(16) int16_t fraction[max_out_vectors][8];
    alignas(16) int16_t fraction_fix[max_out_vectors][8];
    alignas(16) int16_t integer[max_out_vectors][8];
    bool wide_integer[max_out_vectors];
    /* S32 scaling, per output vector: the whole multiplier, as 64-bit lanes. */
    int64_t multiplier[max_out_vectors][4];
};

/* The vector kernels need AVX2 (x86 since 2013); other CPUs take the scalar groups. */
bool cpu_has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

void make_uniform(shuffle_plan &shuffle) {
    unsigned count[max_out_vectors] = {};
    shuffle.depth = 0;
    for (unsigned k = 0; k < shuffle.n_pairs; ++k)
        shuffle.depth = std::max(shuffle.depth, ++count[shuffle.pair_out[k]]);
    if (shuffle.depth * shuffle.out_vectors > max_pairs || shuffle.n_pairs >= max_pairs) {
        shuffle.depth = 0;
        return;
    }
    /* The padding pair: chunk 0 through a control that clears every lane. */
    const unsigned blank = shuffle.n_pairs;
    memset(shuffle.control[blank], 0x80, 16);
    shuffle.pair_chunk[blank] = 0;
    unsigned filled[max_out_vectors] = {};
    for (unsigned k = 0; k < shuffle.n_pairs; ++k) {
        const unsigned o = shuffle.pair_out[k];
        shuffle.uniform_pair[o * shuffle.depth + filled[o]++] = static_cast<uint8_t>(k);
    }
    for (unsigned o = 0; o < shuffle.out_vectors; ++o)
        while (filled[o] < shuffle.depth)
            shuffle.uniform_pair[o * shuffle.depth + filled[o]++] = static_cast<uint8_t>(blank);
}

bool make_shuffle_plan(const route_plan &plan, const shared_layout &src, unsigned sample_bytes,
                       shuffle_plan &shuffle) {
    const unsigned dst_frame = plan.n_lanes * sample_bytes;
    const unsigned src_frame = static_cast<unsigned>(src.stride) * sample_bytes;
    shuffle.block_frames = 16 / std::gcd(dst_frame, 16u);
    shuffle.out_vectors = shuffle.block_frames * dst_frame / 16;
    shuffle.src_block_bytes = shuffle.block_frames * src_frame;
    if (shuffle.out_vectors > max_out_vectors || src.stride <= 0)
        return false;
    int8_t pair_of[max_out_vectors][max_chunks];
    memset(pair_of, -1, sizeof(pair_of));
    unsigned n_pairs = 0;
    uint8_t control[max_out_vectors][max_chunks][16];
    memset(control, 0x80, sizeof(control));
    for (unsigned k = 0; k < shuffle.block_frames; ++k)
        for (unsigned d = 0; d < plan.n_lanes; ++d) {
            const lane &l = plan.lanes[d];
            if (l.rule == lane::zero)
                continue;
            if (src.offset[l.src] < 0)
                return false;
            for (unsigned i = 0; i < sample_bytes; ++i) {
                const unsigned out = k * dst_frame + d * sample_bytes + i;
                const unsigned in = k * src_frame + src.offset[l.src] * sample_bytes + i;
                if (in / 16 >= max_chunks)
                    return false;
                if (pair_of[out / 16][in / 16] < 0) {
                    if (n_pairs == max_pairs)
                        return false;
                    pair_of[out / 16][in / 16] = static_cast<int8_t>(n_pairs++);
                }
                control[out / 16][in / 16][out % 16] = static_cast<uint8_t>(in % 16);
            }
        }
    shuffle.n_pairs = 0;
    shuffle.src_read_bytes = 0;
    for (unsigned o = 0; o < shuffle.out_vectors; ++o) {
        /* A vector of silent lanes only still needs a pair: chunk 0 with every lane cleared. */
        bool fed = false;
        for (unsigned c = 0; c < max_chunks; ++c)
            fed |= pair_of[o][c] >= 0;
        if (!fed) {
            if (n_pairs == max_pairs)
                return false;
            pair_of[o][0] = static_cast<int8_t>(n_pairs++);
        }
        for (unsigned c = 0; c < max_chunks; ++c) {
            if (pair_of[o][c] < 0)
                continue;
            const unsigned k = shuffle.n_pairs++;
            shuffle.pair_out[k] = static_cast<uint8_t>(o);
            shuffle.pair_chunk[k] = static_cast<uint8_t>(c);
            memcpy(shuffle.control[k], control[o][c], 16);
            shuffle.src_read_bytes = std::max(shuffle.src_read_bytes, 16 * c + 16);
        }
    }
    make_uniform(shuffle);
    const unsigned lanes_per_vector = 16 / sample_bytes;
    for (unsigned o = 0; o < shuffle.out_vectors; ++o) {
        shuffle.wide_integer[o] = false;
        for (unsigned j = 0; j < lanes_per_vector; ++j) {
            const uint32_t m = plan.lanes[(o * lanes_per_vector + j) % plan.n_lanes].multiplier;
            if (sample_bytes == 4) {
                shuffle.multiplier[o][j] = m;
                continue;
            }
            const uint32_t f = m & 0xFFFF, i = m >> 16;
            shuffle.fraction[o][j] = static_cast<int16_t>(f);
            shuffle.fraction_fix[o][j] = f >= 0x8000 ? -1 : 0;
            shuffle.integer[o][j] = static_cast<int16_t>(i);
            shuffle.wide_integer[o] |= i > 1;
        }
    }
    return true;
}

/* The number of whole blocks whose loads stay within the block's source frames. */
size_t safe_blocks(const shuffle_plan &shuffle, size_t frames, unsigned src_frame_bytes) {
    const size_t blocks = frames / shuffle.block_frames;
    const size_t src_bytes = frames * src_frame_bytes;
    if (blocks == 0 || (blocks - 1) * shuffle.src_block_bytes + shuffle.src_read_bytes <= src_bytes)
        return blocks;
    const size_t limit = (src_bytes - shuffle.src_read_bytes) / shuffle.src_block_bytes + 1;
    return src_bytes < shuffle.src_read_bytes ? 0 : std::min(blocks, limit);
}

/* Eight S16 samples scaled exactly as mux::scale_s16 does, with the constants of one output
 * vector held in registers. */
struct s16_scaler {
    __m128i fraction, fraction_fix, integer, integer_is_one;
    bool wide, below_unity;
    __attribute__((target("avx2"))) void init(const shuffle_plan &shuffle, unsigned o) {
        fraction = load(shuffle.fraction[o]);
        fraction_fix = load(shuffle.fraction_fix[o]);
        integer = load(shuffle.integer[o]);
        integer_is_one = _mm_cmpeq_epi16(integer, _mm_set1_epi16(1));
        wide = shuffle.wide_integer[o];
        below_unity = _mm_testz_si128(integer, integer);
    }
    __attribute__((target("avx2"))) static __m128i load(const int16_t *v) {
        return _mm_load_si128(reinterpret_cast<const __m128i *>(v));
    }
    __attribute__((target("avx2"))) __m128i operator()(__m128i x) const {
        const __m128i p =
            _mm_add_epi16(_mm_mulhi_epi16(x, fraction), _mm_and_si128(x, fraction_fix));
        if (below_unity) /* every I is 0: nothing can saturate */
            return p;
        if (!wide) /* I is 0 or 1: x * I is x or 0 */
            return _mm_adds_epi16(_mm_and_si128(x, integer_is_one), p);
        const __m128i lo = _mm_mullo_epi16(x, integer), hi = _mm_mulhi_epi16(x, integer);
        const __m128i p_lo = _mm_srai_epi32(_mm_unpacklo_epi16(p, p), 16);
        const __m128i p_hi = _mm_srai_epi32(_mm_unpackhi_epi16(p, p), 16);
        return _mm_packs_epi32(_mm_add_epi32(_mm_unpacklo_epi16(lo, hi), p_lo),
                               _mm_add_epi32(_mm_unpackhi_epi16(lo, hi), p_hi));
    }
};

/* Eight S32 samples (two output vectors), exactly floor(x * M / 65536) clamped: the 64-bit
 * products of the even and the odd lanes are taken apart (no lane crossing), and bits 16..47
 * of each product, which hold the result once it is known to fit, are blended back into
 * place. Products are clamped only where the integer half of a multiplier is not 0 (below
 * unity nothing can overflow). */
struct s32_pair_scaler {
    __m256i even_multiplier, odd_multiplier;
    bool can_overflow;
    __attribute__((target("avx2"))) void init(const int64_t *m, const int64_t *n) {
        even_multiplier = _mm256_set_epi64x(n[2], n[0], m[2], m[0]);
        odd_multiplier = _mm256_set_epi64x(n[3], n[1], m[3], m[1]);
        can_overflow = ((m[0] | m[1] | m[2] | m[3] | n[0] | n[1] | n[2] | n[3]) >> 16) != 0;
    }
    __attribute__((target("avx2"))) void init(const shuffle_plan &shuffle, unsigned o) {
        init(shuffle.multiplier[o], shuffle.multiplier[o + 1]);
    }
    __attribute__((target("avx2"))) static __m256i clamp(__m256i product) {
        const __m256i high = _mm256_set1_epi64x((INT64_C(1) << 47) - 1);
        const __m256i low = _mm256_set1_epi64x(-(INT64_C(1) << 47));
        product = _mm256_blendv_epi8(product, high, _mm256_cmpgt_epi64(product, high));
        return _mm256_blendv_epi8(product, low, _mm256_cmpgt_epi64(low, product));
    }
    __attribute__((target("avx2"))) __m256i operator()(__m256i x) const {
        __m256i even = _mm256_mul_epi32(x, even_multiplier);
        __m256i odd = _mm256_mul_epi32(_mm256_srli_epi64(x, 32), odd_multiplier);
        if (can_overflow) {
            even = clamp(even);
            odd = clamp(odd);
        }
        return _mm256_blend_epi32(_mm256_srli_epi64(even, 16), _mm256_slli_epi64(odd, 16), 0xAA);
    }
};

/* One output vector of four S32 samples, through the lower half of the pair scaler. */
struct s32_scaler {
    s32_pair_scaler pair;
    __attribute__((target("avx2"))) void init(const shuffle_plan &shuffle, unsigned o) {
        pair.init(shuffle.multiplier[o], shuffle.multiplier[o]);
    }
    __attribute__((target("avx2"))) __m128i operator()(__m128i x) const {
        return _mm256_castsi256_si128(pair(_mm256_castsi128_si256(x)));
    }
};

struct no_scaler {
    __attribute__((target("avx2"))) void init(const shuffle_plan &, unsigned) {}
    __attribute__((target("avx2"))) __m128i operator()(__m128i x) const { return x; }
};

/* Routes in tiles of 4 KiB of output, which stay in L1 between the gather and the scaling. */
constexpr size_t tile_bytes = 4096;

/* Any plan, column by column: each source chunk is shuffled into its output vector for the
 * whole tile, with the control in a register. */
__attribute__((target("avx2"))) void gather_tile(const uint8_t *src, uint8_t *dst, size_t blocks,
                                                 const shuffle_plan &shuffle) {
    const size_t src_step = shuffle.src_block_bytes, dst_step = 16 * shuffle.out_vectors;
    for (unsigned k = 0; k < shuffle.n_pairs; ++k) {
        const __m128i control =
            _mm_load_si128(reinterpret_cast<const __m128i *>(shuffle.control[k]));
        const uint8_t *from = src + 16 * shuffle.pair_chunk[k];
        uint8_t *to = dst + 16 * shuffle.pair_out[k];
        const bool first = k == 0 || shuffle.pair_out[k - 1] != shuffle.pair_out[k];
        for (size_t b = 0; b < blocks; ++b, from += src_step, to += dst_step) {
            auto *v = reinterpret_cast<__m128i *>(to);
            const __m128i part =
                _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(from)), control);
            _mm_storeu_si128(v, first ? part : _mm_or_si128(_mm_loadu_si128(v), part));
        }
    }
}

/* Small plans (N output vectors of D pairs each, N * D <= 8: a stereo pair out of 8 channels,
 * 32 channels reordered) block by block, with every control and offset in registers. */
template <unsigned N, unsigned D, typename Scaler>
__attribute__((target("avx2"))) void gather_fixed(const uint8_t *src, uint8_t *dst, size_t blocks,
                                                  const shuffle_plan &shuffle) {
    __m128i control[N * D];
    unsigned chunk[N * D];
    Scaler scale[N];
    for (unsigned k = 0; k < N * D; ++k) {
        const unsigned pair = shuffle.uniform_pair[k];
        control[k] = _mm_load_si128(reinterpret_cast<const __m128i *>(shuffle.control[pair]));
        chunk[k] = 16u * shuffle.pair_chunk[pair];
    }
    for (unsigned o = 0; o < N; ++o)
        scale[o].init(shuffle, o);
    for (size_t b = 0; b < blocks; ++b, src += shuffle.src_block_bytes, dst += 16 * N)
        for (unsigned o = 0; o < N; ++o) {
            __m128i acc = _mm_setzero_si128();
            for (unsigned q = 0; q < D; ++q) {
                const unsigned k = o * D + q;
                const __m128i in =
                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + chunk[k]));
                acc = _mm_or_si128(acc, _mm_shuffle_epi8(in, control[k]));
            }
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 16 * o), scale[o](acc));
        }
}

template <typename Scaler>
__attribute__((target("avx2"))) void scale_tile(uint8_t *dst, size_t blocks,
                                                const shuffle_plan &shuffle) {
    const size_t step = 16 * shuffle.out_vectors;
    unsigned o = 0;
    if constexpr (std::is_same_v<Scaler, s32_scaler>)
        for (; o + 1 < shuffle.out_vectors; o += 2) {
            s32_pair_scaler scale;
            scale.init(shuffle, o);
            uint8_t *at = dst + 16 * o;
            for (size_t b = 0; b < blocks; ++b, at += step) {
                auto *v = reinterpret_cast<__m256i *>(at);
                _mm256_storeu_si256(v, scale(_mm256_loadu_si256(v)));
            }
        }
    for (; o < shuffle.out_vectors; ++o) {
        Scaler scale;
        scale.init(shuffle, o);
        uint8_t *at = dst + 16 * o;
        for (size_t b = 0; b < blocks; ++b, at += step) {
            auto *v = reinterpret_cast<__m128i *>(at);
            _mm_storeu_si128(v, scale(_mm_loadu_si128(v)));
        }
    }
}

using gather_kernel = void (*)(const uint8_t *, uint8_t *, size_t, const shuffle_plan &);
constexpr unsigned max_fixed = 8;
/* Up to two output vectors per block, the scaling constants fit in registers beside the plan
 * and the scaling is done before the store; beyond, it is a second pass over the tile. */
constexpr unsigned max_fused = 2;

template <typename Scaler>
using fixed_table_t = std::array<std::array<gather_kernel, max_fixed + 1>, max_fixed + 1>;

template <typename Scaler, unsigned N, unsigned... D>
constexpr void fill_row(fixed_table_t<Scaler> &table, std::integer_sequence<unsigned, D...>) {
    using fused = std::conditional_t<N <= max_fused, Scaler, no_scaler>;
    ((table[N][D + 1] = N * (D + 1) <= max_fixed ? gather_fixed<N, D + 1, fused> : nullptr), ...);
}

template <typename Scaler, unsigned... N>
constexpr fixed_table_t<Scaler> fixed_table(std::integer_sequence<unsigned, N...>) {
    fixed_table_t<Scaler> table{};
    (fill_row<Scaler, N + 1>(table, std::make_integer_sequence<unsigned, max_fixed>{}), ...);
    return table;
}

/* The fixed kernel for the plan, or nullptr when only the tiled one fits. */
template <typename Scaler> gather_kernel fixed_gather_for(const shuffle_plan &shuffle) {
    static constexpr auto table =
        fixed_table<Scaler>(std::make_integer_sequence<unsigned, max_fixed>{});
    if (shuffle.depth == 0 || shuffle.depth > max_fixed || shuffle.out_vectors > max_fixed)
        return nullptr;
    return table[shuffle.out_vectors][shuffle.depth];
}

template <typename Scaler>
void run_shuffle(const uint8_t *from, uint8_t *to, size_t blocks, const shuffle_plan &shuffle) {
    const gather_kernel fixed = fixed_gather_for<Scaler>(shuffle);
    const bool fused = fixed != nullptr && shuffle.out_vectors <= max_fused;
    const gather_kernel gather = fixed != nullptr ? fixed : gather_tile;
    const size_t tile = std::max<size_t>(1, tile_bytes / (16 * shuffle.out_vectors));
    for (size_t b = 0; b < blocks; b += tile) {
        const size_t n = std::min(tile, blocks - b);
        uint8_t *tile_dst = to + b * 16 * shuffle.out_vectors;
        gather(from + b * shuffle.src_block_bytes, tile_dst, n, shuffle);
        if constexpr (!std::is_same_v<Scaler, no_scaler>)
            if (!fused)
                scale_tile<Scaler>(tile_dst, n, shuffle);
    }
}

/* The shuffle plan depends only on the lanes and the slave's layout, which change when the
 * binding in force or the hardware parameters do: it is kept and made again only then. */
} // namespace

struct mux_route_cache {
    route_plan plan;
    shared_layout src;
    unsigned src_channels;
    unsigned sample_bytes;
    bool usable;
    shuffle_plan shuffle;
};

namespace {

using route_cache = mux_route_cache;

route_cache *new_route_cache() {
    auto *route_cache = new (std::nothrow) mux_route_cache{};
    PLUGIN_CHECK(route_cache != NULL);
    return route_cache;
}

void free_route_cache(route_cache *cache) {
    delete cache;
}

bool same_lanes(const route_plan &a, const route_plan &b) {
    if (a.n_lanes != b.n_lanes || a.swap != b.swap || a.scales != b.scales || a.keeps != b.keeps)
        return false;
    for (unsigned d = 0; d < a.n_lanes; ++d)
        if (a.lanes[d].rule != b.lanes[d].rule || a.lanes[d].src != b.lanes[d].src ||
            a.lanes[d].multiplier != b.lanes[d].multiplier)
            return false;
    return true;
}

bool same_layout(const shared_layout &a, const shared_layout &b, unsigned channels) {
    return a.stride == b.stride && std::equal(a.offset, a.offset + channels, b.offset);
}

const shuffle_plan *cached_shuffle(route_cache &cache, const route_plan &plan,
                                   const shared_layout &src, unsigned src_channels,
                                   unsigned sample_bytes) {
    const bool same = cache.sample_bytes == sample_bytes && cache.src_channels == src_channels &&
                      same_lanes(cache.plan, plan) && same_layout(cache.src, src, src_channels);
    if (!same) {
        cache.plan = plan;
        cache.src = src;
        cache.src_channels = src_channels;
        cache.sample_bytes = sample_bytes;
        cache.usable = make_shuffle_plan(plan, src, sample_bytes, cache.shuffle);
    }
    return cache.usable ? &cache.shuffle : nullptr;
}

/* Routes as many whole blocks as the SIMD kernels can take; returns the frames done. */
template <typename S>
size_t route_shuffled(const route_plan &plan, const shared_layout &src_layout,
                      unsigned src_channels, route_cache *cache, const S *src, S *dst,
                      size_t frames) {
    static const bool avx2 = cpu_has_avx2();
    const bool s32 = sizeof(S) == 4;
    if (!avx2 || plan.swap || cache == NULL)
        return 0;
    const shuffle_plan *found = cached_shuffle(*cache, plan, src_layout, src_channels, sizeof(S));
    if (found == nullptr)
        return 0;
    const shuffle_plan &shuffle = *found;
    const unsigned src_frame_bytes = static_cast<unsigned>(src_layout.stride) * sizeof(S);
    const size_t blocks = safe_blocks(shuffle, frames, src_frame_bytes);
    const auto *from = reinterpret_cast<const uint8_t *>(src);
    auto *to = reinterpret_cast<uint8_t *>(dst);
    if (!plan.scales)
        run_shuffle<no_scaler>(from, to, blocks, shuffle);
    else if (s32)
        run_shuffle<s32_scaler>(from, to, blocks, shuffle);
    else
        run_shuffle<s16_scaler>(from, to, blocks, shuffle);
    return blocks * shuffle.block_frames;
}

/* The application's side must be plainly interleaved (the group writes a contiguous run), the
 * slave's may be any single-buffer layout. Everything else goes channel by channel. */
template <typename S>
void route_block(const route_plan &plan, const snd_pcm_extplug_t *ext, route_cache *cache,
                 const snd_pcm_channel_area_t *dst_areas, snd_pcm_uframes_t dst_offset,
                 const snd_pcm_channel_area_t *src_areas, snd_pcm_uframes_t src_offset,
                 snd_pcm_uframes_t frames) {
    constexpr unsigned bits = sizeof(S) * 8;
    shared_layout src, dst;
    bool interleaved = !plan.keeps && plan.n_lanes == ext->channels &&
                       get_shared_layout(dst_areas, plan.n_lanes, bits, dst) &&
                       dst.stride == plan.n_lanes &&
                       get_shared_layout(src_areas, ext->slave_channels, bits, src);
    for (unsigned d = 0; interleaved && d < plan.n_lanes; ++d)
        interleaved = dst.offset[d] == static_cast<int32_t>(d);
    if (!interleaved) {
        route_by_area<S>(plan, dst_areas, dst_offset, src_areas, src_offset, frames);
        return;
    }
    const S *from = reinterpret_cast<const S *>(frame_base(src_areas[0], src_offset));
    S *to = reinterpret_cast<S *>(frame_base(dst_areas[0], dst_offset));
    const size_t done = route_shuffled(plan, src, ext->slave_channels, cache, from, to, frames);
    if (done == frames)
        return;
    group_plan<S> group;
    make_group_plan(plan, src, group);
    route_interleaved(from + done * src.stride, src.stride, to + done * plan.n_lanes, frames - done,
                      group, plan.n_lanes, plan.scales, plan.swap);
}

/* The selector may name a position with no binding (an element that existed on the card with
 * a wider range). The binding last in force then stays, and each such value is reported once. */
struct binding *binding_in_force(struct mux_private_data *private_data) {
    const uint32_t n_bindings = plugin_utils_n_elements(private_data->bindings);
    const long selected = private_data->selected_binding;
    if (selected >= 0 && selected < static_cast<long>(n_bindings)) {
        private_data->binding_in_force = selected;
        private_data->refused_selection = -1;
    } else if (selected != private_data->refused_selection) {
        private_data->refused_selection = selected;
        syslog(LOG_ERR,
               "Selector value %ld names no binding (%u configured): binding %ld stays "
               "in force",
               selected, n_bindings, private_data->binding_in_force);
    }
    if (private_data->binding_in_force >= static_cast<long>(n_bindings))
        return NULL;
    return private_data->bindings[private_data->binding_in_force];
}

} // namespace

namespace mux {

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

extern "C" {

struct mux_private_data *pcm_mux_alsa_plugin_new_private_data(void) {
    auto *private_data =
        static_cast<struct mux_private_data *>(calloc(1, sizeof(struct mux_private_data)));
    PLUGIN_CHECK(private_data != NULL);
    private_data->user_controls = plugin_control_new_user_control_list();
    private_data->bindings = plugin_bindings_new_binding_list();
    private_data->refused_selection = -1;
    private_data->route_cache = new_route_cache();
    return private_data;
}

void pcm_mux_alsa_plugin_free_private_data(struct mux_private_data *private_data) {
    if (private_data == NULL)
        return;
    plugin_bindings_free_binding_list(private_data->bindings);
    plugin_control_free_user_control_list(private_data->user_controls);
    plugin_utils_free_pcm_settings(private_data->pcm_settings);
    plugin_gain_free_gain_table(private_data->gain_table);
    snd_pcm_sw_params_free(private_data->sw_params);
    free_route_cache(private_data->route_cache);
    free(private_data);
}

int pcm_mux_alsa_plugin_close(snd_pcm_extplug_t *ext) {
    if (ext == NULL)
        return 0;
    pcm_mux_alsa_plugin_free_private_data(
        static_cast<struct mux_private_data *>(ext->private_data));
    free(ext);
    return 0;
}

int pcm_mux_alsa_plugin_init(snd_pcm_extplug_t *ext) {
    auto *private_data = static_cast<struct mux_private_data *>(ext->private_data);
    if (private_data->pcm_settings != NULL) {
        /* Parameters may have changed since the first prepare; a format the transfer cannot
         * write must not reach the application as unwritten buffers. */
        const int err = check_format_and_rate(ext->format, ext->rate);
        if (err < 0)
            return err;
        syslog(LOG_DEBUG, "Already initialized alsa plugin %s", ext->name);
        return 0;
    }
    syslog(LOG_DEBUG,
           "Initialize %s, stream = %s, format = %s, subformat = %s, rate = %u, "
           "channels = %u",
           ext->name, snd_pcm_stream_name(ext->stream), snd_pcm_format_name(ext->format),
           snd_pcm_subformat_name(ext->subformat), ext->rate, ext->channels);
    syslog(LOG_DEBUG, "Initialize %s, slave_format = %s, slave_subformat = %s, slave_channels = %u",
           ext->name, snd_pcm_format_name(ext->slave_format),
           snd_pcm_subformat_name(ext->slave_subformat), ext->slave_channels);
    int err = check_format_and_rate(ext->format, ext->rate);
    if (err < 0)
        return err;
    const int16_t width = static_cast<int16_t>(snd_pcm_format_width(ext->format));
    if (width < 0) {
        syslog(LOG_ERR, "Unable to parse bit rate: %s", snd_strerror(width));
        return -1;
    }
    private_data->pcm_settings = plugin_utils_new_pcm_settings(
        ext->rate, static_cast<uint16_t>(width), static_cast<uint16_t>(ext->channels));
    return enable_monotonic_tstamps(ext, private_data);
}

snd_pcm_sframes_t
pcm_mux_alsa_plugin_transfer(snd_pcm_extplug_t *ext, const snd_pcm_channel_area_t *dst_areas,
                             snd_pcm_uframes_t dst_offset, const snd_pcm_channel_area_t *src_areas,
                             snd_pcm_uframes_t src_offset, snd_pcm_uframes_t size) {
    auto *private_data = static_cast<struct mux_private_data *>(ext->private_data);
    const int err = plugin_control_read_user_control_values(private_data->user_controls);
    if (err < 0)
        return err;
    const struct binding *binding = binding_in_force(private_data);
    if (binding == NULL || binding->connections == NULL || *binding->connections == NULL ||
        size == 0)
        return static_cast<snd_pcm_sframes_t>(size);
    const route_plan plan = make_plan(ext, private_data, binding->connections);
    if (ext->format == SND_PCM_FORMAT_S16_LE)
        route_block<int16_t>(plan, ext, private_data->route_cache, dst_areas, dst_offset, src_areas,
                             src_offset, size);
    else if (ext->format == SND_PCM_FORMAT_S32_LE)
        route_block<int32_t>(plan, ext, private_data->route_cache, dst_areas, dst_offset, src_areas,
                             src_offset, size);
    return static_cast<snd_pcm_sframes_t>(size);
}

static const snd_pcm_extplug_callback_t pcm_mux_alsa_plugin_callback = {
    .transfer = pcm_mux_alsa_plugin_transfer,
    .close = pcm_mux_alsa_plugin_close,
    .hw_params = NULL,
    .hw_free = NULL,
    .dump = NULL,
    .init = pcm_mux_alsa_plugin_init,
    .query_chmaps = NULL,
    .get_chmap = NULL,
    .set_chmap = NULL,
};

#pragma GCC visibility push(default)

SND_PCM_PLUGIN_DEFINE_FUNC(mux_alsa_plugin) {
    config_list_ptr configs(plugin_control_new_config_list());
    syslog(LOG_DEBUG, "%s %s entry\n", plugin_name, name);
    if (stream != SND_PCM_STREAM_CAPTURE) {
        syslog(LOG_ERR, "%s %s: Not a capture stream", plugin_name, name);
        return -1;
    }
    plugin_config config;
    int err = read_plugin_config(conf, name, config, configs);
    if (err < 0)
        return err;

    auto *external_plugin_handler =
        static_cast<snd_pcm_extplug_t *>(calloc(1, sizeof(snd_pcm_extplug_t)));
    PLUGIN_CHECK(external_plugin_handler != NULL);
    struct mux_private_data *private_data = pcm_mux_alsa_plugin_new_private_data();
    external_plugin_handler->version = SND_PCM_EXTPLUG_VERSION;
    external_plugin_handler->name = plugin_name;
    external_plugin_handler->callback = &pcm_mux_alsa_plugin_callback;
    external_plugin_handler->private_data = private_data;

    err = snd_pcm_extplug_create(external_plugin_handler, name, root, config.slave,
                                 SND_PCM_STREAM_CAPTURE, mode);
    if (err < 0) {
        syslog(LOG_ERR, "Unable to create external alsa plugin %s: %s", name, snd_strerror(err));
        pcm_mux_alsa_plugin_free_private_data(private_data);
        free(external_plugin_handler);
        return err;
    }
    snd_pcm_t *pcm = external_plugin_handler->pcm;
    err = configure_instance(external_plugin_handler, name, config);
    if (err >= 0)
        err = plugin_control_load_user_controls(
            configs.get(), pcm, &private_data->user_controls, &private_data->selected_binding,
            static_cast<int>(plugin_utils_n_elements(private_data->bindings)));
    if (err < 0) {
        /* Closes the slave too, and the close callback releases the instance. */
        snd_pcm_close(pcm);
        return err;
    }
    *pcmp = pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(mux_alsa_plugin);

#pragma GCC visibility pop
}

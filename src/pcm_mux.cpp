// SPDX-License-Identifier: LGPL-2.1-or-later
#include "pcm_mux.h"

#include "channel_map.h"
#include "crossfade.h"
#include "stream_state.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include <syslog.h>

namespace {

constexpr const char plugin_name[] = "Tovren ALSA mux plugin";
/* An ALSA integer element holds at most this many values: one trim per output channel. */
constexpr unsigned max_trimmed_outputs = 128;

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
    snd_config_t *chmap = NULL;
    snd_config_t *binding_names = NULL;
    snd_config_t *trim = NULL;
    int min_dB = 0;
    int max_dB = 1;
    int crossfade_ms = 0;
    int max_channels = mux::default_max_channels;
    mux::fade_curve crossfade_curve = mux::fade_curve::linear;
    unsigned int rates[MUX_MAX_RATES] = {};
    unsigned int n_rates = 0;
};

int parse_rates(snd_config_t *node, plugin_config &config) {
    if (snd_config_get_type(node) != SND_CONFIG_TYPE_COMPOUND) {
        syslog(LOG_ERR, "rates must be an array of sample rates in Hz, such as [ 48000 96000 ]");
        return -EINVAL;
    }
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, node) {
        if (config.n_rates == MUX_MAX_RATES) {
            syslog(LOG_ERR, "rates lists more than %d rates", MUX_MAX_RATES);
            return -EINVAL;
        }
        int rate;
        const int err = pcm_mux_alsa_plugin_parse_integer(snd_config_iterator_entry(i), "rates",
                                                          8000, 384000, &rate);
        if (err < 0)
            return err;
        config.rates[config.n_rates++] = static_cast<unsigned int>(rate);
    }
    if (config.n_rates == 0) {
        syslog(LOG_ERR, "rates lists no rate");
        return -EINVAL;
    }
    return 0;
}

int parse_curve(snd_config_t *node, mux::fade_curve *curve) {
    const char *text;
    if (snd_config_get_string(node, &text) >= 0) {
        if (strcmp(text, "linear") == 0) {
            *curve = mux::fade_curve::linear;
            return 0;
        }
        if (strcmp(text, "equal_power") == 0) {
            *curve = mux::fade_curve::equal_power;
            return 0;
        }
    }
    syslog(LOG_ERR, "crossfade_curve must be \"linear\" or \"equal_power\"");
    return -EINVAL;
}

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
        } else if (strcmp(id, "chmap") == 0) {
            config.chmap = n;
        } else if (strcmp(id, "crossfade_ms") == 0) {
            err =
                pcm_mux_alsa_plugin_parse_integer(n, "crossfade_ms", 0, 1000, &config.crossfade_ms);
        } else if (strcmp(id, "crossfade_curve") == 0) {
            err = parse_curve(n, &config.crossfade_curve);
        } else if (strcmp(id, "rates") == 0) {
            err = parse_rates(n, config);
        } else if (strcmp(id, "binding_names") == 0) {
            config.binding_names = n;
        } else if (strcmp(id, "trim") == 0) {
            config.trim = n;
        } else if (strcmp(id, "max_channels") == 0) {
            err = pcm_mux_alsa_plugin_parse_integer(
                n, "max_channels", 1, static_cast<int>(mux::max_channels), &config.max_channels);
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

/* The slave formats that the routing converts and the slave offers with the channels the
 * bindings need, as bits in the order of slave_format_order (widest first). Asked through the
 * module's own PCM while the formats of both sides are still linked, so its refine is the slave's.
 */
constexpr snd_pcm_format_t slave_format_order[] = {SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_S24_LE,
                                                   SND_PCM_FORMAT_S24_3LE, SND_PCM_FORMAT_S16_LE};

constexpr unsigned bit_of(snd_pcm_format_t format) {
    for (unsigned k = 0; k < std::size(slave_format_order); ++k)
        if (slave_format_order[k] == format)
            return 1u << k;
    return 0;
}

unsigned slave_formats_offered(snd_pcm_extplug_t *ext) {
    snd_pcm_hw_params_t *hw;
    if (snd_pcm_hw_params_malloc(&hw) < 0)
        return 0;
    unsigned offered = 0;
    if (snd_pcm_hw_params_any(ext->pcm, hw) >= 0)
        for (unsigned k = 0; k < std::size(slave_format_order); ++k)
            if (snd_pcm_hw_params_test_format(ext->pcm, hw, slave_format_order[k]) == 0)
                offered |= 1u << k;
    snd_pcm_hw_params_free(hw);
    return offered;
}

/* The application side offers S16_LE and S32_LE, and only what hw_params then accepts.
 * A slave that runs both keeps the formats linked: each side runs the application's format
 * and a copy stays a copy, for every combination of the other parameters the slave has. Any
 * other slave runs the widest format it has that the routing converts, whichever of the two
 * the application takes: extplug ties the slave's format to the application's only by
 * linking them, so one fixed slave format is what makes both offers hold. Over a slave with
 * none of them the formats stay linked, and the refine offers none. */
int offer_formats(snd_pcm_extplug_t *ext) {
    static const unsigned int formats[] = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE};
    const unsigned offered = slave_formats_offered(ext);
    const unsigned both = bit_of(SND_PCM_FORMAT_S16_LE) | bit_of(SND_PCM_FORMAT_S32_LE);
    int err = 0;
    if (offered != 0 && (offered & both) != both) {
        const unsigned widest = static_cast<unsigned>(__builtin_ctz(offered));
        const unsigned int slave_format = slave_format_order[widest];
        syslog(LOG_DEBUG, "The slave runs %s for both formats of the application side",
               snd_pcm_format_name(static_cast<snd_pcm_format_t>(slave_format)));
        err =
            snd_pcm_extplug_set_slave_param_list(ext, SND_PCM_EXTPLUG_HW_FORMAT, 1, &slave_format);
    }
    if (err >= 0)
        err = snd_pcm_extplug_set_param_list(ext, SND_PCM_EXTPLUG_HW_FORMAT, 2, formats);
    if (err < 0)
        syslog(LOG_ERR, "Unable to set the formats of the application side: %s", snd_strerror(err));
    return err;
}

/* The binding names, one per binding in configuration order: an array of distinct strings
 * of 1..63 bytes (what an enumerated element's item holds). */
int read_binding_names(snd_config_t *node, uint32_t n_bindings, std::vector<std::string> &names) {
    if (snd_config_get_type(node) != SND_CONFIG_TYPE_COMPOUND || !snd_config_is_array(node)) {
        syslog(LOG_ERR, "binding_names must be an array of strings, one per binding");
        return -EINVAL;
    }
    std::set<std::string> seen;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, node) {
        const char *name;
        if (snd_config_get_string(snd_config_iterator_entry(i), &name) < 0) {
            syslog(LOG_ERR, "binding_names must be an array of strings, one per binding");
            return -EINVAL;
        }
        const size_t length = strlen(name);
        if (length == 0) {
            syslog(LOG_ERR, "binding_names: name %zu is empty", names.size());
            return -EINVAL;
        }
        if (length > 63) {
            syslog(LOG_ERR, "binding_names: name %zu has %zu bytes, more than 63", names.size(),
                   length);
            return -EINVAL;
        }
        if (!seen.insert(name).second) {
            syslog(LOG_ERR, "binding_names: \"%s\" is given twice", name);
            return -EINVAL;
        }
        names.push_back(name);
    }
    if (names.size() != n_bindings) {
        syslog(LOG_ERR, "binding_names has %zu names for %u bindings", names.size(), n_bindings);
        return -EINVAL;
    }
    for (size_t k = 0; k < names.size(); ++k)
        syslog(LOG_DEBUG, "Binding %zu is named \"%s\"", k, names[k].c_str());
    return 0;
}

/* The selectors, then the trim element: found on the card, or created there. */
int load_controls(snd_pcm_t *pcm, struct mux_private_data *private_data,
                  const plugin_config &config, config_list configs, uint32_t n_dst_channels) {
    if (config.trim != NULL && n_dst_channels > max_trimmed_outputs) {
        syslog(LOG_ERR,
               "trim takes at most %u output channels (an ALSA integer element holds %u "
               "values); this PCM has %u",
               max_trimmed_outputs, max_trimmed_outputs, n_dst_channels);
        SNDERR("trim takes at most %u output channels (an ALSA integer element holds %u "
               "values); this PCM has %u",
               max_trimmed_outputs, max_trimmed_outputs, n_dst_channels);
        return -EINVAL;
    }
    const uint32_t n_bindings = plugin_utils_n_elements(private_data->bindings);
    std::vector<std::string> names;
    if (config.binding_names != NULL) {
        const int err = read_binding_names(config.binding_names, n_bindings, names);
        if (err < 0)
            return err;
    }
    std::vector<const char *> items;
    for (const auto &name : names)
        items.push_back(name.c_str());
    int err = plugin_control_load_user_controls(
        configs, pcm, &private_data->user_controls, &private_data->selected_binding,
        static_cast<int>(n_bindings), items.empty() ? NULL : items.data());
    if (err < 0 || config.trim == NULL)
        return err;
    private_data->trims = static_cast<int32_t *>(calloc(n_dst_channels, sizeof(int32_t)));
    PLUGIN_CHECK(private_data->trims != NULL);
    err = plugin_control_load_trim(config.trim, pcm, &private_data->user_controls,
                                   private_data->trims, n_dst_channels,
                                   {config.min_dB * 10, config.max_dB * 10});
    if (err < 0)
        return err;
    private_data->n_trims = n_dst_channels;
    return 0;
}

/* A slave channel at or above the limit would leave the slave no channel count to run with,
 * and every hw_params would fail without saying why: refused here, naming the first binding
 * that uses one. */
int refuse_wide_slave_channel(binding_list bindings, unsigned limit, uint32_t n_src_channels) {
    if (n_src_channels <= limit)
        return 0;
    for (binding_list b = bindings; *b != NULL; ++b)
        for (connection_list c = (*b)->connections; *c != NULL; ++c)
            if ((*c)->src_channel >= static_cast<int32_t>(limit)) {
                syslog(LOG_NOTICE,
                       "Binding %d reads slave channel %d, but max_channels is %u: the slave "
                       "runs with at most max_channels channels (raise it up to 256)",
                       (*b)->id, (*c)->src_channel, limit);
                SNDERR("Binding %d reads slave channel %d, but max_channels is %u: the slave "
                       "runs with at most max_channels channels (raise it up to 256)",
                       (*b)->id, (*c)->src_channel, limit);
                return -EINVAL;
            }
    return -EINVAL;
}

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
    mux::free_stream_state(private_data->stream);
    private_data->stream =
        mux::new_stream_state(static_cast<unsigned>(config.crossfade_ms), config.crossfade_curve);

    if (!plugin_bindings_load(config.bindings, private_data->gain_table, &private_data->bindings)) {
        syslog(LOG_ERR, "Couldn't load bindings");
        return -EINVAL;
    }
    uint32_t n_dst_channels, n_src_channels;
    const unsigned limit = static_cast<unsigned>(config.max_channels);
    const bool verified =
        limit == mux::default_max_channels
            ? plugin_bindings_get_n_and_verify_channels(private_data->bindings, &n_dst_channels,
                                                        &n_src_channels)
            : mux::verify_channels(private_data->bindings, limit, &n_dst_channels, &n_src_channels);
    if (!verified) {
        syslog(LOG_ERR, "Configuration error");
        return -EINVAL;
    }
    if (plugin_utils_n_elements(private_data->bindings) == 0) {
        syslog(LOG_ERR, "The bindings of %s define no binding: at least one is needed", name);
        return -EINVAL;
    }
    syslog(LOG_DEBUG, "%s %s: #dst channels: %d, #src_channels %d", plugin_name, name,
           n_dst_channels, n_src_channels);
    private_data->channel_map = mux::new_channel_map(config.chmap, n_dst_channels);
    if (private_data->channel_map == NULL)
        return -EINVAL;

    int err = refuse_wide_slave_channel(private_data->bindings, limit, n_src_channels);
    if (err >= 0)
        err = snd_pcm_extplug_set_slave_param_minmax(ext, SND_PCM_EXTPLUG_HW_CHANNELS,
                                                     n_src_channels, limit);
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
    memcpy(private_data->rates, config.rates, sizeof(config.rates));
    private_data->n_rates = config.n_rates;
    return offer_formats(ext);
}

/* ---- Stream initialisation ---------------------------------------------------------------- */

bool rate_accepted(const struct mux_private_data *private_data, unsigned int rate) {
    static const unsigned int five[] = {48000, 44100, 32000, 16000, 8000};
    const unsigned int *rates = private_data->n_rates > 0 ? private_data->rates : five;
    const unsigned int n = private_data->n_rates > 0 ? private_data->n_rates : 5;
    return std::find(rates, rates + n, rate) != rates + n;
}

/* The rate cannot be constrained through extplug, so this is where a rate is refused: the
 * application's error handler gets the reason too (arecord prints it), with the key that
 * would change it. */
int refuse_rate(const struct mux_private_data *private_data, unsigned int rate) {
    if (private_data->n_rates == 0) {
        syslog(LOG_ERR,
               "Unsupported sample rate %d Hz. Supported sample rates are 48 kHz,      44.1 kHz, "
               "32 kHz, 16 kHz and 8 kHz",
               static_cast<int>(rate));
        SNDERR("Unsupported sample rate %u Hz. Supported sample rates are 48000, 44100, 32000, "
               "16000 and 8000 Hz; the rates key of the PCM sets others",
               rate);
        return -EINVAL;
    }
    char listed[MUX_MAX_RATES * 8] = "";
    for (unsigned k = 0, at = 0; k < private_data->n_rates; ++k)
        at += static_cast<unsigned>(snprintf(listed + at, sizeof(listed) - at, "%s%u",
                                             k == 0 ? "" : ", ", private_data->rates[k]));
    syslog(LOG_ERR, "Unsupported sample rate %u Hz. The rates key of the PCM accepts %s Hz", rate,
           listed);
    SNDERR("Unsupported sample rate %u Hz. The rates key of the PCM accepts %s Hz", rate, listed);
    return -EINVAL;
}

int check_format_and_rate(snd_pcm_extplug_t *ext, const struct mux_private_data *private_data) {
    const snd_pcm_format_t format = ext->format;
    if (format != SND_PCM_FORMAT_S16_LE && format != SND_PCM_FORMAT_S32_LE) {
        syslog(LOG_ERR, "Unsupported format %s. Supported formats are %s and %s",
               snd_pcm_format_name(format), snd_pcm_format_name(SND_PCM_FORMAT_S32_LE),
               snd_pcm_format_name(SND_PCM_FORMAT_S16_LE));
        return -EINVAL;
    }
    if (mux::conversion_between(ext->slave_format, format).src_bytes == 0) {
        syslog(LOG_ERR, "Unsupported slave format %s", snd_pcm_format_name(ext->slave_format));
        SNDERR("Unsupported slave format %s", snd_pcm_format_name(ext->slave_format));
        return -EINVAL;
    }
    if (!rate_accepted(private_data, ext->rate))
        return refuse_rate(private_data, ext->rate);
    return 0;
}

/* libasound resets the software parameters at every hw_params, so this runs at every prepare
 * and sets them again only when they are not what the stream needs. */
int enable_monotonic_tstamps(snd_pcm_extplug_t *ext, struct mux_private_data *private_data) {
    int err;
    if (private_data->sw_params == NULL &&
        (err = snd_pcm_sw_params_malloc(&private_data->sw_params)) < 0) {
        private_data->sw_params = NULL;
        syslog(LOG_ERR, "Unable to allocate pcm software parameters: %s", snd_strerror(err));
        return err;
    }
    snd_pcm_sw_params_t *sw_params = private_data->sw_params;
    if ((err = snd_pcm_sw_params_current(ext->pcm, sw_params)) < 0) {
        syslog(LOG_ERR, "Unable to get current software parameters: %s", snd_strerror(err));
        return err;
    }
    snd_pcm_tstamp_t mode;
    snd_pcm_tstamp_type_t type;
    if (snd_pcm_sw_params_get_tstamp_mode(sw_params, &mode) >= 0 &&
        snd_pcm_sw_params_get_tstamp_type(sw_params, &type) >= 0 && mode == SND_PCM_TSTAMP_ENABLE &&
        type == SND_PCM_TSTAMP_TYPE_MONOTONIC)
        return 0;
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

/* ---- Routing ---------------------------------------------------------------------------- */

unsigned application_sample_bytes(snd_pcm_format_t format) {
    return format == SND_PCM_FORMAT_S16_LE ? 2 : format == SND_PCM_FORMAT_S32_LE ? 4 : 0;
}

mux::plan_source source_of(const snd_pcm_extplug_t *ext,
                           const struct mux_private_data *private_data) {
    return {private_data->bindings, private_data->gain_table, ext->channels,
            ext->slave_channels,    ext->slave_format,        ext->format};
}

mux::block_controls controls_of(const struct mux_private_data *private_data) {
    return {private_data->selected_binding, private_data->n_trims > 0 ? private_data->trims : NULL,
            private_data->n_trims};
}

/* A plan's lanes in the channel order the application asked for: `which` tells the block's
 * plan (0) from the fade's (1). */
const mux::route_plan &in_channel_order(struct mux_private_data *private_data,
                                        const mux::route_plan &plan, unsigned which) {
    return mux::in_channel_order(private_data->channel_map, plan, which);
}

} // namespace

extern "C" {

struct mux_private_data *pcm_mux_alsa_plugin_new_private_data(void) {
    auto *private_data =
        static_cast<struct mux_private_data *>(calloc(1, sizeof(struct mux_private_data)));
    PLUGIN_CHECK(private_data != NULL);
    private_data->user_controls = plugin_control_new_user_control_list();
    private_data->bindings = plugin_bindings_new_binding_list();
    private_data->route_cache = mux::new_route_cache();
    private_data->stream = mux::new_stream_state(0, mux::fade_curve::linear);
    return private_data;
}

void pcm_mux_alsa_plugin_free_private_data(struct mux_private_data *private_data) {
    if (private_data == NULL)
        return;
    plugin_bindings_free_binding_list(private_data->bindings);
    plugin_control_free_user_control_list(private_data->user_controls);
    plugin_utils_free_pcm_settings(private_data->pcm_settings);
    free(private_data->trims);
    plugin_gain_free_gain_table(private_data->gain_table);
    snd_pcm_sw_params_free(private_data->sw_params);
    mux::free_route_cache(private_data->route_cache);
    mux::free_stream_state(private_data->stream);
    mux::free_channel_map(private_data->channel_map);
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

void pcm_mux_alsa_plugin_restart_stream(snd_pcm_extplug_t *ext) {
    auto *private_data = static_cast<struct mux_private_data *>(ext->private_data);
    const unsigned sample_bytes = application_sample_bytes(ext->format);
    mux::restart_stream(*private_data->stream, ext->rate, ext->channels, ext->slave_channels,
                        sample_bytes);
    mux::reserve_route_cache(*private_data->route_cache, ext->channels, sample_bytes,
                             ext->slave_channels);
}

int pcm_mux_alsa_plugin_init(snd_pcm_extplug_t *ext) {
    auto *private_data = static_cast<struct mux_private_data *>(ext->private_data);
    pcm_mux_alsa_plugin_restart_stream(ext);
    if (private_data->pcm_settings != NULL) {
        /* Parameters may have changed since the first prepare; a format the transfer cannot
         * write must not reach the application as unwritten buffers. */
        const int err = check_format_and_rate(ext, private_data);
        if (err < 0)
            return err;
        syslog(LOG_DEBUG, "Already initialized alsa plugin %s", ext->name);
        return enable_monotonic_tstamps(ext, private_data);
    }
    syslog(LOG_DEBUG,
           "Initialize %s, stream = %s, format = %s, subformat = %s, rate = %u, "
           "channels = %u",
           ext->name, snd_pcm_stream_name(ext->stream), snd_pcm_format_name(ext->format),
           snd_pcm_subformat_name(ext->subformat), ext->rate, ext->channels);
    syslog(LOG_DEBUG, "Initialize %s, slave_format = %s, slave_subformat = %s, slave_channels = %u",
           ext->name, snd_pcm_format_name(ext->slave_format),
           snd_pcm_subformat_name(ext->slave_subformat), ext->slave_channels);
    int err = check_format_and_rate(ext, private_data);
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
    /* An order set since the last block applies from this one, to all of it. */
    mux::take_channel_order(private_data->channel_map);
    /* A control that cannot be read leaves the binding and the trims in force: libasound
     * takes what this returns as a frame count, and an error would end the stream for good. */
    plugin_control_read_user_control_values(private_data->user_controls);
    mux_stream_state &stream = *private_data->stream;
    const mux::route_plan *plan =
        mux::plan_for_block(stream, source_of(ext, private_data), controls_of(private_data));
    if (plan == nullptr || size == 0)
        return static_cast<snd_pcm_sframes_t>(size);
    /* Only these two formats pass the prepare-time check. */
    const unsigned sample_bytes = application_sample_bytes(ext->format);
    mux::route_block(in_channel_order(private_data, *plan, 0), sample_bytes, ext->channels,
                     ext->slave_channels, private_data->route_cache, dst_areas, dst_offset,
                     src_areas, src_offset, size);
    if (const mux::route_plan *old = mux::fade_source(stream)) {
        if (sample_bytes == 0)
            mux::end_fade(stream);
        else
            /* The routing writes samples in the slave's byte order when it copies them, in
             * the application's when it converts them. */
            mux::blend_block(stream.fade, in_channel_order(private_data, *old, 1), sample_bytes,
                             snd_pcm_format_cpu_endian(
                                 plan->conversion.copies() ? ext->slave_format : ext->format) == 0,
                             ext->channels, ext->slave_channels, dst_areas, dst_offset, src_areas,
                             src_offset, size);
    }
    return static_cast<snd_pcm_sframes_t>(size);
}

/* The application side's channel map is the module's own: the slave's says nothing about what
 * a binding routes. */
snd_pcm_chmap_query_t **pcm_mux_alsa_plugin_query_chmaps(snd_pcm_extplug_t *ext) {
    auto *private_data = static_cast<struct mux_private_data *>(ext->private_data);
    return mux::query_channel_maps(private_data->channel_map);
}

snd_pcm_chmap_t *pcm_mux_alsa_plugin_get_chmap(snd_pcm_extplug_t *ext) {
    auto *private_data = static_cast<struct mux_private_data *>(ext->private_data);
    return mux::current_channel_map(private_data->channel_map);
}

int pcm_mux_alsa_plugin_set_chmap(snd_pcm_extplug_t *ext, const snd_pcm_chmap_t *map) {
    auto *private_data = static_cast<struct mux_private_data *>(ext->private_data);
    return mux::set_channel_map(private_data->channel_map, map);
}

static const snd_pcm_extplug_callback_t pcm_mux_alsa_plugin_callback = {
    .transfer = pcm_mux_alsa_plugin_transfer,
    .close = pcm_mux_alsa_plugin_close,
    .hw_params = NULL,
    .hw_free = NULL,
    .dump = NULL,
    .init = pcm_mux_alsa_plugin_init,
    .query_chmaps = pcm_mux_alsa_plugin_query_chmaps,
    .get_chmap = pcm_mux_alsa_plugin_get_chmap,
    .set_chmap = pcm_mux_alsa_plugin_set_chmap,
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
        err = load_controls(pcm, private_data, config, configs.get(),
                            private_data->channel_map->channels);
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

// SPDX-License-Identifier: LGPL-2.1-or-later
/* An instance's set-up after snd_pcm_extplug_create: the bindings loaded, the channel counts
 * and formats of both sides constrained, the controls found or made on the card. */
#include "pcm_mux_setup.h"
#include "diagnostics.h"

#include "channel_map.h"
#include "stream_state.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>
#include <syslog.h>

namespace mux {

namespace {

constexpr snd_pcm_format_t slave_format_order[] = {SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_S24_LE,
                                                   SND_PCM_FORMAT_S24_3LE, SND_PCM_FORMAT_S16_LE};

constexpr unsigned bit_of(snd_pcm_format_t format) {
    for (unsigned k = 0; k < std::size(slave_format_order); ++k)
        if (slave_format_order[k] == format)
            return 1u << k;
    return 0;
}

} // namespace

/* The slave formats that the routing converts and the slave offers with the channels the
 * bindings need, as bits in the order of slave_format_order (widest first). Asked through the
 * module's own PCM while the formats of both sides are still linked, so its refine is the slave's.
 */
unsigned slave_formats_offered(snd_pcm_t *pcm) {
    snd_pcm_hw_params_t *hw;
    if (snd_pcm_hw_params_malloc(&hw) < 0)
        return 0;
    unsigned offered = 0;
    if (snd_pcm_hw_params_any(pcm, hw) >= 0)
        for (unsigned k = 0; k < std::size(slave_format_order); ++k)
            if (snd_pcm_hw_params_test_format(pcm, hw, slave_format_order[k]) == 0)
                offered |= 1u << k;
    snd_pcm_hw_params_free(hw);
    return offered;
}

snd_pcm_format_t fixed_slave_format(unsigned offered) {
    const unsigned both = bit_of(SND_PCM_FORMAT_S16_LE) | bit_of(SND_PCM_FORMAT_S32_LE);
    if (offered == 0 || (offered & both) == both)
        return SND_PCM_FORMAT_UNKNOWN;
    return slave_format_order[__builtin_ctz(offered)];
}

namespace {

/* The application side offers S16_LE and S32_LE, and only what hw_params then accepts.
 * A slave that runs both keeps the formats linked: each side runs the application's format
 * and a copy stays a copy, for every combination of the other parameters the slave has. Any
 * other slave runs the widest format it has that the routing converts, whichever of the two
 * the application takes: extplug ties the slave's format to the application's only by
 * linking them, so one fixed slave format is what makes both offers hold. Over a slave with
 * none of them the formats stay linked, and the refine offers none. */
int offer_formats(snd_pcm_extplug_t *ext) {
    static const unsigned int formats[] = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE};
    const snd_pcm_format_t fixed = fixed_slave_format(slave_formats_offered(ext->pcm));
    int err = 0;
    if (fixed != SND_PCM_FORMAT_UNKNOWN) {
        const unsigned int slave_format = fixed;
        syslog(LOG_DEBUG, "The slave runs %s for both formats of the application side",
               snd_pcm_format_name(static_cast<snd_pcm_format_t>(slave_format)));
        err =
            snd_pcm_extplug_set_slave_param_list(ext, SND_PCM_EXTPLUG_HW_FORMAT, 1, &slave_format);
    }
    if (err >= 0)
        err = snd_pcm_extplug_set_param_list(ext, SND_PCM_EXTPLUG_HW_FORMAT, 2, formats);
    if (err < 0)
        mux::log_error("Unable to set the formats of the application side: %s", snd_strerror(err));
    return err;
}

} // namespace

/* An ALSA integer element holds at most this many values: one trim per output channel. */
constexpr unsigned max_trimmed_outputs = 128;

/* The selectors, then the trim element: found on the card, or created there. */
int load_controls(snd_pcm_t *pcm, struct mux_private_data *private_data,
                  const mux::plugin_config &config, config_list configs, uint32_t n_dst_channels) {
    if (config.trim != NULL && n_dst_channels > max_trimmed_outputs) {
        mux::log_error("trim takes at most %u output channels (an ALSA integer element holds %u "
                       "values); this PCM has %u",
                       max_trimmed_outputs, max_trimmed_outputs, n_dst_channels);
        return -EINVAL;
    }
    const uint32_t n_bindings = plugin_utils_n_elements(private_data->bindings);
    std::vector<std::string> names;
    if (config.binding_names != NULL) {
        const int err = mux::read_binding_names(config.binding_names, n_bindings, names);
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

namespace {

/* A slave channel at or above the limit would leave the slave no channel count to run with,
 * and every hw_params would fail without saying why: refused at the open, the explanation
 * naming the first binding that reads one. */
int32_t highest_slave_channel(const struct connection &c) {
    int32_t highest = c.src_channel;
    for (uint32_t t = 0; t < c.n_terms; ++t)
        highest = std::max(highest, c.terms[t].src_channel);
    return highest;
}

void explain_wide_slave_channel(binding_list bindings, unsigned limit) {
    for (binding_list b = bindings; *b != NULL; ++b)
        for (connection_list c = (*b)->connections; *c != NULL; ++c)
            if (highest_slave_channel(**c) >= static_cast<int32_t>(limit)) {
                mux::explain("Binding %d reads slave channel %d, but max_channels is %u: the "
                             "slave runs with at most max_channels channels (raise it up to 256)",
                             (*b)->id, highest_slave_channel(**c), limit);
                return;
            }
}

} // namespace

/* Everything after snd_pcm_extplug_create: the PCM then owns the instance, and closing it
 * releases the slave, the record and the extplug object through the close callback. */
int configure_instance(snd_pcm_extplug_t *ext, const char *name, const mux::plugin_config &config) {
    auto *private_data = static_cast<struct mux_private_data *>(ext->private_data);
    mux::free_stream_state(private_data->stream);
    private_data->stream =
        mux::new_stream_state(static_cast<unsigned>(config.crossfade_ms), config.crossfade_curve);
    uint32_t n_dst_channels, n_src_channels;
    int err = mux::load_bindings(config, name, &private_data->gain_table, &private_data->bindings,
                                 &n_dst_channels, &n_src_channels);
    if (err < 0)
        return err;
    mux::reserve_mixes(*private_data->stream, private_data->bindings);
    private_data->channel_map = mux::new_channel_map(config.chmap, n_dst_channels);
    if (private_data->channel_map == NULL)
        return -EINVAL;

    const unsigned limit = static_cast<unsigned>(config.max_channels);
    const bool beyond_limit = n_src_channels > limit;
    err = beyond_limit ? -EINVAL
                       : snd_pcm_extplug_set_slave_param_minmax(ext, SND_PCM_EXTPLUG_HW_CHANNELS,
                                                                n_src_channels, limit);
    if (err < 0) {
        mux::log_error("Unable to set HW channels (%d) for slave: %s", n_src_channels,
                       snd_strerror(err));
        if (beyond_limit)
            explain_wide_slave_channel(private_data->bindings, limit);
        return err;
    }
    err = snd_pcm_extplug_set_param_list(ext, SND_PCM_EXTPLUG_HW_CHANNELS, 1, &n_dst_channels);
    if (err < 0) {
        mux::log_error("Unable to set HW channels for (%d) master: %s", n_dst_channels,
                       snd_strerror(err));
        return err;
    }
    memcpy(private_data->rates, config.rates, sizeof(config.rates));
    private_data->n_rates = config.n_rates;
    return offer_formats(ext);
}

} // namespace mux

// SPDX-License-Identifier: LGPL-2.1-or-later
/* The ALSA side of the module: the entry point, the callback table and the callbacks, which
 * check the stream's parameters at prepare and route every block. */
#include "pcm_mux.h"
#include "diagnostics.h"

#include "pcm_mux_setup.h"

#include "channel_map.h"
#include "crossfade.h"
#include "stream_state.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <syslog.h>

namespace {

// The extplug record of an instance keeps a pointer to this text, so it needs static storage.
constexpr const char plugin_name[] = "Tovren ALSA mux plugin";

bool rate_accepted(const struct mux_private_data *private_data, unsigned int rate) {
    static const unsigned int five[] = {48000, 44100, 32000, 16000, 8000};
    // The configured rates replace the five instead of adding to them: with 96000 as the single
    // configured rate, 48000 is refused. The match is exact, with no ranges or tolerance.
    const unsigned int *rates = private_data->n_rates > 0 ? private_data->rates : five;
    const unsigned int n = private_data->n_rates > 0 ? private_data->n_rates : 5;
    return std::find(rates, rates + n, rate) != rates + n;
}

/* The rate cannot be constrained through extplug, so this is where a rate is refused: the
 * explanation names the key that would change it. */
int refuse_rate(const struct mux_private_data *private_data, unsigned int rate) {
    if (private_data->n_rates == 0) {
        // The run of spaces belongs to the text: error lines are matched by log filters, so the
        // wording stays as it is and anything helpful goes into the explanation below.
        mux::log_error(
            "Unsupported sample rate %d Hz. Supported sample rates are 48 kHz,      44.1 kHz, "
            "32 kHz, 16 kHz and 8 kHz",
            static_cast<int>(rate));
        mux::explain("Unsupported sample rate %u Hz. Supported sample rates are 48000, 44100, "
                     "32000, 16000 and 8000 Hz; the rates key of the PCM sets others, or put plug "
                     "in front to resample",
                     rate);
        return -EINVAL;
    }
    char listed[MUX_MAX_RATES * 8] = "";
    for (unsigned k = 0, at = 0; k < private_data->n_rates; ++k)
        at += static_cast<unsigned>(snprintf(listed + at, sizeof(listed) - at, "%s%u",
                                             k == 0 ? "" : ", ", private_data->rates[k]));
    mux::log_error("Unsupported sample rate %u Hz. The rates key of the PCM accepts %s Hz", rate,
                   listed);
    mux::explain("Unsupported sample rate %u Hz. The rates key of the PCM accepts %s Hz: list the "
                 "rate there, or put plug in front to resample",
                 rate, listed);
    return -EINVAL;
}

int check_format_and_rate(snd_pcm_extplug_t *ext, const struct mux_private_data *private_data) {
    // The application's format is checked first, then the way from the slave's format to it, then
    // the rate. The first failure ends the check, so one refusal logs one error line and one
    // explanation.
    const snd_pcm_format_t format = ext->format;
    if (format != SND_PCM_FORMAT_S16_LE && format != SND_PCM_FORMAT_S32_LE) {
        mux::log_error("Unsupported format %s. Supported formats are %s and %s",
                       snd_pcm_format_name(format), snd_pcm_format_name(SND_PCM_FORMAT_S32_LE),
                       snd_pcm_format_name(SND_PCM_FORMAT_S16_LE));
        mux::explain("Unsupported format %s: the PCM delivers S16_LE and S32_LE; put plug in "
                     "front to convert",
                     snd_pcm_format_name(format));
        return -EINVAL;
    }
    // A conversion whose src_bytes is 0 stands for a pair of formats that the routing has no
    // conversion for. The slave's format comes first, as samples flow from the slave to the
    // application.
    if (mux::conversion_between(ext->slave_format, format).src_bytes == 0) {
        mux::log_error("Unsupported slave format %s", snd_pcm_format_name(ext->slave_format));
        mux::explain("Unsupported slave format %s: the slave must run S16_LE, S24_3LE, S24_LE or "
                     "S32_LE; put plug under the mux (slave.pcm \"plughw:1\")",
                     snd_pcm_format_name(ext->slave_format));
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
    // The container is allocated at the first prepare that gets here and kept in the instance for
    // the later ones; pcm_mux_alsa_plugin_free_private_data releases it. After a failed allocation
    // the pointer is set back to NULL, so the next prepare tries again.
    if (private_data->sw_params == NULL &&
        (err = snd_pcm_sw_params_malloc(&private_data->sw_params)) < 0) {
        private_data->sw_params = NULL;
        mux::log_error("Unable to allocate pcm software parameters: %s", snd_strerror(err));
        return err;
    }
    snd_pcm_sw_params_t *sw_params = private_data->sw_params;
    if ((err = snd_pcm_sw_params_current(ext->pcm, sw_params)) < 0) {
        mux::log_error("Unable to get current software parameters: %s", snd_strerror(err));
        return err;
    }
    snd_pcm_tstamp_t mode;
    snd_pcm_tstamp_type_t type;
    // Both the mode and the clock must match to skip the update. A getter that fails counts as a
    // mismatch, and the two settings are then written anew.
    if (snd_pcm_sw_params_get_tstamp_mode(sw_params, &mode) >= 0 &&
        snd_pcm_sw_params_get_tstamp_type(sw_params, &type) >= 0 && mode == SND_PCM_TSTAMP_ENABLE &&
        type == SND_PCM_TSTAMP_TYPE_MONOTONIC)
        return 0;
    if ((err = snd_pcm_sw_params_set_tstamp_mode(ext->pcm, sw_params, SND_PCM_TSTAMP_ENABLE)) < 0) {
        mux::log_error("Unable to set time tstamp mode of pcm: %s", snd_strerror(err));
        return err;
    }
    if ((err = snd_pcm_sw_params_set_tstamp_type(ext->pcm, sw_params,
                                                 SND_PCM_TSTAMP_TYPE_MONOTONIC)) < 0) {
        mux::log_error("Unable to set time tstamp type of pcm: %s", snd_strerror(err));
        return err;
    }
    // The setters above change the container alone; this call installs it on the PCM. As the
    // container was filled from the current parameters, the ones not touched here go back with the
    // values they had.
    if ((err = snd_pcm_sw_params(ext->pcm, sw_params)) < 0) {
        mux::log_error("Unable to set software parameters: %s", snd_strerror(err));
        return err;
    }
    return 0;
}

/* The set-up proper; the callback below hands a refusal to the application's error handler. */
int initialize(snd_pcm_extplug_t *ext, struct mux_private_data *private_data) {
    // Comes before the early return below, so a repeated prepare also starts from fresh stream
    // state sized for the parameters now in force.
    pcm_mux_alsa_plugin_restart_stream(ext);
    // A non-null pcm_settings means that an earlier prepare passed the checks. It need not have
    // succeeded as a whole: the settings are stored before the timestamps are enabled, so after a
    // failure there the next prepare takes this short path and tries the timestamps again.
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
    // The check above leaves S16_LE and S32_LE, so the width is 16 or 32 bits; libasound reports a
    // format without a width as a negative error code.
    const int16_t width = static_cast<int16_t>(snd_pcm_format_width(ext->format));
    if (width < 0) {
        mux::log_error("Unable to parse bit rate: %s", snd_strerror(width));
        return -1;
    }
    private_data->pcm_settings = plugin_utils_new_pcm_settings(
        ext->rate, static_cast<uint16_t>(width), static_cast<uint16_t>(ext->channels));
    return enable_monotonic_tstamps(ext, private_data);
}

/* ---- Routing ---------------------------------------------------------------------------- */

unsigned application_sample_bytes(snd_pcm_format_t format) {
    // Bytes of one sample as the application reads it. 0 marks a format that check_format_and_rate
    // refuses, and callers that can run without that check have to expect it.
    return format == SND_PCM_FORMAT_S16_LE ? 2 : format == SND_PCM_FORMAT_S32_LE ? 4 : 0;
}

mux::plan_source source_of(const snd_pcm_extplug_t *ext,
                           const struct mux_private_data *private_data) {
    // The initialiser goes by position: application channels before slave channels, but slave
    // format before application format. Each pair shares a type, so swapping its two members would
    // still compile.
    return {private_data->bindings, private_data->gain_table, ext->channels,
            ext->slave_channels,    ext->slave_format,        ext->format};
}

mux::block_controls controls_of(const struct mux_private_data *private_data) {
    // Takes the values as the last poll left them, so it must be called after the poll of the same
    // block. Without a trim element the pointer is NULL and the count 0.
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
    // The zeros from calloc carry meaning: n_rates 0 selects the five standard rates, n_trims 0
    // means no trim element, and a NULL pcm_settings means not yet prepared. channel_map also
    // stays NULL here, so an instance is not ready for the callbacks until configure_instance has
    // run.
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
    // Runs for complete instances from the close callback, and from the entry point when the slave
    // cannot be opened. In the second case configure_instance and load_controls have not run, so
    // members such as trims, sw_params and channel_map are still NULL. A new owning member of the
    // record needs its release here.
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
    // The instance goes first because it is reached through ext. The extplug record itself was
    // allocated by the entry point and is released here too, so neither may be used after the PCM
    // is closed.
    pcm_mux_alsa_plugin_free_private_data(
        static_cast<struct mux_private_data *>(ext->private_data));
    free(ext);
    return 0;
}

/* Whether the application may read into rows (non-interleaved or complex access, or access
 * unknown): only then does the route cache keep the plans of such reads. */
namespace {

bool reads_into_rows(snd_pcm_extplug_t *ext) {
    // Without a PCM there is no access to ask for, and the answer falls on the side that keeps the
    // plans.
    if (ext->pcm == NULL)
        return true;
    snd_pcm_hw_params_t *params;
    snd_pcm_hw_params_alloca(&params);
    snd_pcm_access_t access;
    // The order of the tests matters: params is filled by the first call and access by the second,
    // so the comparison may run only after both succeeded. A failed query yields true.
    return snd_pcm_hw_params_current(ext->pcm, params) < 0 ||
           snd_pcm_hw_params_get_access(params, &access) < 0 ||
           (access != SND_PCM_ACCESS_RW_INTERLEAVED && access != SND_PCM_ACCESS_MMAP_INTERLEAVED);
}

} // namespace

void pcm_mux_alsa_plugin_restart_stream(snd_pcm_extplug_t *ext) {
    auto *private_data = static_cast<struct mux_private_data *>(ext->private_data);
    // initialize calls this before it checks the format, so sample_bytes can be 0 here; the check
    // that follows then refuses the prepare.
    const unsigned sample_bytes = application_sample_bytes(ext->format);
    mux::restart_stream(*private_data->stream, ext->rate, ext->channels, ext->slave_channels,
                        sample_bytes);
    mux::reserve_route_cache(*private_data->route_cache, ext->channels, sample_bytes,
                             ext->slave_channels, reads_into_rows(ext));
}

int pcm_mux_alsa_plugin_init(snd_pcm_extplug_t *ext) {
    auto *private_data = static_cast<struct mux_private_data *>(ext->private_data);
    // Must be alive before initialize runs, to collect the lines logged there. For a refused rate
    // the application's error handler thus gets the explanation that names the rates key, not the
    // error line.
    mux::refusal_report refusal;
    const int err = initialize(ext, private_data);
    if (err < 0)
        MUX_REPORT_REFUSAL(refusal);
    return err;
}

// Polls the controls, gets the plan for the values read, routes the whole block with it and, while
// a fade runs, blends in the plan before it. Each path returns size, so libasound counts the block
// as delivered in full whatever the poll reported.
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
    // Has to follow the poll, since controls_of copies the selected binding and the trims at this
    // point; a change read just now therefore counts from this block on. fade_source is asked
    // further down, once this call has brought the stream state up to date.
    const mux::route_plan *plan =
        mux::plan_for_block(stream, source_of(ext, private_data), controls_of(private_data));
    if (plan == nullptr || size == 0)
        return static_cast<snd_pcm_sframes_t>(size);
    /* Only these two formats pass the prepare-time check. */
    const unsigned sample_bytes = application_sample_bytes(ext->format);
    // The plan in force is routed in full first. The blend below works on the same destination
    // areas and is given the source again for the old plan, so the two calls cannot change places.
    mux::route_block(in_channel_order(private_data, *plan, 0), sample_bytes, ext->channels,
                     ext->slave_channels, private_data->route_cache, dst_areas, dst_offset,
                     src_areas, src_offset, size);
    // Non-null while a fade runs. A sample size of 0 offers nothing to blend by, so the fade is
    // ended and the block stays as routed. The comparison with 0 asks whether the written samples
    // are in foreign byte order: on a little-endian machine S16_LE and S32_LE are native and the
    // flag is false, on a big-endian one it is true.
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
    // Hands the requested order over without touching the plans; the transfer takes it up at the
    // start of its next block through take_channel_order.
    return mux::set_channel_map(private_data->channel_map, map);
}

// One table serves all instances, as what differs between them hangs on private_data. hw_params
// and hw_free stay NULL because the set-up is done in init, which libasound calls at prepare. C++
// requires the designators in the order in which the struct declares its members.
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

// The macro declares the open function that libasound finds by the PCM's type name, with pcmp,
// name, root, conf, stream and mode as parameters. It reads the configuration, creates the filter
// on top of the slave, applies the settings and loads the controls. *pcmp is written on success
// alone, so a failed open leaves the caller's pointer untouched.
SND_PCM_PLUGIN_DEFINE_FUNC(mux_alsa_plugin) {
    // Has to stay alive until load_controls returns: read_plugin_config fills it and load_controls
    // gets the raw pointer.
    mux::config_list_ptr configs(plugin_control_new_config_list());
    // Declared ahead of the first check, so that a refusal from any step below is collected; each
    // failing return hands it on just once.
    mux::refusal_report refusal;
    syslog(LOG_DEBUG, "%s %s entry\n", plugin_name, name);
    if (stream != SND_PCM_STREAM_CAPTURE) {
        mux::log_error("%s %s: Not a capture stream", plugin_name, name);
        mux::explain("%s is a capture PCM (type mux_alsa_plugin): it cannot be opened for "
                     "playback",
                     name);
        MUX_REPORT_REFUSAL(refusal);
        return -1;
    }
    mux::plugin_config config;
    int err = mux::read_plugin_config(conf, name, config, configs);
    if (err < 0) {
        MUX_REPORT_REFUSAL(refusal);
        return err;
    }

    // Zeroed, so that fields not set below start as 0 or NULL. Version, name, callback table and
    // private data must be in place before snd_pcm_extplug_create, which works from this record.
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
    // No PCM exists yet whose close callback could release the instance, so both allocations are
    // freed by hand. Once the creation has succeeded this would free them twice, and snd_pcm_close
    // is the way out instead.
    if (err < 0) {
        mux::log_error("Unable to create external alsa plugin %s: %s", name, snd_strerror(err));
        mux::explain("%s: its slave cannot be opened for capture (%s): slave.pcm must name a "
                     "capture device that exists and that no other program holds",
                     name, snd_strerror(err));
        pcm_mux_alsa_plugin_free_private_data(private_data);
        free(external_plugin_handler);
        MUX_REPORT_REFUSAL(refusal);
        return err;
    }
    snd_pcm_t *pcm = external_plugin_handler->pcm;
    // Comes before load_controls, whose last argument reads channel_map->channels: the new
    // instance has no channel map. If this step fails, the controls are not touched and its error
    // is the one returned.
    err = mux::configure_instance(external_plugin_handler, name, config);
    if (err >= 0)
        err = mux::load_controls(pcm, private_data, config, configs.get(),
                                 private_data->channel_map->channels);
    if (err < 0) {
        /* Closes the slave too, and the close callback releases the instance. */
        snd_pcm_close(pcm);
        MUX_REPORT_REFUSAL(refusal);
        return err;
    }
    *pcmp = pcm;
    return 0;
}

// Emits the version symbol that libasound looks for beside the open function when it loads the
// module. Both must stay inside the default-visibility region, or a build with hidden visibility
// would not export them.
SND_PCM_PLUGIN_SYMBOL(mux_alsa_plugin);

#pragma GCC visibility pop
}

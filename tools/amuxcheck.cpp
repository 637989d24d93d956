// SPDX-License-Identifier: LGPL-2.1-or-later
/* amuxcheck: opens a capture PCM the way an application would and tells, on the terminal, what
 * the mux module said about it and what the PCM accepts.
 *
 *   amuxcheck [-v] [--trace] [-f FILE] [--pipewire] PCM
 *   amuxcheck --meter [--slave] [--seconds N] [-f FILE] PCM
 *   amuxcheck --reconnect DEVICE
 *   amuxcheck -h | --help
 *
 * The module reports through syslog, which a user of arecord never sees; this tool opens its
 * syslog with LOG_PERROR so that its error lines and explanations (and with --trace its debug
 * trace) also reach stderr. */
#include <alsa/asoundlib.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <syslog.h>
#include <getopt.h>
#include <unistd.h>
#include <vector>

#include "meter.h"
#include "mux_definition.h"
#include "pcm_mux_setup.h"
#include "reconnect_definition.h"

namespace {

void usage(FILE *to) {
    fprintf(to,
            "Usage: amuxcheck [-v] [--trace] [-f FILE] [--pipewire] PCM\n"
            "       amuxcheck --meter [--slave] [--seconds N] [-f FILE] PCM\n"
            "       amuxcheck --reconnect DEVICE\n"
            "       amuxcheck -h | --help\n"
            "  -v          also show what was loaded: the gain range, the crossfade, the rates\n"
            "              key, every binding's id, every control element's kind and range\n"
            "  --trace     also show the module's debug trace as it opens the PCM\n"
            "  -f FILE     read this configuration file on top of the system's\n"
            "  --pipewire  print a PipeWire snippet that makes the PCM a source\n"
            "  --meter     show every channel's level (live on a terminal, else a table)\n"
            "  --slave     with --meter: the mux PCM's slave alone, the device's own channels\n"
            "  --seconds N with --meter: a table of N seconds of capture (default 3)\n"
            "  --reconnect DEVICE  print a mux_reconnect definition for a capture device\n"
            "              that is present (hw:2, hw:USB8,0, or a /dev/snd/by-id link)\n"
            "  -h, --help  show this text\n");
}

/* libasound's error handler as it prints by default, without the module's own reports of a
 * refusal: its explanation is on the terminal already, from syslog. */
extern "C" void print_lib_error(const char *file, int line, const char *function, int err,
                                const char *fmt, ...) {
    if (strcmp(function, "_snd_pcm_mux_alsa_plugin_open") == 0 ||
        strcmp(function, "pcm_mux_alsa_plugin_init") == 0)
        return;
    /* The reconnecting source logs each of its refusals to syslog as well. */
    if (strncmp(file, "src/reconnect/", 14) == 0)
        return;
    va_list args;
    va_start(args, fmt);
    fprintf(stderr, "ALSA lib %s:%i:(%s) ", file, line, function);
    vfprintf(stderr, fmt, args);
    if (err != 0)
        fprintf(stderr, ": %s", snd_strerror(err));
    fputc('\n', stderr);
    va_end(args);
}

/* The PCM's channel map as ALSA names the positions, or "" when it reports none. */
std::vector<std::string> channel_positions(snd_pcm_t *pcm, unsigned channels) {
    // Filled from the first map with exactly `channels` entries; the names.empty() test in the
    // loop then ends the search. Maps of other sizes are passed over.
    std::vector<std::string> names;
    snd_pcm_chmap_query_t **maps = snd_pcm_query_chmaps(pcm);
    for (auto **m = maps; m != nullptr && *m != nullptr && names.empty(); ++m)
        if ((*m)->map.channels == channels)
            for (unsigned c = 0; c < channels; ++c) {
                // A position can carry flag bits, such as inverted phase, above its number; they
                // are masked off, since the name lookup takes the bare position.
                const char *name = snd_pcm_chmap_name(static_cast<snd_pcm_chmap_position>(
                    (*m)->map.pos[c] & SND_CHMAP_POSITION_MASK));
                names.push_back(name != nullptr ? name : "UNKNOWN");
            }
    snd_pcm_free_chmaps(maps);
    return names;
}

/* SPA_AUDIO_MAX_CHANNELS: the most channels a PipeWire audio node's format holds. */
constexpr unsigned pipewire_max_channels = 64;

/* A context.objects entry for PipeWire: the PCM as an ALSA source node, its positions in
 * PipeWire's names (ALSA's, with AUXn for positions ALSA has no name for). */
void print_pipewire_snippet(const char *name, const std::string &description, bool is_mux,
                            unsigned channels, const std::vector<std::string> &positions, int card,
                            const std::string &format, unsigned rate, const std::string &why) {
    std::string position_list;
    for (unsigned c = 0; c < channels; ++c) {
        std::string p = c < positions.size() ? positions[c] : "UNKNOWN";
        if (p == "UNKNOWN" || p == "NA")
            p = "AUX" + std::to_string(c);
        position_list += (c ? " " : "") + p;
    }
    printf("# ~/.config/pipewire/pipewire.conf.d/%s.conf (or /etc/pipewire/pipewire.conf.d/)\n",
           name);
    if (card >= 0)
        printf("# %s opens card %d itself: keep PipeWire's own node for that card's capture\n"
               "# device off it (a WirePlumber rule setting node.disabled, see the README).\n",
               is_mux ? "The module" : "The PCM", card);
    printf("%s\n", why.c_str());
    printf("context.objects = [\n"
           "    { factory = adapter\n"
           "        args = {\n"
           "            factory.name     = api.alsa.pcm.source\n"
           "            node.name        = \"%s\"\n"
           "            node.description = \"%s\"\n"
           "            media.class      = \"Audio/Source\"\n"
           "            api.alsa.path    = \"%s\"\n"
           "            audio.format     = \"%s\"\n"
           "            audio.rate       = %u\n"
           "            audio.channels   = %u\n"
           "            audio.position   = [ %s ]\n"
           "        }\n"
           "    }\n"
           "]\n",
           name,
           !description.empty() ? description.c_str()
           : is_mux             ? (std::string(name) + " (mux)").c_str()
                                : name,
           name, format.c_str(), rate, channels, position_list.c_str());
}

/* The system's configuration with the file's definitions added. */
snd_config_t *configuration(const char *file) {
    // The caller owns one reference to the result, whichever branch returns it, and gives it back
    // with snd_config_unref.
    snd_config_t *top = nullptr;
    if (snd_config_update_ref(&top) < 0)
        return nullptr;
    if (file == nullptr)
        return top;
    // The file is loaded into a copy because the tree from snd_config_update_ref is libasound's
    // shared one, and definitions added to it would show up for its other users.
    snd_config_t *copy = nullptr;
    snd_config_copy(&copy, top);
    snd_config_unref(top);
    snd_input_t *in = nullptr;
    int err = snd_input_stdio_open(&in, file, "r");
    if (err >= 0) {
        err = snd_config_load(copy, in);
        snd_input_close(in);
    }
    // Covers a file that cannot be opened and one that does not parse; a partly loaded copy is
    // thrown away, never returned.
    if (err < 0) {
        fprintf(stderr, "amuxcheck: cannot read %s: %s\n", file, snd_strerror(err));
        snd_config_delete(copy);
        return nullptr;
    }
    return copy;
}

// Each call narrows the same parameter space, so a value is tested together with those before it,
// and the first refusal ends the chain. Direction 0 asks for exactly `rate`, not the nearest one.
// The last step installs the parameters, so after true the PCM is set up and can be dumped.
bool params_work(snd_pcm_t *pcm, unsigned channels, snd_pcm_format_t format, unsigned rate) {
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    return snd_pcm_hw_params_any(pcm, hw) >= 0 &&
           snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) >= 0 &&
           snd_pcm_hw_params_set_channels(pcm, hw, channels) >= 0 &&
           snd_pcm_hw_params_set_format(pcm, hw, format) >= 0 &&
           snd_pcm_hw_params_set_rate(pcm, hw, rate, 0) >= 0 && snd_pcm_hw_params(pcm, hw) >= 0;
}

/* Each probe opens the PCM afresh: a card's device keeps what the probe before set up while it
 * stays open (snd-aloop's cable holds the next probe to that rate and format, also one the
 * module refused after the slave had been set up). The last probe's PCM stays open. */
struct prober {
    // `name` and `config` are borrowed and must outlive the probing. `pcm` starts as null, and
    // whoever made the prober closes what is left in it.
    const char *name;
    snd_config_t *config;
    snd_pcm_t *pcm;
    bool works(unsigned channels, snd_pcm_format_t format, unsigned rate) {
        if (pcm != nullptr)
            snd_pcm_close(pcm);
        if (snd_pcm_open_lconf(&pcm, name, SND_PCM_STREAM_CAPTURE, 0, config) < 0) {
            // Reset because the old handle is already closed; a stale pointer would be closed
            // again by the next probe or by the caller.
            pcm = nullptr;
            return false;
        }
        return params_work(pcm, channels, format, rate);
    }
};

/* How the slave runs under the PCM set up at `rate` and `format` with `channels`, from the
 * slave's own hw_params, opened alone and set up as the module sets it up: at least the
 * channels the bindings read, in the format the module has it run. Another PCM's slave is
 * asked for the channels nearest the PCM's. */
struct slave_setup {
    bool known = false;
    std::string name; /* as the definition gives it; "" for one written in place */
    unsigned channels = 0;
    snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
};

slave_setup set_up_slave(snd_config_t *config, snd_config_t *definition,
                         const meter::mux_description &pcm, unsigned channels, unsigned rate,
                         snd_pcm_format_t format) {
    slave_setup setup;
    meter::slave_pcm slave{"", nullptr, nullptr};
    snd_pcm_t *opened = nullptr;
    if (meter::slave_of(config, definition, slave) != meter::slave_found::yes)
        return setup;
    setup.name = slave.own_config != nullptr ? "" : slave.name;
    if (snd_pcm_open_lconf(&opened, slave.name.c_str(), SND_PCM_STREAM_CAPTURE, 0, slave.config) <
        0)
        return setup;
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    bool set_up = snd_pcm_hw_params_any(opened, hw) >= 0;
    if (set_up && pcm.loaded()) {
        const snd_pcm_format_t fixed = mux::fixed_slave_format(mux::slave_formats_offered(opened));
        unsigned least = pcm.inputs(), most = mux::max_channels;
        format = fixed != SND_PCM_FORMAT_UNKNOWN ? fixed : format;
        set_up = snd_pcm_hw_params_set_channels_minmax(opened, hw, &least, &most) >= 0 &&
                 snd_pcm_hw_params_set_format(opened, hw, format) >= 0;
    } else if (set_up) {
        set_up = snd_pcm_hw_params_set_channels_near(opened, hw, &channels) >= 0 &&
                 snd_pcm_hw_params_set_format(opened, hw, format) >= 0;
    }
    set_up = set_up && snd_pcm_hw_params_set_rate(opened, hw, rate, 0) >= 0 &&
             snd_pcm_hw_params(opened, hw) >= 0 &&
             snd_pcm_hw_params_get_channels(hw, &channels) >= 0;
    snd_pcm_close(opened);
    setup.known = set_up;
    setup.channels = channels;
    setup.format = format;
    return setup;
}

/* What the slave itself offers, opened alone once the mux PCM is closed. */
struct slave_offer {
    // Stays false when there is no slave node, when the open fails and when the parameter space
    // cannot be read; the other members then mean nothing.
    bool opened = false;
    std::string formats;
    unsigned channels_min = 0, channels_max = 0, rate_min = 0, rate_max = 0;
    bool converted = false; /* has a format the module converts */
};

slave_offer probe_slave(snd_config_t *config, snd_config_t *definition) {
    slave_offer offer;
    meter::slave_pcm found{"", nullptr, nullptr};
    snd_pcm_t *slave = nullptr;
    if (meter::slave_of(config, definition, found) != meter::slave_found::yes ||
        snd_pcm_open_lconf(&slave, found.name.c_str(), SND_PCM_STREAM_CAPTURE, 0, found.config) < 0)
        return offer;
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    if (snd_pcm_hw_params_any(slave, hw) >= 0) {
        offer.opened = true;
        snd_pcm_format_mask_t *mask;
        snd_pcm_format_mask_alloca(&mask);
        snd_pcm_hw_params_get_format_mask(hw, mask);
        for (int f = 0; f <= SND_PCM_FORMAT_LAST; ++f) {
            const auto format = static_cast<snd_pcm_format_t>(f);
            if (!snd_pcm_format_mask_test(mask, format))
                continue;
            offer.formats.append(" ").append(snd_pcm_format_name(format));
            offer.converted |= mux::slave_format_converted(format);
        }
        snd_pcm_hw_params_get_channels_min(hw, &offer.channels_min);
        snd_pcm_hw_params_get_channels_max(hw, &offer.channels_max);
        snd_pcm_hw_params_get_rate_min(hw, &offer.rate_min, nullptr);
        snd_pcm_hw_params_get_rate_max(hw, &offer.rate_max, nullptr);
    }
    snd_pcm_close(slave);
    return offer;
}

/* Why no parameters work, as far as the slave's own offer tells it. */
void report_unusable(const mux::highest_source &highest, const slave_offer &slave) {
    printf("  no usable parameters:");
    if (!slave.opened) {
        printf(" the slave cannot be opened alone to tell why (it may be busy)\n");
        return;
    }
    if (highest.channel >= 0 && static_cast<unsigned>(highest.channel) >= slave.channels_max)
        printf(" binding %d uses slave channel %d: the slave has channels 0..%u\n", highest.binding,
               highest.channel, slave.channels_max - 1);
    else if (!slave.converted)
        printf(" the slave offers none of S16_LE, S24_3LE, S24_LE and S32_LE (its formats:%s);"
               " put plughw: or plug under the mux\n",
               slave.formats.c_str());
    else
        printf(" the slave runs none of the rates the PCM accepts (the rates key sets them)\n");
}

/* The module tells the application why a rate is refused; probing asks for refusals. */
extern "C" void quiet_lib_error(const char *, int, const char *, int, const char *, ...) {}

/* The rate of a PipeWire node: the first of the usual rates that the PCM accepts in `format`. */
bool pipewire_rate(prober &probe, unsigned channels, snd_pcm_format_t format, unsigned &rate) {
    const unsigned rates[] = {48000, 44100, 96000, 88200, 192000, 32000, 16000, 8000};
    for (unsigned r : rates)
        if (probe.works(channels, format, r)) {
            rate = r;
            return true;
        }
    return false;
}

/* A PipeWire node's format: S32LE when the slave runs more than 16 bits, so that a 24-bit
 * interface keeps its bits, S16LE otherwise (half the memory and bandwidth, nothing lost);
 * the other one when the PCM does not take it. `why` is the comment line that says so. */
struct pipewire_choice {
    snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
    unsigned rate = 0;
    std::string why;
};

pipewire_choice choose_pipewire_format(prober &probe, unsigned channels, bool is_mux,
                                       snd_pcm_format_t slave_format) {
    /* A plain device has no slave of the module's: what it takes decides. */
    const char *runs = is_mux ? "the slave runs" : "the device takes";
    pipewire_choice choice;
    const int bits =
        slave_format != SND_PCM_FORMAT_UNKNOWN ? snd_pcm_format_width(slave_format) : 0;
    const bool wide = bits > 16;
    const snd_pcm_format_t wanted = wide ? SND_PCM_FORMAT_S32_LE : SND_PCM_FORMAT_S16_LE;
    const snd_pcm_format_t other = wide ? SND_PCM_FORMAT_S16_LE : SND_PCM_FORMAT_S32_LE;
    char why[200];
    if (pipewire_rate(probe, channels, wanted, choice.rate)) {
        choice.format = wanted;
        if (bits == 0)
            snprintf(why, sizeof(why), "# audio.format S16LE: the %s format is not known",
                     is_mux ? "slave's" : "device's");
        else if (wide)
            snprintf(why, sizeof(why),
                     "# audio.format S32LE: %s %s, %d bits, which S16LE would cut to 16", runs,
                     snd_pcm_format_name(slave_format), bits);
        else
            snprintf(why, sizeof(why),
                     "# audio.format S16LE: %s %s, 16 bits, which S16LE carries whole", runs,
                     snd_pcm_format_name(slave_format));
    } else if (pipewire_rate(probe, channels, other, choice.rate)) {
        choice.format = other;
        snprintf(why, sizeof(why), "# audio.format %s: the only format the PCM takes",
                 other == SND_PCM_FORMAT_S32_LE ? "S32LE" : "S16LE");
    } else {
        return choice;
    }
    choice.why = why;
    return choice;
}

/* The format a plain device runs for an application of S32_LE or S16_LE: the wider it takes. */
snd_pcm_format_t plain_device_format(prober &probe, unsigned channels) {
    for (snd_pcm_format_t format : {SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_S16_LE})
        for (unsigned rate : {48000u, 44100u, 96000u})
            if (probe.works(channels, format, rate))
                return format;
    return SND_PCM_FORMAT_UNKNOWN;
}

/* The format the slave of a mux PCM runs: the one the module fixes, or with both S16_LE and
 * S32_LE on offer the application's, of which S32_LE keeps the most. */
snd_pcm_format_t mux_slave_format(snd_config_t *config, snd_config_t *definition) {
    meter::slave_pcm slave{"", nullptr, nullptr};
    snd_pcm_t *opened = nullptr;
    if (meter::slave_of(config, definition, slave) != meter::slave_found::yes ||
        snd_pcm_open_lconf(&opened, slave.name.c_str(), SND_PCM_STREAM_CAPTURE, 0, slave.config) <
            0)
        return SND_PCM_FORMAT_UNKNOWN;
    const unsigned offered = mux::slave_formats_offered(opened);
    snd_pcm_close(opened);
    const snd_pcm_format_t fixed = mux::fixed_slave_format(offered);
    if (fixed != SND_PCM_FORMAT_UNKNOWN || offered == 0)
        return fixed;
    return SND_PCM_FORMAT_S32_LE;
}

/* The name of a binding as the configuration gives it, quoted, or "". */
std::vector<std::string> binding_names(const meter::mux_description &pcm) {
    std::vector<std::string> names;
    const uint32_t n = plugin_utils_n_elements(pcm.bindings());
    if (pcm.config().binding_names == nullptr ||
        mux::read_binding_names(pcm.config().binding_names, n, names) < 0)
        names.clear();
    return names;
}

/* Every binding with its connections, the selectors with their values now, the trims. */
void print_routing(const meter::binding_view &view, bool verbose) {
    const meter::mux_description &pcm = view.description();
    const std::vector<std::string> names = binding_names(pcm);
    const mux::plugin_config &config = pcm.config();
    if (verbose) {
        printf("  gain range:       min_dB %d .. max_dB %d\n", config.min_dB, config.max_dB);
        printf("  crossfade:        %d ms, %s\n", config.crossfade_ms,
               config.crossfade_curve == mux::fade_curve::linear ? "linear" : "equal_power");
        std::string rates;
        for (unsigned k = 0; k < config.n_rates; ++k)
            rates += " " + std::to_string(config.rates[k]);
        printf("  rates key:       %s\n",
               rates.empty() ? " none (48000 44100 32000 16000 8000)" : rates.c_str());
    }
    for (unsigned b = 0; b < view.n_bindings(); ++b) {
        std::string line = "  binding " + std::to_string(b);
        if (b < names.size())
            line += " \"" + names[b] + "\"";
        if (verbose)
            line += " (id " + std::to_string(pcm.bindings()[b]->id) + ")";
        if (static_cast<long>(b) == view.in_force())
            line += ", in force";
        line += ":";
        for (unsigned d = 0; d < pcm.outputs(); ++d)
            line += (d ? ", " : " ") + std::to_string(d) + " <- " + view.configured_feed(b, d);
        printf("%s\n", line.c_str());
    }
    for (user_control_list c = view.controls(); *c != nullptr; ++c) {
        const struct user_control *uc = *c;
        const char *card = snd_ctl_name(uc->ctl);
        std::string detail;
        if (verbose) {
            char range[128];
            snprintf(range, sizeof(range), " (%s element of %u members",
                     snd_ctl_elem_type_name(snd_ctl_elem_info_get_type(uc->elem_info)),
                     snd_ctl_elem_info_get_count(uc->elem_info));
            detail = range;
            if (snd_ctl_elem_info_get_type(uc->elem_info) == SND_CTL_ELEM_TYPE_INTEGER) {
                snprintf(range, sizeof(range), ", %ld..%ld",
                         snd_ctl_elem_info_get_min(uc->elem_info),
                         snd_ctl_elem_info_get_max(uc->elem_info));
                detail += range;
            }
            detail += ")";
        }
        if (uc->type == USER_CONTROL_TRIM) {
            std::string trims;
            for (unsigned d = 0; d < view.n_trims(); ++d) {
                char trim[32];
                snprintf(trim, sizeof(trim), "%s%u %+.1f dB", d ? ", " : " ", d,
                         view.trims()[d] / 10.0);
                trims += trim;
            }
            printf("  trim \"%s\" on %s%s:%s\n", uc->name, card, detail.c_str(), trims.c_str());
            continue;
        }
        const long value = *uc->control_value;
        std::string meaning =
            value == view.in_force()
                ? "binding " + std::to_string(value)
                : "no binding: binding " + std::to_string(view.in_force()) + " stays";
        if (value == view.in_force() && static_cast<size_t>(value) < names.size())
            meaning += " \"" + names[static_cast<size_t>(value)] + "\"";
        printf("  selector \"%s\" on %s%s: %ld (%s)\n", uc->name, card, detail.c_str(), value,
               meaning.c_str());
    }
}

/* The routing of a mux PCM as it stands on the card now: opened once more, its controls
 * found as the module finds them. */
void print_mux_routing(const char *name, snd_config_t *config, snd_config_t *definition,
                       bool verbose) {
    snd_pcm_t *pcm = nullptr;
    if (snd_pcm_open_lconf(&pcm, name, SND_PCM_STREAM_CAPTURE, 0, config) < 0)
        return;
    {
        const meter::binding_view view(definition, pcm);
        if (view.loaded())
            print_routing(view, verbose);
    }
    snd_pcm_close(pcm);
}

/* The command line. */
struct checker_options {
    bool verbose = false, pipewire = false, metering = false, trace = false, reconnect = false;
    meter::options meter;
    const char *file = nullptr;
    const char *name = nullptr;
};

/* 0 and the options, or the exit status of a command line that ends here (--help, a fault). */
int parse_options(int argc, char **argv, checker_options &options) {
    static const option long_options[] = {
        {"pipewire", no_argument, nullptr, 'p'},      {"help", no_argument, nullptr, 'h'},
        {"meter", no_argument, nullptr, 'm'},         {"slave", no_argument, nullptr, 's'},
        {"seconds", required_argument, nullptr, 'S'}, {"trace", no_argument, nullptr, 't'},
        {"reconnect", no_argument, nullptr, 'r'},     {nullptr, 0, nullptr, 0}};
    int opt;
    while ((opt = getopt_long(argc, argv, "vf:h", long_options, nullptr)) != -1) {
        if (opt == 'v')
            options.verbose = true;
        else if (opt == 'f')
            options.file = optarg;
        else if (opt == 'p')
            options.pipewire = true;
        else if (opt == 'm')
            options.metering = true;
        else if (opt == 's')
            options.meter.slave = true;
        else if (opt == 't')
            options.trace = true;
        else if (opt == 'r')
            options.reconnect = true;
        else if (opt == 'S' && (options.meter.seconds = atoi(optarg)) > 0)
            continue;
        else {
            usage(opt == 'h' ? stdout : stderr);
            return opt == 'h' ? -1 : 2;
        }
    }
    if (optind + 1 != argc || (options.meter.slave && !options.metering)) {
        usage(stderr);
        return 2;
    }
    options.name = argv[optind];
    return 0;
}

/* What the first open of the PCM told, and its definition. */
struct checked_pcm {
    const char *name = nullptr;
    snd_config_t *config = nullptr;
    snd_config_t *definition = nullptr;
    bool is_mux = false;
    unsigned min = 0, max = 0; /* channels of the application side */
    std::vector<std::string> positions;
    std::string description, type;
    int card = -1;
};

void describe_open_pcm(snd_pcm_t *pcm, checked_pcm &checked) {
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_hw_params_any(pcm, hw);
    snd_pcm_hw_params_get_channels_min(hw, &checked.min);
    snd_pcm_hw_params_get_channels_max(hw, &checked.max);
    checked.positions = channel_positions(pcm, checked.min);
    const char *hint =
        checked.definition != nullptr ? mux::hint_description(checked.definition) : nullptr;
    checked.description = hint != nullptr ? hint : "";
    checked.type = snd_pcm_type_name(snd_pcm_type(pcm));
    snd_pcm_info_t *info;
    snd_pcm_info_alloca(&info);
    checked.card = snd_pcm_info(pcm, info) >= 0 ? snd_pcm_info_get_card(info) : -1;
}

/* The PipeWire node for the PCM, once closed. */
int print_pipewire(const checked_pcm &pcm) {
    if (pcm.min > pipewire_max_channels) {
        fprintf(stderr,
                "%s: %u output channels, and a PipeWire node carries at most %u: split the "
                "outputs over several mux PCMs of %u or fewer, each over one dsnoop of the "
                "card (see examples/two-apps-dsnoop.conf), and make a node of each with "
                "amuxcheck --pipewire\n",
                pcm.name, pcm.min, pipewire_max_channels, pipewire_max_channels);
        return 1;
    }
    setlogmask(LOG_MASK(LOG_EMERG));
    snd_lib_error_set_handler(quiet_lib_error);
    prober probe{pcm.name, pcm.config, nullptr};
    const snd_pcm_format_t slave_format = pcm.is_mux ? mux_slave_format(pcm.config, pcm.definition)
                                                     : plain_device_format(probe, pcm.min);
    const pipewire_choice choice = choose_pipewire_format(probe, pcm.min, pcm.is_mux, slave_format);
    if (probe.pcm != nullptr)
        snd_pcm_close(probe.pcm);
    if (choice.format == SND_PCM_FORMAT_UNKNOWN) {
        fprintf(stderr,
                "%s: takes neither S16_LE nor S32_LE at any usual rate; run amuxcheck %s to see "
                "why\n",
                pcm.name, pcm.name);
        return 1;
    }
    if (pcm.definition != nullptr && !pcm.is_mux)
        printf("# %s: not a PCM of type mux_alsa_plugin (%s): a node for it as a plain capture "
               "device\n",
               pcm.name, pcm.type.c_str());
    print_pipewire_snippet(pcm.name, pcm.description, pcm.is_mux, pcm.min, pcm.positions, pcm.card,
                           choice.format == SND_PCM_FORMAT_S32_LE ? "S32LE" : "S16LE", choice.rate,
                           choice.why);
    return 0;
}

/* What the PCM accepts, found by setting it up afresh for each format and rate. */
struct accepted {
    std::string formats, rates;
    unsigned first_rate = 0;
    snd_pcm_format_t set_up_format = SND_PCM_FORMAT_S16_LE;
    bool usable = false;
    std::vector<std::string> source_lines; /* a reconnecting source's state, as set up */
};

accepted probe_parameters(const checked_pcm &pcm) {
    const snd_pcm_format_t formats[] = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S24_LE,
                                        SND_PCM_FORMAT_S24_3LE, SND_PCM_FORMAT_S32_LE,
                                        SND_PCM_FORMAT_FLOAT_LE};
    const unsigned rates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 192000};
    accepted found;
    prober probe{pcm.name, pcm.config, nullptr};
    for (unsigned rate : rates)
        if (probe.works(pcm.min, SND_PCM_FORMAT_S16_LE, rate) ||
            probe.works(pcm.min, SND_PCM_FORMAT_S32_LE, rate)) {
            found.rates.append(" ").append(std::to_string(rate));
            if (found.first_rate == 0 || rate == 48000)
                found.first_rate = rate;
        }
    for (auto format : formats)
        if (probe.works(pcm.min, format, found.first_rate != 0 ? found.first_rate : 48000))
            found.formats.append(" ").append(snd_pcm_format_name(format));
    found.usable =
        found.first_rate != 0 && probe.works(pcm.min, found.set_up_format, found.first_rate);
    if (found.first_rate != 0 && !found.usable)
        found.usable =
            probe.works(pcm.min, found.set_up_format = SND_PCM_FORMAT_S32_LE, found.first_rate);
    if (probe.pcm != nullptr) {
        found.source_lines = reconnect_check::source_state(probe.pcm);
        snd_pcm_close(probe.pcm);
    }
    return found;
}

/* The summary of the PCM, once closed; with -v the loaded detail. */
int print_summary(const checked_pcm &pcm, const checker_options &options, int log_mask) {
    const meter::mux_description described(pcm.definition);
    /* Probing asks for what may be refused: keep the refusals off the terminal. */
    setlogmask(LOG_MASK(LOG_EMERG));
    snd_lib_error_set_handler(quiet_lib_error);
    const accepted found = probe_parameters(pcm);
    /* The slave is opened alone to tell how it runs, once the mux PCM has let it go. */
    const slave_setup slave_side =
        found.usable ? set_up_slave(pcm.config, pcm.definition, described, pcm.min,
                                    found.first_rate, found.set_up_format)
                     : slave_setup{};
    setlogmask(log_mask);
    snd_lib_error_set_handler(print_lib_error);
    if (pcm.definition != nullptr && !pcm.is_mux)
        printf("%s: not a PCM of type mux_alsa_plugin (%s): shown as a plain capture device\n",
               pcm.name, pcm.type.c_str());
    printf("%s: opened for capture (%s)\n", pcm.name, pcm.type.c_str());
    if (pcm.min == pcm.max)
        printf("  application side: %u channel%s\n", pcm.min, pcm.min == 1 ? "" : "s");
    else
        printf("  application side: %u..%u channels\n", pcm.min, pcm.max);
    if (slave_side.known)
        printf("  slave side:       %u channel%s of %s at %u Hz%s%s\n", slave_side.channels,
               slave_side.channels == 1 ? "" : "s", snd_pcm_format_name(slave_side.format),
               found.first_rate, slave_side.name.empty() ? "" : ", ", slave_side.name.c_str());
    else if (pcm.is_mux)
        printf("  slave side:       ? channels\n");
    std::string map;
    for (const auto &p : pcm.positions)
        map += " " + p;
    printf("  channel map:     %s\n", map.empty() ? " none reported" : map.c_str());
    printf("  formats accepted:%s\n", found.formats.empty() ? " none" : found.formats.c_str());
    printf("  rates accepted:  %s\n", found.rates.empty() ? " none" : found.rates.c_str());
    for (const auto &line : found.source_lines)
        printf("  %s\n", line.c_str());
    const slave_offer slave = probe_slave(pcm.config, pcm.definition);
    if (slave.opened && (pcm.is_mux || options.verbose))
        printf("  the slave offers: formats%s, channels %u..%u, rates %u..%u Hz\n",
               slave.formats.c_str(), slave.channels_min, slave.channels_max, slave.rate_min,
               slave.rate_max);
    if (pcm.is_mux && described.loaded()) {
        /* The module said what it found, its trace included, as it opened the PCM above:
         * opened again only to read its controls, it tells nothing new. */
        setlogmask(LOG_UPTO(LOG_ERR));
        print_mux_routing(pcm.name, pcm.config, pcm.definition, options.verbose);
        setlogmask(log_mask);
    }
    if (!found.usable && pcm.is_mux) {
        report_unusable(mux::highest_slave_channel(described.bindings()), slave);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    checker_options options;
    if (const int status = parse_options(argc, argv, options); status != 0)
        return status < 0 ? 0 : status;
    const char *name = options.name;
    if (options.reconnect)
        return reconnect_check::print_definition(name);
    openlog("amuxcheck", LOG_PERROR, LOG_USER);
    const int log_mask = options.trace ? LOG_UPTO(LOG_DEBUG) : LOG_UPTO(LOG_NOTICE);
    setlogmask(log_mask);
    snd_lib_error_set_handler(print_lib_error);

    snd_config_t *config = configuration(options.file);
    if (config == nullptr)
        return 1;
    const meter::config_ptr definition = meter::definition_of(config, name);
    checked_pcm pcm;
    pcm.name = name;
    pcm.config = config;
    pcm.definition = definition.get();
    pcm.is_mux = meter::is_mux_definition(definition.get());
    int status = 1;
    snd_pcm_t *opened = nullptr;
    int err;
    if (options.metering) {
        if (definition != nullptr && !pcm.is_mux && !options.meter.slave)
            fprintf(stderr, "%s: not a PCM of type mux_alsa_plugin: metered as a plain device\n",
                    name);
        status = meter::run(config, name, options.meter);
    } else if ((err = snd_pcm_open_lconf(&opened, name, SND_PCM_STREAM_CAPTURE, 0, config)) < 0) {
        printf("%s: cannot be opened for capture: %s\n", name, snd_strerror(err));
        printf("  (the lines above are the messages of the module and of libasound)\n");
    } else {
        describe_open_pcm(opened, pcm);
        snd_pcm_close(opened);
        status = options.pipewire ? print_pipewire(pcm) : print_summary(pcm, options, log_mask);
    }
    snd_config_unref(config);
    return status;
}
